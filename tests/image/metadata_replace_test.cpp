// Adding records that replace those of their keys, all at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"

namespace Halvern {
namespace {

using Records = std::vector<std::unique_ptr<HVMetadataRecord>>;

std::unique_ptr<HVMetadataRecord> u32Record(const char* key, uint32_t v) {
  return std::make_unique<HVMetadataRecord>(key, HV_METADATA_TYPE_UINT32, &v);
}

std::vector<std::string> keysOf(const HVMetadataDatabase& db) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < db.count(); ++i) {
    const HVMetadataRecord* r = nullptr;
    EXPECT_EQ(db.getByIndex(i, r), HV_STATUS_SUCCESS);
    keys.emplace_back(r->getKey());
  }
  return keys;
}

uint32_t u32Of(const HVMetadataDatabase& db, const char* key) {
  const HVMetadataRecord* r = nullptr;
  EXPECT_EQ(db.get(key, r), HV_STATUS_SUCCESS);
  return r != nullptr ? *static_cast<const uint32_t*>(r->getScalarData()) : 0;
}

HVMetadataDatabase abc() {
  HVMetadataDatabase db;
  for (const char* key : {"TEST::A", "TEST::B", "TEST::C"}) {
    EXPECT_EQ(db.add(*u32Record(key, 1)), HV_STATUS_SUCCESS);
  }
  return db;
}

TEST(MetadataAddOrReplace, ReplacedRecordsMoveToTheEndAndTheOthersKeepTheirOrder) {
  HVMetadataDatabase db = abc();
  Records records;
  records.push_back(u32Record("TEST::D", 4));
  records.push_back(nullptr);  // skipped
  records.push_back(u32Record("TEST::A", 5));
  ASSERT_EQ(db.addOrReplace(records), HV_STATUS_SUCCESS);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::B", "TEST::C", "TEST::D", "TEST::A"}));
  EXPECT_EQ(u32Of(db, "TEST::A"), 5u);
  // The database's own lookups follow the new records.
  EXPECT_TRUE(db.contains("TEST::D"));
  ASSERT_EQ(db.remove("TEST::A"), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::B", "TEST::C", "TEST::D"}));
}

TEST(MetadataAddOrReplace, RefusalsLeaveTheDatabaseAndTheRecordsAlone) {
  const struct {
    const char* name;
    std::vector<const char*> keys;
    HVStatus status;
  } kCases[] = {
      {"a key given twice", {"TEST::D", "TEST::A", "TEST::D"}, HV_STATUS_METADATA_DUPLICATE_TAG},
      {"a record without a key", {"TEST::A", ""}, HV_STATUS_METADATA_TAG_NOT_FOUND},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase db = abc();
    Records records;
    for (const char* key : c.keys) records.push_back(u32Record(key, 9));
    EXPECT_EQ(db.addOrReplace(records), c.status);
    EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::A", "TEST::B", "TEST::C"}));
    EXPECT_EQ(u32Of(db, "TEST::A"), 1u);
    ASSERT_EQ(records.size(), c.keys.size());
    for (const auto& r : records) EXPECT_NE(r, nullptr);
  }
}

}  // namespace
}  // namespace Halvern
