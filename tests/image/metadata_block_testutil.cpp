/*
 * Compares metadata records and whole databases for the block tests and names the first difference
 * found in a record. Databases can be compared by key, for results whose order may change, or
 * index by index where the order counts; both ways rest on sameRecord.
 */
#include "tests/image/metadata_block_testutil.h"

#include <cstring>

namespace Halvern {

::testing::AssertionResult sameRecord(const HVMetadataRecord& a, const HVMetadataRecord& b) {
  if (std::strcmp(a.getKey(), b.getKey()) != 0) {
    return ::testing::AssertionFailure() << a.getKey() << " vs " << b.getKey();
  }
  // The type has to match before the values are looked at, since it decides how both data pointers
  // are read.
  if (a.getDataType() != b.getDataType()) {
    return ::testing::AssertionFailure() << a.getKey() << ": type " << a.getDataType() << " vs "
                                         << b.getDataType();
  }
  uint32_t na = 0, nb = 0;
  const uint32_t* da = nullptr;
  const uint32_t* db = nullptr;
  const void* va = a.getArrayData(na, da);
  const void* vb = b.getArrayData(nb, db);
  // Must come before the loop, which indexes both dimension arrays up to na.
  if (na != nb) return ::testing::AssertionFailure() << a.getKey() << ": dimension count";
  for (uint32_t i = 0; i < na; ++i) {
    if (da[i] != db[i]) return ::testing::AssertionFailure() << a.getKey() << ": dimension " << i;
  }
  if (a.getValueCount() != b.getValueCount()) {
    return ::testing::AssertionFailure() << a.getKey() << ": value count";
  }
  // Text data is an array of pointers, so comparing its bytes would compare addresses instead of
  // contents.
  if (a.getDataType() == HV_METADATA_TYPE_STRING) {
    const auto* sa = static_cast<const char* const*>(va);
    const auto* sb = static_cast<const char* const*>(vb);
    for (uint64_t i = 0; i < a.getValueCount(); ++i) {
      if (std::strcmp(sa[i], sb[i]) != 0) {
        return ::testing::AssertionFailure() << a.getKey() << ": text " << i;
      }
    }
    return ::testing::AssertionSuccess();
  }
  // Numbers are compared bit for bit, so 0.0 and -0.0 differ. An empty record may have no data
  // pointer, hence the size check before memcmp.
  if (a.dataSize() != b.dataSize() ||
      (a.dataSize() != 0 && std::memcmp(va, vb, static_cast<size_t>(a.dataSize())) != 0)) {
    return ::testing::AssertionFailure() << a.getKey() << ": values";
  }
  return ::testing::AssertionSuccess();
}

void expectSameDatabase(const HVMetadataDatabase& expected, const HVMetadataDatabase& actual) {
  // Does not stop here on a mismatch, so that the lookups below can still name a missing key.
  EXPECT_EQ(expected.count(), actual.count());
  for (uint32_t i = 0; i < expected.count(); ++i) {
    const HVMetadataRecord* e = nullptr;
    ASSERT_EQ(expected.getByIndex(i, e), HV_STATUS_SUCCESS);
    const HVMetadataRecord* a = nullptr;
    ASSERT_EQ(actual.get(e->getKey(), a), HV_STATUS_SUCCESS) << e->getKey();
    EXPECT_TRUE(sameRecord(*e, *a));
  }
}

void expectSameDatabaseInOrder(const HVMetadataDatabase& expected,
                               const HVMetadataDatabase& actual) {
  // Stops on a mismatch, because the loop uses the same index in both databases.
  ASSERT_EQ(expected.count(), actual.count());
  for (uint32_t i = 0; i < expected.count(); ++i) {
    const HVMetadataRecord* e = nullptr;
    const HVMetadataRecord* a = nullptr;
    ASSERT_EQ(expected.getByIndex(i, e), HV_STATUS_SUCCESS);
    ASSERT_EQ(actual.getByIndex(i, a), HV_STATUS_SUCCESS);
    EXPECT_TRUE(sameRecord(*e, *a)) << "at " << i;
  }
}

std::vector<std::string> keysOf(const HVMetadataDatabase& db) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < db.count(); ++i) {
    const HVMetadataRecord* r = nullptr;
    EXPECT_EQ(db.getByIndex(i, r), HV_STATUS_SUCCESS);
    // Copies the key, so the list does not depend on the database staying unchanged.
    keys.emplace_back(r->getKey());
  }
  return keys;
}

}  // namespace Halvern
