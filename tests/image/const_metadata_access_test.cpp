// Reading a metadata database that may not be changed: the const accessor has
// every getter and no setter, and reads what the writing accessor wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "image/metadata_access.h"

namespace Halvern {
namespace {

// A database seen as const can only be read.
static_assert(std::is_constructible_v<HVConstMetadataAccessor, const HVMetadataDatabase*>);
// The writing accessor must refuse a const database at compile time; accepting one would let a
// setter change data its owner has promised to leave alone.
static_assert(!std::is_constructible_v<HVMetadataAccessor, const HVMetadataDatabase*>);
// Takes a non-const accessor, so when the concept fails for the reader the cause is a missing
// setter and not the constness of the object it is called on.
template <typename Accessor>
concept Writes = requires(Accessor& a, const HVScene& s) {
  a.setWidth(1u);
  a.cropAOIs(s);
};
static_assert(Writes<HVMetadataAccessor>);
static_assert(!Writes<HVConstMetadataAccessor>);
// The pointer handed back keeps its const, otherwise a caller could reach a writable database
// through the reader.
static_assert(std::is_same_v<decltype(std::declval<HVConstMetadataAccessor&>().getDatabase()),
                             const HVMetadataDatabase*>);

TEST(ConstMetadataAccessor, ReadsWhatTheWritingAccessorWrote) {
  HVMetadataDatabase db;
  HVMetadataAccessor writer(&db);
  ASSERT_EQ(writer.setWidth(640), HV_STATUS_SUCCESS);
  ASSERT_EQ(writer.setXYOrigin(12.5, -3.25), HV_STATUS_SUCCESS);
  ASSERT_EQ(writer.setInputName("scan.ox3"), HV_STATUS_SUCCESS);
  ASSERT_EQ(writer.writeRectAOI(0, HVScene(10, 20, 30, 40, 0.5), HV_AOI_METHOD_WEIGHT, 2.0),
            HV_STATUS_SUCCESS);

  // Reader and writer look at the same object, and the reader is const itself, so the getters
  // called below have to be const members.
  const HVMetadataDatabase& seen = db;
  const HVConstMetadataAccessor reader(&seen);
  EXPECT_EQ(reader.getDatabase(), &db);
  uint32_t width = 0;
  ASSERT_EQ(reader.getUint32(HV_TAG_IMAGE_WIDTH, width), HV_STATUS_SUCCESS);
  EXPECT_EQ(width, 640u);
  double x = 0.0;
  double y = 0.0;
  ASSERT_EQ(reader.getXYOrigin(x, y), HV_STATUS_SUCCESS);
  EXPECT_EQ(x, 12.5);
  EXPECT_EQ(y, -3.25);
  const char* name = nullptr;
  ASSERT_EQ(reader.getInputName(name), HV_STATUS_SUCCESS);
  EXPECT_STREQ(name, "scan.ox3");
  HVScene scene;
  // The outputs start at values other than the expected ones, so a getter that reports success
  // without storing anything is caught.
  int32_t method = HV_AOI_METHOD_UNKNOWN;
  double weight = 0.0;
  ASSERT_EQ(reader.readRectAOI(0, scene, method, weight), HV_STATUS_SUCCESS);
  EXPECT_EQ(scene, HVScene(10, 20, 30, 40, 0.5));
  EXPECT_EQ(method, HV_AOI_METHOD_WEIGHT);
  EXPECT_EQ(weight, 2.0);
  // Absent and mistyped records answer as through the writing accessor.
  uint16_t bits = 0;
  EXPECT_EQ(reader.getBitsPerSample(bits), HV_STATUS_METADATA_TAG_NOT_FOUND);
  EXPECT_EQ(reader.getBitsPerSample(bits), writer.getBitsPerSample(bits));
  // The width exists under this tag but as a uint32, so asking for a double gives a type mismatch
  // and not "tag not found".
  EXPECT_EQ(reader.getFloat64(HV_TAG_IMAGE_WIDTH, x), HV_STATUS_IMAGE_DATATYPE_MISMATCH);
}

TEST(ConstMetadataAccessor, WithoutADatabaseEveryReadIsRefused) {
  const HVConstMetadataAccessor reader(nullptr);
  // Starts at 7 so that the 0 expected below proves the getter clears its output even when it
  // refuses.
  uint32_t value = 7;
  EXPECT_EQ(reader.getUint32(HV_TAG_IMAGE_WIDTH, value), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(value, 0u);
  HVScene scene;
  int32_t method = 0;
  double weight = 0.0;
  EXPECT_EQ(reader.readRectAOI(0, scene, method, weight), HV_STATUS_IMAGE_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace Halvern
