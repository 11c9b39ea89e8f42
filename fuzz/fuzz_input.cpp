#include "fuzz/fuzz_input.h"

#include <new>

namespace Halvern::fuzz {

namespace {

// Small enough that a block fetch or decode stays fast, varied enough to
// reach partial blocks, several bands, block rows and levels. Order 1 needs
// the width above 2^(levels - 1).
const HVFuzzImageShape kShapes[] = {
    {16, 16, 0, 1, 8},  {64, 16, 1, 1, 8}, {33, 17, 2, 3, 8},
    {40, 40, 2, 1, 16}, {100, 7, 3, 2, 5}, {9, 64, 1, 4, 32},
};

}  // namespace

std::unique_ptr<HVDynamicMemStream> memoryStreamOver(const uint8_t* data, size_t size) {
  if (size > HVDynamicMemStream::kMaxSize) return nullptr;
  auto stream = emptyMemoryStream();
  if (!stream) return nullptr;
  if (size != 0 && stream->write(data, static_cast<uint32_t>(size)) != size) return nullptr;
  if (stream->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return nullptr;
  return stream;
}

std::unique_ptr<HVDynamicMemStream> emptyMemoryStream() {
  std::unique_ptr<HVDynamicMemStream> stream(new (std::nothrow) HVDynamicMemStream());
  if (!stream) return nullptr;
  if (stream->initialize(4096, 1.6f) != HV_STATUS_SUCCESS) return nullptr;
  if (stream->open() != HV_STATUS_SUCCESS) return nullptr;
  return stream;
}

const HVFuzzImageShape& fuzzImageShape(uint8_t selector) {
  return kShapes[selector % fuzzImageShapeCount()];
}

HVFuzzImageShape takeFuzzImageShape(HVFuzzBytes& in) {
  const uint8_t selector = in.takeByte();
  if (selector < 128) return fuzzImageShape(selector);
  HVFuzzImageShape shape{};
  shape.width = 1u + in.takeByte();
  shape.height = 1u + in.takeByte();
  shape.levels = static_cast<uint8_t>(in.takeByte() % 6);
  shape.bands = static_cast<uint16_t>(1 + in.takeByte() % 4);
  shape.codeBlockSize = static_cast<uint16_t>(1 + in.takeByte() % 64);
  return shape;
}

size_t fuzzImageShapeCount() { return sizeof(kShapes) / sizeof(kShapes[0]); }

std::unique_ptr<HVOX3ImageDesc> makeFuzzImageDesc(const HVFuzzImageShape& shape, bool optimizable,
                                                  uint32_t order, uint32_t layout) {
  const uint32_t colourSpace = shape.bands == 1   ? HV_OX3_COLOURSPACE_GREYSCALE
                               : shape.bands == 3 ? HV_OX3_COLOURSPACE_RGB
                                                  : HV_OX3_COLOURSPACE_MULTIBAND;
  return std::make_unique<HVOX3ImageDesc>(1, shape.width, shape.height, shape.levels, shape.bands,
                                          uint8_t{32}, shape.codeBlockSize, HV_OX3_DATATYPE_UINT8,
                                          0, 255, colourSpace, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1,
                                          0, optimizable, order, layout);
}

}  // namespace Halvern::fuzz
