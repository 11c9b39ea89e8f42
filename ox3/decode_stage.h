// The decoding stage of a native OX3 image and the region decoding under it.
//
// HVOX3DecodeStage is an image source over an image's decoder state: a read
// begins at a scene, which fixes the resolution level and the region to
// decode; each strip read decodes the next rows of that region; the read end
// releases the region's decoding objects.
//
// Under the stage:
//   HVOX3RegionDecoder  runs the inverse 5/3 synthesis over the region and
//                       turns the coefficients into samples of the image's
//                       data type, pixel-interleaved, a stretch of rows at a
//                       time;
//   HVOX3BlockDecoder   the synthesis's row source: it decodes the code
//                       blocks of a subband from the packets of the packet
//                       source and hands colour-transformed subband rows on
//                       through the colour-transform holder.
//
// Levels: the stored level is the description's first level plus the level
// of the scene's magnification. Levels finer than full resolution
// (magnifications above 1) are synthesised with empty detail subbands, which
// interpolates the image.
//
// Working memory is sized once per read (the region decoder's planes and
// output buffer) and once per stage (the block decoder's packet and block
// arrays and its code-block decoder, grown to the largest block); strips and
// blocks allocate nothing of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image_stage.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/color_transform.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_source.h"
#include "ox3/wavelet53.h"
#include "support/status.h"

namespace Halvern {

class HVOX3DecoderBase;
class HVOX3DecoderState;
class HVPixelBuffer;
class HVScene;

// The strip height a decoding stage starts with.
constexpr uint32_t HV_OX3_DECODE_STRIP_HEIGHT = 16;
// The finest magnification of a decoding stage is 2^this.
constexpr int32_t HV_OX3_DECODE_MAX_MAG_LEVEL = 127;
// Working memory of one region decoding above this is refused.
constexpr uint64_t HV_OX3_REGION_MAX_BYTES = uint64_t{1} << 32;
// The block decoder's coefficients of one code block (all bands) above this
// are refused.
constexpr uint64_t HV_OX3_BLOCK_MAX_BYTES = uint64_t{1} << 30;

// Whether the decoder produces samples of an OX3 data type (8 and 16 bits,
// signed or not); images of other types are refused when they are set up.
bool ox3DecodesDataType(uint32_t dataType);

// Copies the part of a decoded block placed at (x, y) of a plane (x and y
// may be negative) that lies inside the plane's planeWidth x planeHeight
// values. Block rows are blockStride values apart, plane rows planeStride.
void copyBlockToPlane(const int32_t* block, uint32_t blockWidth, uint32_t blockHeight,
                      uint32_t blockStride, int32_t* plane, uint32_t planeStride, int64_t x,
                      int64_t y, uint32_t planeWidth, uint32_t planeHeight);

// Decodes the code blocks of the subbands of one image.
class HVOX3BlockDecoder : public HVOX3SubbandRowSource, public HVOX3SubbandRegionDecoder {
 public:
  // The description and the packet source are borrowed and must outlive the
  // decoder.
  HVOX3BlockDecoder(const HVOX3ImageDesc* desc, HVOX3PacketSource* source, uint32_t stripRows);
  ~HVOX3BlockDecoder() override;
  HVOX3BlockDecoder(const HVOX3BlockDecoder&) = delete;
  HVOX3BlockDecoder& operator=(const HVOX3BlockDecoder&) = delete;

  // The sample range and the OX3 data type of the output of the current
  // region.
  void setGeometry(int32_t minimum, int32_t maximum, uint32_t dataType);
  // Drops the colour-transform holder and its cached rows; the next request
  // makes a new one.
  void resetColorTransform();

  // The rows of a subband for the synthesis: for each band, a pointer to
  // column firstColumn of `row`, transformed. A subband code beyond the
  // description's table (the detail subbands of levels finer than full
  // resolution) gives rows of zeros. HV_STATUS_OX3_BAD_ARGUMENT for a row or
  // columns beyond the subband; the holder's set-up status
  // (HV_STATUS_OX3_FORMAT_ERROR for a description it cannot decode); the
  // packet source's and the code-block decoder's statuses.
  HV_MUST_USE HVStatus decodeRows(int32_t** out, uint8_t subband, uint32_t row, uint32_t firstColumn,
                      uint32_t lastColumn);
  HV_MUST_USE HVStatus getRows(int32_t** out, uint8_t subband, uint32_t row, uint32_t firstColumn,
                   uint32_t lastColumn) override {
    return decodeRows(out, subband, row, firstColumn, lastColumn);
  }

  // Decodes the rectangle of a subband for every band into planes whose row
  // stride is the rectangle's width: the blocks it covers, in raster order,
  // each decoded once. HV_STATUS_OX3_BAD_ARGUMENT for null planes, a subband
  // outside the table or a rectangle outside the subband;
  // HV_STATUS_OX3_OUT_OF_MEMORY when the work arrays cannot be had.
  HV_MUST_USE HVStatus decodeRegion(int32_t* const* planes, uint8_t subband, const HVRect& rect) override;

  // Every block of a subband, into planes of the subband's size (row stride
  // its width).
  HV_MUST_USE HVStatus decodeSubband(int32_t* const* planes, uint8_t subband);
  // The three detail subbands of level k (0 the coarsest), into planes of
  // each subband's size: planes[0] for HL, [1] LH, [2] HH, each an array of
  // band-count pointers.
  HV_MUST_USE HVStatus decodeLevel(int32_t* const* const* planes, uint32_t level);

  int32_t minimum() const { return minimum_; }
  int32_t maximum() const { return maximum_; }
  uint32_t dataType() const { return dataType_; }
  uint32_t stripRows() const { return stripRows_; }
  // Code blocks decoded since construction.
  uint64_t blocksDecoded() const { return blocksDecoded_; }
  // Null until the first request for rows.
  const HVOX3ColorTransform* colorTransform() const { return colorTransform_.get(); }

 private:
  // The packet array, and coefficient room for a block of the size.
  HV_MUST_USE HVStatus prepareWorkArrays(uint32_t width, uint32_t height);

  std::unique_ptr<HVOX3ColorTransform> colorTransform_;
  const HVOX3ImageDesc* desc_;   // borrowed
  HVOX3PacketSource* source_;    // borrowed
  uint16_t bandCount_;
  // Work arrays: one block's packets, one block's coefficients per band, the
  // band pointers, and a row of zeros per band for missing subbands.
  std::unique_ptr<HVOX3Packet[]> packets_;
  uint32_t packetCount_ = 0;
  std::vector<int32_t> blockValues_;
  std::vector<int32_t*> blockPlanes_;
  std::vector<int32_t> zeroRow_;
  // Pointed at each block in turn; its state arrays grow to the largest.
  HVOX3CodeBlockDecoder blockCoder_;
  uint32_t stripRows_;
  int32_t minimum_ = 0;
  int32_t maximum_ = 0;
  uint32_t dataType_ = 0;
  uint64_t blocksDecoded_ = 0;
};

// The abstract region decoder.
class HVOX3RegionDecoderBase {
 public:
  virtual ~HVOX3RegionDecoderBase() = default;
  HV_MUST_USE virtual HVStatus allocatePlanes() = 0;
  HV_MUST_USE virtual HVStatus readRows(const HVRect& rows, const uint8_t*& samples) = 0;
  HV_MUST_USE virtual HVStatus finish() = 0;
  HV_MUST_USE virtual HVStatus start() = 0;
};

// Decodes one region of one level to samples, rows in order.
class HVOX3RegionDecoder : public HVOX3RegionDecoderBase {
 public:
  // The block decoder is borrowed and must outlive the region decoder. The
  // region lies in the level whose extent is (levelWidth, levelHeight);
  // levels is the number of synthesis levels from the coarsest stored level
  // to that level. stripRows is the most rows one readRows call asks for.
  HVOX3RegionDecoder(HVOX3BlockDecoder* blockDecoder, const HVRect& region, uint8_t levels,
                     uint16_t bands, uint32_t stripRows, uint32_t dataType, uint32_t levelWidth,
                     uint32_t levelHeight);
  ~HVOX3RegionDecoder() override;
  HVOX3RegionDecoder(const HVOX3RegionDecoder&) = delete;
  HVOX3RegionDecoder& operator=(const HVOX3RegionDecoder&) = delete;

  // Builds the synthesis engine. HV_STATUS_OX3_BAD_ARGUMENT when it cannot
  // be built (empty region, no strip rows, an output data type other than
  // 5 to 8, too many levels); HV_STATUS_OX3_OUT_OF_MEMORY for its buffers.
  HV_MUST_USE HVStatus initialize();
  // The band planes and the output buffer for stripRows + 3 rows.
  // HV_STATUS_OX3_OUT_OF_MEMORY when they cannot be had or would exceed
  // HV_OX3_REGION_MAX_BYTES.
  HV_MUST_USE HVStatus allocatePlanes() override;
  // Takes the sample range from the block decoder and plans the first
  // stretch: from the region's first row to the next odd row, so that later
  // stretches start on even rows.
  HV_MUST_USE HVStatus start() override;
  // Rows rows.y0 .. rows.y1 of the region (level coordinates; the region's
  // columns), pixel-interleaved; samples points at the first, valid until the
  // next call. HV_STATUS_OX3_BAD_ARGUMENT for rows outside the region, more
  // than stripRows of them, rows before those already delivered, or a call
  // outside start .. finish; the synthesis's and block decoder's statuses
  // (after which the decoder is finished).
  HV_MUST_USE HVStatus readRows(const HVRect& rows, const uint8_t*& samples) override;
  // Synthesises the rows of the rectangle into the band planes and converts
  // them into the output buffer at the byte offset.
  HV_MUST_USE HVStatus decodeStrip(const HVRect& rect, size_t byteOffset);
  // Frees the engine, planes and buffer. Always 0.
  HV_MUST_USE HVStatus finish() override;

  const HVRect& region() const { return region_; }
  uint32_t bytesPerSample() const { return bytesPerSample_; }
  // Bytes of one row of output samples.
  size_t rowBytes() const { return rowBytes_; }
  uint32_t rowCapacity() const { return rowCapacity_; }

 private:
  HVOX3BlockDecoder* blockDecoder_;  // borrowed
  int32_t minimum_ = 0;
  int32_t maximum_ = 0;
  uint32_t stripRows_;
  uint32_t dataType_;
  HVRect region_;
  uint8_t levels_;
  uint32_t levelWidth_;
  uint32_t levelHeight_;
  std::unique_ptr<HVOX3Synthesis> synthesis_;
  uint16_t bandCount_;
  uint32_t rowCapacity_ = 0;
  uint32_t width_ = 0;
  uint32_t bytesPerSample_ = 0;
  size_t rowBytes_ = 0;
  std::vector<int32_t> planeBlock_;
  std::vector<int32_t*> planes_;
  std::vector<uint8_t> output_;
  // Rows held in the output buffer (none when heldCount_ is 0), and the
  // first row of the next stretch.
  uint32_t firstHeld_ = 0;
  uint32_t heldCount_ = 0;
  int64_t nextStretch_ = 0;
  uint32_t firstStretchEnd_ = 0;
  bool started_ = false;
};

// The decoding stage over a decoder's description.
class HVOX3DecodeStageBase : public HVImageSource {
 public:
  // The decoder is borrowed, its description read, and must outlive the
  // stage.
  explicit HVOX3DecodeStageBase(HVOX3DecoderBase* decoder);
  ~HVOX3DecodeStageBase() override;

  // HVImage::initialize, the properties from the description and the
  // auxiliary record, then the level count and the valid region.
  // HV_STATUS_OX3_BAD_CONTEXT without a decoder description or a packet
  // source; HV_STATUS_IMAGE_UNSUPPORTED_COLORSPACE and
  // HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE for codes without a pixel mapping.
  HV_MUST_USE HVStatus initialize() override;
  int64_t getPhysicalFileSize() override { return -1; }

  // See the header comment. decodeBegin: HV_STATUS_OX3_BAD_ARGUMENT for a
  // level beyond the stored ones or an empty region, HV_STATUS_OX3_INTEGER_OVERFLOW
  // when the level's size does not fit. decodeStrip: the strip after the
  // previous one, written at its place in the buffer's window;
  // HV_STATUS_OX3_BAD_ARGUMENT outside a read or past its last strip,
  // HV_STATUS_IMAGE_MISMATCH_DATATYPE or HV_STATUS_IMAGE_MISMATCH_BANDS for a
  // buffer whose layout differs from the image's.
  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  // The description the stage works with (the decoder's copy).
  const HVOX3ImageDesc* getImageInfo() const;
  // Of the current (or last) read.
  int32_t requestedLevel() const { return requestedLevel_; }
  int32_t storedLevel() const { return storedLevel_; }
  const HVRect& region() const { return region_; }
  uint32_t stripCount() const { return stripCount_; }
  const HVOX3BlockDecoder* blockDecoder() const { return blockDecoder_.get(); }

 protected:
  // The subclass's packet source (borrowed).
  void setBlockSource(HVOX3PacketSource* source) { blockSource_ = source; }
  HVOX3PacketSource* blockSource() const { return blockSource_; }

 private:
  HV_MUST_USE HVStatus setupFromInfo();
  HV_MUST_USE HVStatus computeRegion();
  HV_MUST_USE HVStatus startRegion();
  HV_MUST_USE HVStatus copyRows(HVPixelBuffer& buffer, const uint8_t* samples, uint32_t rows, int64_t dx,
                    int64_t dy) const;

  HVOX3DecoderBase* decoder_;          // borrowed
  HVOX3PacketSource* blockSource_ = nullptr;  // borrowed
  uint8_t levelCount_ = 0;
  HVRect validRegion_;
  std::unique_ptr<HVOX3RegionDecoder> regionDecoder_;
  std::unique_ptr<HVOX3BlockDecoder> blockDecoder_;
  // The scene's pixel bounds.
  int32_t sceneX0_ = 0;
  int32_t sceneY0_ = 0;
  int32_t sceneX1_ = -1;
  int32_t sceneY1_ = -1;
  int32_t requestedLevel_ = 0;
  int32_t storedLevel_ = 0;
  // The region at the stored level, the level's rectangle, and the offset
  // from scene coordinates to level coordinates (the valid region's origin
  // at the level).
  HVRect region_;
  HVRect levelRect_;
  int64_t offsetX_ = 0;
  int64_t offsetY_ = 0;
  uint32_t levelWidth_ = 0;
  uint32_t levelHeight_ = 0;
  uint32_t stripHeight_ = 0;
  uint32_t stripCount_ = 0;
  uint32_t nextStrip_ = 0;
};

// The decoding stage of an image of a file container.
class HVOX3DecodeStage : public HVOX3DecodeStageBase {
 public:
  // The decoder state is borrowed, initialised, and must outlive the stage.
  explicit HVOX3DecodeStage(HVOX3DecoderState* state);
  ~HVOX3DecodeStage() override;

  // The packet source from the decoder state, then the base's set-up.
  HV_MUST_USE HVStatus initialize() override;
  // The base's operations between opening the container's stream and the
  // packet source and closing them; the base's failure wins over the
  // closing's.
  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  // The length of the container's stream.
  int64_t getPhysicalFileSize() override;

 private:
  HV_MUST_USE HVStatus openStreams();
  HV_MUST_USE HVStatus closeStreams();

  HVOX3DecoderState* state_;  // borrowed
  std::unique_ptr<HVOX3ReaderPacketSource> ownedSource_;
};

}  // namespace Halvern
