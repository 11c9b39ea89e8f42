/*
 * Turns images into files held in memory and back, so that a test can compare what a file decodes
 * to with what went in. An image runs through the fixture encoder into a byte vector, which can
 * then be opened as a container over a memory stream, have its image descriptions edited, or be
 * decoded. Helpers that return a value record a test failure and carry on, while those returning a
 * status leave the check to the caller. Rectangles are inclusive throughout, so a full image ends
 * at width - 1 and height - 1.
 */
#include "tests/optimizer/tile_optimizer_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ox3/image_desc.h"
#include "ox3/item.h"
#include "ox3/item_tree.h"
#include "support/mem_stream.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tools/ox3_decoder.h"

namespace Halvern::test {

// A refused spec is recorded with EXPECT, because the fatal ASSERT macros need a function
// returning void. The caller then still receives an image and goes on with it.
HVPnmImage syntheticImage(uint32_t width, uint32_t height, uint16_t bands, uint32_t bits,
                          uint64_t seed, HVSyntheticPattern pattern) {
  HVSyntheticSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bands = bands;
  spec.bits = bits;
  spec.seed = seed;
  spec.pattern = pattern;
  HVPnmImage image;
  EXPECT_EQ(makeSyntheticImage(spec, image), HV_STATUS_SUCCESS);
  return image;
}

std::vector<uint8_t> encodeImage(const HVPnmImage& image, const HVOX3EncodeOptions& options) {
  std::vector<uint8_t> file;
  EXPECT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_SUCCESS);
  return file;
}

std::unique_ptr<HVStream> memoryStreamOf(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<HVStream> stream(newMemoryStream());
  if (!stream) return nullptr;
  size_t done = 0;
  while (done < bytes.size()) {
    // Stream writes take a 32-bit count, so the bytes go out in pieces of at most 1 MiB: 2.5 MiB
    // makes two full pieces and one of half a MiB. Empty input skips the loop.
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (stream->write(bytes.data() + done, chunk) != chunk) return nullptr;
    done += chunk;
  }
  if (stream->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return nullptr;
  return stream;
}

// An unknown size or a failed seek gives an empty vector, which a caller can't tell from an empty
// stream. The stream is left wherever the reading ended.
std::vector<uint8_t> streamBytes(HVStream& stream) {
  std::vector<uint8_t> out;
  const int64_t size = streamSize(&stream);
  if (size < 0 || stream.seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return out;
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - done, 1u << 20));
    const uint32_t got = stream.read(out.data() + done, chunk);
    // A read of nothing must end the loop, or a stream shorter than its stated size would keep it
    // running forever. The resize below then drops the unread tail.
    if (got == 0) break;
    done += got;
  }
  out.resize(done);
  return out;
}

HVStatus openContainer(const std::vector<uint8_t>& bytes, OpenedContainer& out) {
  // The old container holds a plain pointer to the old stream, so it goes before that stream is
  // replaced. OpenedContainer declares its members in the order that gives the same sequence on
  // destruction.
  out.container.reset();
  out.stream = memoryStreamOf(bytes);
  if (!out.stream) return HV_STATUS_OX3_IO_ERROR;
  out.container = std::make_unique<HVOX3FileContainer>(out.stream.get(), true);
  return out.container->initialize();
}

HVStatus withRegion(const std::vector<uint8_t>& bytes, uint32_t imageId, const HVRect& region,
                    uint8_t firstLevel, std::vector<uint8_t>& out) {
  // The edit callback returns nothing, so the validation result is carried out through this
  // captured variable. With several images edited, the first failure is kept.
  HVStatus valid = HV_STATUS_SUCCESS;
  const HVStatus status = withEditedDescription(
      bytes, imageId,
      [&](HVOX3ImageDesc& desc) {
        desc.validRegion = region;
        desc.firstLevel = firstLevel;
        if (valid == HV_STATUS_SUCCESS) valid = desc.validate();
      },
      out);
  // A failed validation takes precedence over the status of the rewrite, and the bytes written so
  // far are dropped so that no caller goes on with an invalid file.
  if (valid != HV_STATUS_SUCCESS) {
    out.clear();
    return valid;
  }
  return status;
}

HVPnmImage cropImage(const HVPnmImage& image, uint32_t x0, uint32_t y0, uint32_t width,
                     uint32_t height) {
  // Copying the whole image first carries over the band count and whatever else describes the
  // samples; size and samples are then replaced.
  HVPnmImage out = image;
  out.width = width;
  out.height = height;
  out.samples.clear();
  // Nothing is clipped here, so the caller must keep the rectangle inside the image. Samples are
  // appended row by row with the bands of a pixel together.
  for (uint32_t y = y0; y < y0 + height; ++y) {
    for (uint32_t x = x0; x < x0 + width; ++x) {
      for (uint16_t b = 0; b < image.bands; ++b) out.samples.push_back(image.sample(x, y, b));
    }
  }
  return out;
}

HVStatus reducedImage(const HVPnmImage& image, uint8_t levels, HVPnmImage& out) {
  std::vector<uint8_t> file;
  HV_RETURN_IF_ERROR(encodeOX3ToBytes(image, HVOX3EncodeOptions(), file));
  uint32_t width = 0;
  uint32_t height = 0;
  HV_RETURN_IF_ERROR(sizeAtLevel(image.width, image.height, levels, width, height));
  std::vector<uint8_t> reduced;
  // The region covers the whole reduced image, in the coordinates of the level given as first
  // level. A wrong size would be caught by the validation in withRegion.
  HV_RETURN_IF_ERROR(withRegion(file, 1,
                                HVRect(0, 0, static_cast<int32_t>(width) - 1,
                                       static_cast<int32_t>(height) - 1),
                                levels, reduced));
  return decodeFirstImage(reduced, out);
}

HVStatus decodeFirstImage(const std::vector<uint8_t>& bytes, HVPnmImage& out) {
  HVOX3DecodeOptions options;
  options.mosaic = false;
  return decodeOX3Bytes(bytes.data(), bytes.size(), options, out);
}

// The isEmpty test and the checks for negative x0 and y0 come before the casts: together they
// ensure that x1 and y1 are not negative, so the unsigned comparisons with width and height hold.
double meanSquaredErrorIn(const HVPnmImage& a, const HVPnmImage& b, const HVRect& r) {
  if (a.width != b.width || a.height != b.height || a.bands != b.bands || r.isEmpty() ||
      r.x0 < 0 || r.y0 < 0 || static_cast<uint32_t>(r.x1) >= a.width ||
      static_cast<uint32_t>(r.y1) >= a.height) {
    return -1.0;
  }
  double sum = 0.0;
  uint64_t n = 0;
  for (int32_t y = r.y0; y <= r.y1; ++y) {
    for (int32_t x = r.x0; x <= r.x1; ++x) {
      for (uint16_t band = 0; band < a.bands; ++band) {
        const uint32_t ux = static_cast<uint32_t>(x);
        const uint32_t uy = static_cast<uint32_t>(y);
        // Converting one operand to double first keeps the sign: samples 3 and 5 give -2, not a
        // wrapped unsigned value. Differences of 3 and 1 over two samples give (9 + 1) / 2 = 5.
        const double d = static_cast<double>(a.sample(ux, uy, band)) - b.sample(ux, uy, band);
        sum += d * d;
        ++n;
      }
    }
  }
  // Images without bands pass the layout check but add no samples, and this avoids dividing by
  // zero for them.
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

// Images without pixels make the rectangle end at -1, which is empty, so they give -1 and not 0.
double meanSquaredError(const HVPnmImage& a, const HVPnmImage& b) {
  return meanSquaredErrorIn(
      a, b,
      HVRect(0, 0, static_cast<int32_t>(a.width) - 1, static_cast<int32_t>(a.height) - 1));
}

}  // namespace Halvern::test
