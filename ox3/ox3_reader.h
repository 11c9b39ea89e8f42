// The reader of one native OX3 image of an open OX3 container.
//
// Its set-up turns the image's description, auxiliary record and metadata
// into the image's properties; its decoding is done by a decoding stage
// (ox3/decode_stage.h) that it builds, with the decoder state, when the first
// read begins, and keeps for every later read. The stage plans its own strips
// over the reader's scene with the reader's strip height.
#pragma once

#include <cstdint>
#include <memory>

#include "ox3/decode_stage.h"
#include "ox3/image_info.h"
#include "ox3/item_key.h"
#include "ox3/ovrin_reader_base.h"
#include "support/status.h"

namespace Halvern {

class HVOX3ContainerIndex;
class HVOX3FileContainer;
class HVPixelBuffer;
class HVScene;
class HVStream;

// Reader memory models and the decoder codes they map to.
constexpr uint32_t HV_OX3_READER_MEMORY_BY_ESTIMATE = 1;  // decoder 4
constexpr uint32_t HV_OX3_READER_MEMORY_PARTIAL = 2;      // decoder 3
constexpr uint32_t HV_OX3_READER_MEMORY_FULL = 3;         // decoder 2
constexpr uint32_t HV_OX3_READER_MEMORY_FULL_ALT = 4;     // decoder 2
// The reader's strip height and the finest magnification, 2^this.
constexpr uint32_t HV_OX3_READER_STRIP_HEIGHT = 64;
constexpr int32_t HV_OX3_READER_MAX_MAG_LEVEL = 20;

// The decoder state's memory-model code for a reader memory model; false
// for a model outside 1 to 4.
bool decoderCodeForReaderModel(uint32_t readerModel, uint32_t& code);

// The metadata item an image reads: its own (1, 0, image id) when the
// container holds it, else the container's (1, 0, 0), which may be absent.
HVOX3ItemId imageMetadataItem(const HVOX3ContainerIndex& index, uint32_t imageId);

class HVOX3ImageReader : public HVOvrinImageReader {
 public:
  // The container is borrowed and must outlive the reader; so must the
  // world-file stream until initialize has run (it is used once, then
  // forgotten). Use-world-file is set when a stream is given.
  HVOX3ImageReader(HVOX3FileContainer* container, uint32_t imageId, HVStream* worldFileStream,
                   uint32_t memoryModel, uint32_t streamUsage);
  ~HVOX3ImageReader() override;

  // The metadata database, then the image's properties. After a failure the
  // reader must not be read.
  HV_MUST_USE HVStatus initialize() override;

  // The size of the level nearest the magnification.
  HV_MUST_USE HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const override;
  // -1: the reader has no file of its own.
  int64_t getPhysicalFileSize() override { return -1; }
  // By the nearest level: coordinates floor(v + 0.5) shifted down rounding
  // towards minus infinity, lengths rounding away from zero.
  HV_MUST_USE HVStatus scaleCoordToMag(double value, double magnification, double& out) const override;
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double magnification, double& out) const override;
  // Stored as the reader's, and passed to the decoding stage when it exists.
  HV_MUST_USE HVStatus setStripHeight(uint32_t rows) override;

  // createDecoder, then the stage's readBegin with the scene.
  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  uint32_t getLevelCount() override;
  void getFileVersion(uint8_t& first, uint8_t& second, uint8_t& third, uint8_t& fourth) override;

  // The image info, initialised.
  HV_MUST_USE virtual HVStatus createImageInfo();
  // The decoder state and decoding stage, made once.
  // HV_STATUS_READER_INVALID_MEMORY_MODEL for a memory model outside 1 to 4.
  HV_MUST_USE virtual HVStatus createDecoder();

  // The description's code-block size (0 before initialize).
  uint32_t getBlockSize() const;
  uint32_t getImageId() const { return imageId_; }
  const HVOX3FileImageInfo* imageInfo() const { return imageInfo_.get(); }
  const HVOX3DecoderState* decoderState() const { return decoderState_.get(); }
  const HVOX3DecodeStage* decodeStage() const { return decodeStage_.get(); }

 private:
  HV_MUST_USE HVStatus initImage();
  HV_MUST_USE HVStatus readMetadata();

  HVOX3FileContainer* container_;  // borrowed
  std::unique_ptr<HVOX3FileImageInfo> imageInfo_;
  std::unique_ptr<HVOX3DecoderState> decoderState_;
  std::unique_ptr<HVOX3DecodeStage> decodeStage_;
  uint32_t imageId_;
  HVStream* worldFileStream_;  // borrowed until the set-up has used it
};

}  // namespace Halvern
