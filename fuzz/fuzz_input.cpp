/*
 * Turns raw fuzzer bytes into memory streams, small image descriptions and picture regions, and
 * checks that an image stage answers its reads consistently. A shape comes from a fixed table or
 * from the bytes themselves, and the description built from it is not validated here. The reader
 * check first insists on a size, a layout and a strip height, then hands over to the level check,
 * which compares whole pictures with regions of them. A broken property ends the process through
 * fuzzFail, while a read that merely reports failure is passed over.
 */
#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "image/image_stage.h"
#include "tools/stage_read.h"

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
  // An empty input skips the write, so `data` may be null when `size` is 0.
  if (size != 0 && stream->write(data, static_cast<uint32_t>(size)) != size) return nullptr;
  // The write leaves the position behind the last byte; without this rewind the first read would
  // start at the end.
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
  // Bytes past the end of the input count as 0, so a lone selector of 128 gives 1 x 1, no levels,
  // one band and blocks of 1. The bytes 99, 6, 8, 5, 15 give 100 x 7, 2 levels (8 % 6), 2 bands (1
  // + 5 % 4) and blocks of 16.
  HVFuzzImageShape shape{};
  shape.width = 1u + in.takeByte();
  shape.height = 1u + in.takeByte();
  shape.levels = static_cast<uint8_t>(in.takeByte() % 6);
  shape.bands = static_cast<uint16_t>(1 + in.takeByte() % 4);
  shape.codeBlockSize = static_cast<uint16_t>(1 + in.takeByte() % 64);
  return shape;
}

// Follows the table, so a row appended there needs no other edit, but it changes which shape the
// selectors from the old count upwards pick.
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

void fuzzFail(const char* target, const char* what, int status) {
  std::fprintf(stderr, "%s: %s (status %d)\n", target, what, status);
  std::abort();
}

bool samePixels(const HVPixelBuffer& whole, uint32_t x0, uint32_t y0, const HVPixelBuffer& part) {
  if (whole.getNumBands() != part.getNumBands() ||
      !whole.windowFits(x0, y0, part.getWidth(), part.getHeight())) {
    return false;
  }
  for (uint16_t b = 0; b < part.getNumBands(); ++b) {
    const uint32_t size = part.getSampleSize(b);
    if (whole.getSampleSize(b) != size) return false;
    const uint8_t* a = whole.getWindowPlane(b);
    const uint8_t* p = part.getWindowPlane(b);
    // Rows are stepped by the total width and compared over the window width only, so samples
    // outside the part's window never count. With one-byte samples, a total width of 100 and (x0,
    // y0) = (10, 5), the first row compared starts at byte 510.
    const size_t wholeStride = size_t{whole.getTotalWidth()} * size;
    const size_t partStride = size_t{part.getTotalWidth()} * size;
    for (uint32_t y = 0; y < part.getHeight(); ++y) {
      const uint8_t* rowA = a + (size_t{y0} + y) * wholeStride + size_t{x0} * size;
      if (std::memcmp(rowA, p + size_t{y} * partStride, size_t{part.getWidth()} * size) != 0) {
        return false;
      }
    }
  }
  return true;
}

uint32_t checkLevelsAndRegions(const char* target, HVImageStage& stage, HVFuzzBytes& in,
                               uint64_t maxSamples) {
  if (stage.getPixelProps() == nullptr) return 0;
  const uint64_t bands = stage.getPixelProps()->getNumBands();
  std::vector<double> magnifications;
  if (stage.getMaxMag() >= 2.0) magnifications.push_back(2.0);
  // The cap of 12 pictures, the doubled one included, ends the halving even when the smallest
  // magnification is 0.
  for (double m = 1.0; m >= stage.getMinMag() && magnifications.size() < 12; m /= 2.0) {
    magnifications.push_back(m);
  }
  uint32_t succeeded = 0;
  for (double m : magnifications) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (stage.getDimsAtMag(m, width, height) != HV_STATUS_SUCCESS || width == 0 || height == 0 ||
        uint64_t{width} * height * (bands == 0 ? 1 : bands) > maxSamples) {
      continue;
    }
    std::unique_ptr<HVPixelBuffer> whole;
    const HVStatus wholeStatus =
        readStageScene(stage, HVScene(0.0, 0.0, width, height, m), whole);
    if (wholeStatus == HV_STATUS_SUCCESS) ++succeeded;
    // The region is drawn even when the whole read failed, so the bytes used at later levels do
    // not depend on that result. A level skipped above draws none.
    const HVRect r = takeRegion(in, width, height);
    const HVScene region(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, m);
    std::unique_ptr<HVPixelBuffer> part;
    if (readStageScene(stage, region, part) != HV_STATUS_SUCCESS) continue;
    ++succeeded;
    if (wholeStatus == HV_STATUS_SUCCESS &&
        !samePixels(*whole, static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0), *part)) {
      fuzzFail(target, "a region read differs from the same part of the whole picture");
    }
    std::unique_ptr<HVPixelBuffer> again;
    if (readStageScene(stage, region, again) == HV_STATUS_SUCCESS &&
        !samePixels(*part, 0, 0, *again)) {
      fuzzFail(target, "a second read of a region gave other pixels");
    }
  }
  return succeeded;
}

HVRect takeRegion(HVFuzzBytes& in, uint32_t width, uint32_t height) {
  const uint32_t w = width == 0 ? 1 : width;
  const uint32_t h = height == 0 ? 1 : height;
  // Scaling by byte / 256 keeps each corner below its side, and both corners are inclusive. For a
  // width of 100, the bytes 128 and 255 give x0 = 50 and x1 = 50 + 255 * 50 / 256 = 99.
  const uint32_t x0 = in.takeByte() * w / 256;
  const uint32_t y0 = in.takeByte() * h / 256;
  const uint32_t x1 = x0 + (in.takeByte() * (w - x0)) / 256;
  const uint32_t y1 = y0 + (in.takeByte() * (h - y0)) / 256;
  return HVRect(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                static_cast<int32_t>(y1));
}

void checkInitializedReader(const char* target, HVImageStage& reader, uint8_t stripPick,
                            uint8_t seedByte) {
  static constexpr uint32_t kStripHeights[8] = {64, 1, 5, 16, 64, 7, 3, 64};
  if (reader.getWidth() == 0 || reader.getHeight() == 0 || reader.getPixelProps() == nullptr) {
    fuzzFail(target, "a reader set up without a size or layout");
  }
  if (reader.setStripHeight(kStripHeights[stripPick & 7]) != HV_STATUS_SUCCESS) {
    fuzzFail(target, "a strip height was refused");
  }
  uint8_t regions[48];
  // Adding 1 keeps a seed byte of 0 from starting at 0. The 48 bytes cover twelve regions of four
  // bytes, as many as checkLevelsAndRegions can draw.
  uint32_t seed = 0x9E3779B9u * (seedByte + 1u);
  for (uint8_t& r : regions) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    r = static_cast<uint8_t>(seed >> 24);
  }
  HVFuzzBytes in(regions, sizeof(regions));
  (void)checkLevelsAndRegions(target, reader, in, uint64_t{1} << 20);
}

}  // namespace Halvern::fuzz
