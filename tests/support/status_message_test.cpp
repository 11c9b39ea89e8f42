#include "support/status_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace Halvern {
namespace {

struct LookupCase {
  HVStatus code;
  const char* message;
};

const LookupCase kLookupCases[] = {
    {HV_STATUS_SUCCESS, "Success"},
    {HV_STATUS_FAILURE, "Failure"},
    // No row: out of memory reads as unknown.
    {HV_STATUS_NO_MEMORY, "unknown status"},
    {HV_STATUS_OX3_BAD_ARGUMENT, "ox3 bad argument"},
    // Templates come back with their placeholders unfilled.
    {HV_STATUS_READER_CANT_OPEN_FILE, "can't open file: %F"},
    {HV_STATUS_TEST_MIXED, "status test uint=%u uint=%u double=%f string=%s string=%s string=%s foo"},
    // Codes that stand twice show their first row.
    {HV_STATUS_IMAGE_CORE_BASE, "hv_lib_ovrin_core base"},
    {7801, "Images have incompatible widths"},
    {504131, "GeoTIFF: unable to set key"},
    // Marker rows are ordinary rows.
    {HV_STATUS_STREAM_MAX, "hv_lib_io max"},
    {HV_STATUS_STREAM_BASE, "hv_lib_ovrin_core base"},
    {HV_STATUS_OX3_BASE, "ox3 BASE"},
    {HV_STATUS_OX3_MAX, "ox3 MAX"},
    {16999, "hv_lib_cache MAX"},
    {50899, "hv_app_ovrin_sdkApps max"},
    // Typos stand as they are.
    {7201, "mosaic: inocrrect number of bands"},
    {7178, "IMG error - mosiac not georeferenced"},
    // First and last rows of the table.
    {16000, "hv_lib_cache BASE"},
    {50810, "environment variable HV_NITF_IMAGENUM not set"},
    // No row.
    {2, "unknown status"},
    {2008, "unknown status"},
    {145001, "unknown status"},
    {0xFFFFFFFFu, "unknown status"},
};

TEST(StatusMessage, LooksUpFirstMatchingRow) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(lookupStatusMessage(c.code), c.message);
  }
}

TEST(StatusMessage, TableHasItsRowsInOrder) {
  ASSERT_EQ(kHVStatusMessageCount, 607u);
  EXPECT_EQ(kHVStatusMessages[0].code, 16000u);
  EXPECT_EQ(kHVStatusMessages[kHVStatusMessageCount - 1].code, 50899u);

  // Exactly three codes stand twice, and the later row is never shown.
  std::set<uint32_t> seen;
  std::set<uint32_t> repeated;
  for (uint32_t i = 0; i < kHVStatusMessageCount; ++i) {
    const HVStatusMessage& row = kHVStatusMessages[i];
    ASSERT_NE(row.message, nullptr);
    EXPECT_GT(std::strlen(row.message), 0u) << row.code;
    if (!seen.insert(row.code).second) {
      repeated.insert(row.code);
      EXPECT_STRNE(lookupStatusMessage(row.code), row.message);
    } else {
      EXPECT_STREQ(lookupStatusMessage(row.code), row.message);
    }
  }
  EXPECT_EQ(repeated, (std::set<uint32_t>{7801, 50000, 504131}));
  EXPECT_EQ(seen.count(HV_STATUS_NO_MEMORY), 0u);
}

TEST(StatusMessage, GroupsOpenWithBaseAndCloseWithMax) {
  // Every marker row names its library and ends in BASE/base or MAX/max;
  // the table opens with a BASE row and ends with a max row, and each BASE
  // is followed by its MAX before the next BASE (rows behind a MAX belong to
  // that library, as the image formats do).
  int open = 0;
  int groups = 0;
  for (uint32_t i = 0; i < kHVStatusMessageCount; ++i) {
    const std::string text = kHVStatusMessages[i].message;
    const bool base = text.ends_with(" BASE") || text.ends_with(" base");
    const bool max = text.ends_with(" MAX") || text.ends_with(" max");
    if (base) {
      EXPECT_EQ(open, 0) << text;
      ++open;
      ++groups;
    }
    if (max) {
      EXPECT_EQ(open, 1) << text;
      --open;
    }
  }
  EXPECT_EQ(open, 0);
  EXPECT_EQ(groups, 20);
}

TEST(StatusMessage, EveryNamedSupportCodeHasItsRow) {
  const LookupCase cases[] = {
      {HV_STATUS_UTILS_CRITICAL_SECTION_INIT, "critical section initialization failure"},
      {HV_STATUS_UTILS_MUTEX_LOCK, "mutex lock error"},
      {HV_STATUS_UTILS_MUTEX_UNLOCK, "mutex unlock error"},
      {HV_STATUS_UTILS_STATUS_DATA_INIT, "StatusData initialization error"},
      {HV_STATUS_UTILS_STATUS_DATA_TYPE, "StatusData data type error"},
      {HV_STATUS_GEO_GDAL_DATA_NOT_SET, "GDAL_DATA not set"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(lookupStatusMessage(c.code), c.message);
  }
}

}  // namespace
}  // namespace Halvern
