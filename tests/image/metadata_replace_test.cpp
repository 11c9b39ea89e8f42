// Adding records that replace those of their keys, all at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "tests/image/metadata_block_testutil.h"

namespace Halvern {
namespace {

using Records = std::vector<std::unique_ptr<HVMetadataRecord>>;

// The address of the parameter is enough, since the record copies the value while it is built.
std::unique_ptr<HVMetadataRecord> u32Record(const char* key, uint32_t v) {
  return std::make_unique<HVMetadataRecord>(key, HV_METADATA_TYPE_UINT32, &v);
}

uint32_t u32Of(const HVMetadataDatabase& db, const char* key) {
  // Starts null so that a failed lookup gives 0 after the recorded failure instead of a crash.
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
  // From A, B, C the old A drops out, leaving B, C; then D and the new A follow in the order
  // given. Success also empties the caller's vector.
  ASSERT_EQ(db.addOrReplace(records), HV_STATUS_SUCCESS);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::B", "TEST::C", "TEST::D", "TEST::A"}));
  EXPECT_EQ(u32Of(db, "TEST::A"), 5u);
  // The database's own lookups follow the new records.
  EXPECT_TRUE(db.contains("TEST::D"));
  // Removing the moved record by key shows that the lookup leads to its new place, not to the one
  // it held before.
  ASSERT_EQ(db.remove("TEST::A"), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::B", "TEST::C", "TEST::D"}));
}

TEST(MetadataAddOrReplace, AKeyGivenTwiceKeepsItsLastRecordAtItsLastPlace) {
  HVMetadataDatabase db = abc();
  Records records;
  records.push_back(u32Record("TEST::D", 4));
  records.push_back(u32Record("TEST::B", 5));
  records.push_back(u32Record("TEST::D", 6));
  records.push_back(u32Record("TEST::E", 7));
  // The first D (4) is dropped in favour of the later one (6), so A and C are followed by B, D, E,
  // not D, B, E.
  ASSERT_EQ(db.addOrReplace(records), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::A", "TEST::C", "TEST::B", "TEST::D",
                                                  "TEST::E"}));
  EXPECT_EQ(u32Of(db, "TEST::D"), 6u);
  EXPECT_EQ(u32Of(db, "TEST::B"), 5u);
}

TEST(MetadataAddOrReplace, ARecordWithoutAKeyIsRefusedBeforeAnythingIsTaken) {
  HVMetadataDatabase db = abc();
  Records records;
  records.push_back(u32Record("TEST::A", 9));
  // The keyless record stands second, so a call that worked record by record would already have
  // replaced A with 9. The checks below find A still 1 and both records still with the caller.
  records.push_back(u32Record("", 9));
  EXPECT_EQ(db.addOrReplace(records), HV_STATUS_METADATA_TAG_NOT_FOUND);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::A", "TEST::B", "TEST::C"}));
  EXPECT_EQ(u32Of(db, "TEST::A"), 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0], nullptr);
}

}  // namespace
}  // namespace Halvern
