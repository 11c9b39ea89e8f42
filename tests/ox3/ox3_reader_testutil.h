// Test helpers for the decoding stage and the OX3 image reader: readers over
// fixture files held in memory, reads of a scene into a picture, and a
// decoder state whose description a test may change.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image_stage.h"
#include "image/metadata.h"
#include "image/scene.h"
#include "ox3/decode_stage.h"
#include "ox3/image_info.h"
#include "ox3/ox3_reader.h"
#include "support/status.h"
#include "tools/fixture_files.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"

namespace Halvern::test {

// An OX3 image reader over a container of its own.
struct OpenedReader {
  OpenedContainer file;
  std::unique_ptr<HVOX3ImageReader> reader;
};

// Opens the bytes and makes and initialises the reader of the image with
// the id (0: the first image of the file's list).
HV_MUST_USE HVStatus openReader(const std::vector<uint8_t>& bytes, OpenedReader& out, uint32_t imageId = 0,
                    uint32_t memoryModel = HV_OX3_READER_MEMORY_BY_ESTIMATE);

// A decoder state that lets a test change its description copy.
class EditableDecoderState : public HVOX3DecoderState {
 public:
  using HVOX3DecoderState::HVOX3DecoderState;
  HVOX3ImageDesc* editableDesc() { return desc_.get(); }
};

// The decoding stage of the first image of a file, with everything under it.
struct OpenedStage {
  OpenedContainer file;
  std::unique_ptr<HVOX3FileImageInfo> info;
  std::unique_ptr<EditableDecoderState> state;
  std::unique_ptr<HVOX3DecodeStage> stage;
};

// Opens the bytes and makes the image info and decoder state (initialised)
// and the stage (not yet initialised, so that the description may still be
// changed).
HV_MUST_USE HVStatus openStage(const std::vector<uint8_t>& bytes, OpenedStage& out,
                   uint32_t decoderCode = HV_OX3_PACKET_MEMORY_FULL);

// The fixture encoder's options with `levels` levels and code blocks of
// `blockSize`, the rest at their defaults.
HVOX3EncodeOptions encodeOptions(uint8_t levels, uint16_t blockSize);

// Encodes the image with the options and opens the decoding stage of the
// file as openStage does, then initialises the stage.
HV_MUST_USE HVStatus openEncodedStage(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                          OpenedStage& out, uint32_t decoderCode = HV_OX3_PACKET_MEMORY_FULL);

// Runs the strip read protocol over the scene (readBegin, readStrip for
// each planned strip into its rows of the picture, readEnd) without the
// request checks of HVImageStage::read, and converts the picture. out is
// the scene's pixel size, with maxValue 255 or 65535 by the sample size.
HV_MUST_USE HVStatus readScene(HVImageStage& stage, const HVScene& scene, HVPnmImage& out);

// The scene of the whole image at a level: (0, 0, width, height) of that
// level at magnification 2^-level.
HVScene levelScene(uint32_t width, uint32_t height, int32_t level);

// The file with the container's metadata item holding the database's
// records (the block form without markers), after the file's last item.
HV_MUST_USE HVStatus withMetadata(const std::vector<uint8_t>& bytes, const HVMetadataDatabase& metadata,
                      std::vector<uint8_t>& out);

}  // namespace Halvern::test
