// Shared pieces of the fuzz targets and their seed writer: a cursor over the
// fuzzer's bytes, memory streams over them, and the small image shapes that
// the packet and code-block targets pick from with a selector byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/image_desc.h"
#include "support/mem_stream.h"

namespace Halvern::fuzz {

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

}  // namespace Halvern::fuzz
