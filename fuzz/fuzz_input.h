// Shared pieces of the fuzz targets and their seed writer: a cursor over the
// fuzzer's bytes, memory streams over them, and the small image shapes that
// the packet and code-block targets pick from with a selector byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "support/mem_stream.h"
#include "support/status.h"

namespace Halvern {
class HVImageStage;
}

namespace Halvern::fuzz {

// Ends the run with a report on standard error: a property that must hold
// did not.
[[noreturn]] void fuzzFail(const char* target, const char* what, int status = 0);

// Takes bytes from the front of the fuzzer's input; past the end every take
// answers 0.
class HVFuzzBytes {
 public:
  HVFuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t takeByte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t takeU16() {
    const uint16_t high = takeByte();
    return static_cast<uint16_t>((high << 8) | takeByte());
  }
  const uint8_t* rest() const { return data_ + position_; }
  size_t remaining() const { return size_ - position_; }
  // Up to `count` bytes from the front (fewer at the end).
  const uint8_t* take(size_t count, size_t& taken) {
    taken = count < remaining() ? count : remaining();
    const uint8_t* p = rest();
    position_ += taken;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// A new open memory stream holding the bytes, positioned at 0; null when it
// cannot be made.
std::unique_ptr<HVDynamicMemStream> memoryStreamOver(const uint8_t* data, size_t size);
// An empty open memory stream.
std::unique_ptr<HVDynamicMemStream> emptyMemoryStream();

// One small image shape.
struct HVFuzzImageShape {
  uint32_t width;
  uint32_t height;
  uint8_t levels;
  uint16_t bands;
  uint16_t codeBlockSize;
};
// The shapes a selector byte below 128 picks (selector mod the count).
const HVFuzzImageShape& fuzzImageShape(uint8_t selector);
size_t fuzzImageShapeCount();
// A selector byte, then: below 128 the table's shape; from 128 on a shape
// made of the next five bytes (sides 1 to 256, up to 5 levels, 1 to 4 bands,
// blocks of 1 to 64), which may fail validation.
HVFuzzImageShape takeFuzzImageShape(HVFuzzBytes& in);

// A valid 8-bit description of the shape with the stream's order and layout.
std::unique_ptr<HVOX3ImageDesc> makeFuzzImageDesc(const HVFuzzImageShape& shape, bool optimizable,
                                                  uint32_t order, uint32_t layout);

// Reads the scene through the stage into a new zero-filled buffer of the
// stage's layout; HV_STATUS_FAILURE for a stage without a layout or an empty
// scene.
HV_MUST_USE HVStatus readStageScene(HVImageStage& stage, const HVScene& scene,
                        std::unique_ptr<HVPixelBuffer>& buffer);
// Whether every sample of `part` equals the sample of `whole` at (x0 + x,
// y0 + y); false when the layouts differ or `part` does not fit there.
bool samePixels(const HVPixelBuffer& whole, uint32_t x0, uint32_t y0, const HVPixelBuffer& part);

// Reads the stage at every level it has (magnification 1, 1/2, ... down to
// its smallest, and 2 when it magnifies), each picture of at most maxSamples
// samples whole and then a region of it picked from the bytes: where both
// reads succeed the region's pixels are the whole picture's, and a second
// read of the region gives them again. Returns the reads that succeeded.
uint32_t checkLevelsAndRegions(const char* target, HVImageStage& stage, HVFuzzBytes& in,
                               uint64_t maxSamples);

// The checks of a reader that set itself up: it has a size and a layout and
// takes the strip height that the low three bits of `stripPick` pick (64, 1,
// 5, 16, 64, 7, 3, 64), and then its levels and regions, picked from bytes
// that `seedByte` seeds so that one input keeps its regions, read back as
// checkLevelsAndRegions does (pictures of at most 2^20 samples).
void checkInitializedReader(const char* target, HVImageStage& reader, uint8_t stripPick,
                            uint8_t seedByte);

// Picks a region inside width x height from four bytes (at least 1 x 1).
HVRect takeRegion(HVFuzzBytes& in, uint32_t width, uint32_t height);

}  // namespace Halvern::fuzz
