// World files whose six numbers cannot place a pixel (not finite, or a zero
// resolution) are refused, and the georeferencing stays as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "image/geo_coord.h"
#include "support/mem_stream.h"
#include "support/stream.h"

namespace Halvern {
namespace {

// Each text holds six numbers, one to a line; the first and fourth are the x and y resolutions,
// the last two the origin. A zero resolution is refused even when written as -0, while zero
// rotations and a zero origin are accepted. The value 1e999 is too large for a double, so it
// counts as not finite.
TEST(WorldFileValues, NumbersThatPlaceNoPixelAreRefused) {
  const struct {
    const char* name;
    const char* text;
    HVStatus status;
  } kCases[] = {
      {"a plain file", "10\n0\n0\n-1\n0\n0\n", HV_STATUS_SUCCESS},
      {"rotation without scale terms in y", "1\n0.5\n0.5\n-1\n0\n0\n", HV_STATUS_SUCCESS},
      {"zero y resolution", "10\n0\n0\n0\n5\n6\n", HV_STATUS_IMAGE_READ_ERROR},
      {"zero x resolution", "0\n0\n0\n-1\n5\n6\n", HV_STATUS_IMAGE_READ_ERROR},
      {"negative zero x resolution", "-0\n0\n0\n-1\n5\n6\n", HV_STATUS_IMAGE_READ_ERROR},
      {"not a number", "1\n0\n0\n-1\nnan\n6\n", HV_STATUS_IMAGE_READ_ERROR},
      {"infinite origin", "1\n0\n0\n-1\n5\n-inf\n", HV_STATUS_IMAGE_READ_ERROR},
      {"infinite resolution", "inf\n0\n0\n-1\n5\n6\n", HV_STATUS_IMAGE_READ_ERROR},
      {"overflowing rotation", "1\n1e999\n0\n-1\n5\n6\n", HV_STATUS_IMAGE_READ_ERROR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HVStream> stream(newMemoryStream());
    ASSERT_NE(stream, nullptr);
    const std::string text = c.text;
    ASSERT_EQ(stream->write(text.data(), static_cast<uint32_t>(text.size())), text.size());
    // Writing leaves the position behind the last byte, so the stream goes back to its start
    // before it is read.
    ASSERT_EQ(stream->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
    // No case uses 9 as one of its numbers, so a getter that returns anything else after a refusal
    // reveals a partly applied read.
    HVGeoCoord geo(9, 9, 9, 9, 9, 9, nullptr);
    EXPECT_EQ(geo.readWorldFileStream(*stream), c.status);
    if (c.status != HV_STATUS_SUCCESS) {
      EXPECT_EQ(geo.getXResolution(), 9);
      EXPECT_EQ(geo.getYResolution(), 9);
      EXPECT_EQ(geo.getXOrigin(), 9);
      EXPECT_EQ(geo.getYOrigin(), 9);
      EXPECT_EQ(geo.getXRotation(), 9);
      EXPECT_EQ(geo.getYRotation(), 9);
    }
  }
}

}  // namespace
}  // namespace Halvern
