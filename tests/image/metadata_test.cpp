/*
 * Exercises the tag table, single metadata records and the database that holds them. The table
 * tests fix which numbers have names, which the record tests rely on when they build records by
 * tag. Record tests cover shapes, byte sizes, ownership of copied values and shapes too large to
 * hold. Database tests then add, find, remove, merge, copy and sort small records, checking after
 * changes that both the order of keys and the lookups by key still agree. Each test builds its own
 * objects, so none depends on another having run.
 */
#include "image/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/exception.h"
#include "tests/image/metadata_block_testutil.h"

namespace Halvern {
namespace {

// Builds a record with no count or dimensions, the form that counts as a scalar.
HVMetadataRecord uint32Scalar(const char* key, uint32_t v) {
  return HVMetadataRecord(key, HV_METADATA_TYPE_UINT32, &v);
}

// Needs a record that is not null and holds at least four bytes, so callers assert that their
// lookup succeeded before they come here.
uint32_t uint32Of(const HVMetadataRecord* r) {
  uint32_t v = 0;
  std::memcpy(&v, r->getScalarData(), sizeof(v));
  return v;
}

TEST(MetadataTagTable, NumbersAscendAndEndWithTheEndRow) {
  uint32_t rows = 0;
  const HVMetadataTagRow* table = metadataTagTable(rows);
  // Fatal on purpose: the loop and the last-row checks index with rows - 1, which would wrap if
  // rows were 0.
  ASSERT_GT(rows, 1u);
  // The comparison is strict, so this also rules out two rows with the same number.
  for (uint32_t i = 1; i < rows; ++i) EXPECT_LT(table[i - 1].number, table[i].number);
  EXPECT_EQ(table[rows - 1].number, HV_TAG_END);
  EXPECT_STREQ(table[rows - 1].key, "");
}

// Separates two answers that are easily confused: a number without a row gives a null pointer,
// while HV_TAG_END has a row and gives an empty string.
TEST(MetadataTagTable, NamesKnownNumbersOnly) {
  const struct {
    int32_t tag;
    const char* key;  // null: no key
  } kCases[] = {
      {HV_TAG_INVALID, "(invalid)"},
      {HV_TAG_IMAGE_SOM, "IMAGE::SOM"},
      {HV_TAG_IMAGE_WIDTH, "IMAGE::WIDTH"},
      {HV_TAG_IMAGE_Y_ROTATION, "IMAGE::Y_ROTATION"},
      {HV_TAG_GEO_PROJECTED_CS_TYPE, "GEO::ProjectedCSTypeGeoKey"},
      {HV_TAG_USGS_QUADCOMMENT, "USGS::QUADCOMMENT:"},
      {HV_TAG_IMAGE_STATISTICS_STANDARD_DEVIATION, "IMAGE::STATISTICS:STANDARD_DEVIATION"},
      {HV_TAG_END, ""},
      {1, nullptr},
      {5, nullptr},
      {136, nullptr},
      {-1, nullptr},
      {10001, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    const char* key = metadataTagName(c.tag);
    if (c.key == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_STREQ(key, c.key);
    }
  }
}

// Values are the product of the dimensions and bytes are that times the element size: 3 x 256
// one-byte values give 768 of each, and two doubles give 16 bytes. No dimensions leave the empty
// product, 1 value. The unknown type 12 has no element size, so its 2 values take 0 bytes. None of
// these is a scalar, not even the one without dimensions, because the shape was passed explicitly.
TEST(MetadataRecord, ShapesAndDataSizes) {
  const uint32_t dims3x256[] = {3, 256};
  const uint32_t dims1x1[] = {1, 1};
  const uint32_t dims2[] = {2};
  const uint32_t dims0[] = {0};
  const struct {
    const char* name;
    HVMetadataDataType type;
    uint32_t numDims;
    const uint32_t* dims;
    bool scalar, vector;
    uint64_t values, bytes;
  } kCases[] = {
      {"uint8 3x256", HV_METADATA_TYPE_UINT8, 2, dims3x256, false, false, 768, 768},
      {"float64 [2]", HV_METADATA_TYPE_FLOAT64, 1, dims2, false, true, 2, 16},
      {"no dimensions", HV_METADATA_TYPE_UINT16, 0, nullptr, false, false, 1, 2},
      {"1x1", HV_METADATA_TYPE_SINT32, 2, dims1x1, false, false, 1, 4},
      {"empty vector", HV_METADATA_TYPE_FLOAT32, 1, dims0, false, true, 0, 0},
      {"unknown type", static_cast<HVMetadataDataType>(12), 1, dims2, false, true, 2, 0},
      {"uint64 [2]", HV_METADATA_TYPE_UINT64, 1, dims2, false, true, 2, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HVMetadataRecord r("TEST::TestArray", c.type, nullptr, c.numDims, c.dims);
    EXPECT_STREQ(r.getKey(), "TEST::TestArray");
    EXPECT_EQ(r.getDataType(), c.type);
    EXPECT_EQ(r.getNumDims(), c.numDims);
    EXPECT_EQ(r.isScalar(), c.scalar);
    EXPECT_EQ(r.isVector(), c.vector);
    EXPECT_EQ(r.getValueCount(), c.values);
    EXPECT_EQ(r.dataSize(), c.bytes);
    EXPECT_EQ(r.getScalarData(), nullptr);
    // An arbitrary start value, so the check below can tell an untouched count from one set to 0.
    uint32_t count = 77;
    const void* v = r.getVectorData(count);
    if (c.vector) {
      // Holds for the empty vector as well: a zero count comes with a pointer that is not null, so
      // null means "not a vector" here.
      EXPECT_NE(v, nullptr);
      EXPECT_EQ(count, c.dims[0]);
    } else {
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(count, 77u);  // not written
    }
    uint32_t numDims = 99;
    const uint32_t* dims = nullptr;
    // Unlike the scalar and vector getters, this one answers for every shape in the table.
    EXPECT_NE(r.getArrayData(numDims, dims), nullptr);
    EXPECT_EQ(numDims, c.numDims);
    for (uint32_t d = 0; d < numDims; ++d) EXPECT_EQ(dims[d], c.dims[d]);
    // Zero values without a source.
    const auto* bytes = static_cast<const uint8_t*>(r.getArrayData(numDims, dims));
    for (uint64_t i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0);
  }
}

TEST(MetadataRecord, ConstructorsCopyTheirInputs) {
  const uint32_t width = 4000;
  const HVMetadataRecord byTag(HV_TAG_IMAGE_WIDTH, HV_METADATA_TYPE_UINT32, &width);
  EXPECT_STREQ(byTag.getKey(), "IMAGE::WIDTH");
  EXPECT_TRUE(byTag.isScalar());
  EXPECT_EQ(uint32Of(&byTag), 4000u);

  double xy[2] = {1.5, -2.5};
  const HVMetadataRecord vec(HV_TAG_IMAGE_XY_ORIGIN, HV_METADATA_TYPE_FLOAT64, xy, 2u);
  // Changing the source after construction would show through if the record had kept the pointer;
  // the first value must still read 1.5.
  xy[0] = 0.0;
  uint32_t n = 0;
  const auto* values = static_cast<const double*>(vec.getVectorData(n));
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(values[0], 1.5);
  EXPECT_EQ(values[1], -2.5);

  uint32_t dims[2] = {2, 2};
  const int16_t grid[4] = {1, -2, 3, -4};
  const HVMetadataRecord array("TEST::TestArray", HV_METADATA_TYPE_SINT16, grid, 2, dims);
  // The dimensions are the caller's array too, so they get the same test. The size stays 2 x 2
  // two-byte values, 8 bytes.
  dims[0] = 9;
  EXPECT_EQ(array.getDims()[0], 2u);
  EXPECT_EQ(array.dataSize(), 8u);
  const uint32_t* arrayDims = nullptr;
  EXPECT_EQ(std::memcmp(array.getArrayData(n, arrayDims), grid, 8), 0);
}

// Text needs a copy at two levels, the array of pointers and the characters they point to. The
// test overwrites both in the source, then checks that copying and assigning a record duplicate
// the characters again instead of sharing them.
TEST(MetadataRecord, TextValuesAreOwnedCopies) {
  char a[] = "alpha";
  char b[] = "beta";
  const char* texts[3] = {a, b, nullptr};
  HVMetadataRecord r("USER::KEYWORDS", HV_METADATA_TYPE_STRING, texts, 3u);
  a[0] = 'X';
  b[0] = 'Y';
  texts[0] = "gone";
  uint32_t n = 0;
  const auto* values = static_cast<const char* const*>(r.getVectorData(n));
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(values[0], "alpha");
  EXPECT_STREQ(values[1], "beta");
  EXPECT_STREQ(values[2], "");  // a missing text is an empty one
  EXPECT_NE(values[0], a);

  const HVMetadataRecord copy(r);
  const auto* copied = static_cast<const char* const*>(copy.getVectorData(n));
  EXPECT_STREQ(copied[1], "beta");
  EXPECT_NE(copied[1], values[1]);
  // Starts with another key, type and shape, so the assignment has to replace all of them.
  HVMetadataRecord assigned("X", HV_METADATA_TYPE_UINT8, nullptr);
  assigned = r;
  const auto* assignedValues = static_cast<const char* const*>(assigned.getVectorData(n));
  EXPECT_STREQ(assigned.getKey(), "USER::KEYWORDS");
  EXPECT_STREQ(assignedValues[0], "alpha");
  EXPECT_NE(assignedValues[0], values[0]);

  const char* one = "only";
  const HVMetadataRecord scalar(HV_TAG_USER_SUMMARY, HV_METADATA_TYPE_STRING, &one);
  EXPECT_STREQ(*static_cast<const char* const*>(scalar.getScalarData()), "only");
}

// The two shapes fail at different steps. Three dimensions of 2^32 - 1 overflow the 64-bit value
// count itself. Two of them still fit as a count, but multiplying by 8 bytes for a double does
// not, so the byte size needs its own check.
TEST(MetadataRecord, ShapesThatCannotBeHeldThrowNoMemory) {
  const uint32_t overflow[] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  const uint32_t tooManyBytes[] = {0xFFFFFFFFu, 0xFFFFFFFFu};  // 2^64 - 2^33 + 1 values
  const struct {
    HVMetadataDataType type;
    uint32_t numDims;
    const uint32_t* dims;
  } kCases[] = {
      {HV_METADATA_TYPE_UINT8, 3, overflow},
      {HV_METADATA_TYPE_FLOAT64, 2, tooManyBytes},
      {HV_METADATA_TYPE_STRING, 2, tooManyBytes},
  };
  for (const auto& c : kCases) {
    try {
      HVMetadataRecord r("TEST::TestArray", c.type, nullptr, c.numDims, c.dims);
      // Reached only if the constructor returned, which would mean that a wrapped size had been
      // accepted.
      ADD_FAILURE() << "no exception";
    } catch (const HVUtilException& e) {
      EXPECT_EQ(e.status, HV_STATUS_NO_MEMORY);
    }
  }
}

TEST(MetadataDatabase, AddRefusesDuplicatesAndReplacementGoesLast) {
  HVMetadataDatabase db;
  ASSERT_EQ(db.add(uint32Scalar("IMAGE::WIDTH", 1)), HV_STATUS_SUCCESS);
  ASSERT_EQ(db.add(uint32Scalar("IMAGE::HEIGHT", 2)), HV_STATUS_SUCCESS);
  const HVMetadataRecord again = uint32Scalar("IMAGE::WIDTH", 3);
  // The refused record must leave the stored one alone, hence the check for value 1 and not 3
  // below.
  EXPECT_EQ(db.add(again), HV_STATUS_METADATA_DUPLICATE_TAG);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"IMAGE::WIDTH", "IMAGE::HEIGHT"}));
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(db.get("IMAGE::WIDTH", r), HV_STATUS_SUCCESS);
  EXPECT_EQ(uint32Of(r), 1u);

  // Replacing through remove and add gives up the old position, so WIDTH ends up behind HEIGHT.
  ASSERT_EQ(db.remove(HV_TAG_IMAGE_WIDTH), HV_STATUS_SUCCESS);
  ASSERT_EQ(db.add(again), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"IMAGE::HEIGHT", "IMAGE::WIDTH"}));
  ASSERT_EQ(db.get(HV_TAG_IMAGE_WIDTH, r), HV_STATUS_SUCCESS);
  EXPECT_EQ(uint32Of(r), 3u);
}

TEST(MetadataDatabase, KeysAreCaseSensitive) {
  HVMetadataDatabase db;
  ASSERT_EQ(db.add(uint32Scalar("IMAGE::WIDTH", 1)), HV_STATUS_SUCCESS);
  EXPECT_EQ(db.add(uint32Scalar("image::width", 2)), HV_STATUS_SUCCESS);
  EXPECT_FALSE(db.contains("IMAGE::WIDTh"));
  EXPECT_EQ(db.count(), 2u);
}

// Three ways to arrive at no key: a number without a name, the end row whose name is empty, and a
// null key. Construction accepts each of them; it is add that refuses.
TEST(MetadataDatabase, RecordWithoutKeyIsRefused) {
  HVMetadataDatabase db;
  const uint32_t v = 5;
  const HVMetadataRecord unknown(136, HV_METADATA_TYPE_UINT32, &v);
  EXPECT_STREQ(unknown.getKey(), "");
  EXPECT_EQ(db.add(unknown), HV_STATUS_METADATA_TAG_NOT_FOUND);
  const HVMetadataRecord endRow(HV_TAG_END, HV_METADATA_TYPE_UINT32, &v);
  EXPECT_EQ(db.add(endRow), HV_STATUS_METADATA_TAG_NOT_FOUND);
  EXPECT_EQ(db.add(HVMetadataRecord(static_cast<const char*>(nullptr), HV_METADATA_TYPE_UINT32,
                                    &v)),
            HV_STATUS_METADATA_TAG_NOT_FOUND);
  EXPECT_EQ(db.count(), 0u);
}

// One record is stored by key and read by number, the other the opposite way round, so both forms
// must resolve to the same key.
TEST(MetadataDatabase, LookupsByNumberAndKeyMeet) {
  HVMetadataDatabase db;
  ASSERT_EQ(db.add(uint32Scalar("IMAGE::WIDTH", 640)), HV_STATUS_SUCCESS);
  const uint32_t h = 480;
  ASSERT_EQ(db.add(HVMetadataRecord(HV_TAG_IMAGE_HEIGHT, HV_METADATA_TYPE_UINT32, &h)),
            HV_STATUS_SUCCESS);
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(db.get(HV_TAG_IMAGE_WIDTH, r), HV_STATUS_SUCCESS);
  EXPECT_EQ(uint32Of(r), 640u);
  ASSERT_EQ(db.get("IMAGE::HEIGHT", r), HV_STATUS_SUCCESS);
  EXPECT_EQ(uint32Of(r), 480u);
  EXPECT_TRUE(db.contains(HV_TAG_IMAGE_WIDTH));
  EXPECT_TRUE(db.contains("IMAGE::HEIGHT"));

  // Numbers without a key, and keys that are absent, find nothing.
  const struct {
    // The two fields are looked up separately and need not belong together: -5 is no tag, and
    // IMAGE::DEPTH is merely a key that was not added. A null key skips the key half of the loop.
    int32_t tag;
    const char* key;
  } kMissing[] = {{136, nullptr}, {HV_TAG_END, ""}, {-5, "IMAGE::DEPTH"}};
  for (const auto& m : kMissing) {
    SCOPED_TRACE(m.tag);
    // Any address that is not null will do here, as it is only compared and never dereferenced.
    r = reinterpret_cast<const HVMetadataRecord*>(&db);  // must be cleared
    EXPECT_EQ(db.get(m.tag, r), HV_STATUS_METADATA_TAG_NOT_FOUND);
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(db.contains(m.tag));
    EXPECT_EQ(db.remove(m.tag), HV_STATUS_METADATA_TAG_NOT_FOUND);
    if (m.key != nullptr) {
      EXPECT_EQ(db.get(m.key, r), HV_STATUS_METADATA_TAG_NOT_FOUND);
      EXPECT_FALSE(db.contains(m.key));
      EXPECT_EQ(db.remove(m.key), HV_STATUS_METADATA_TAG_NOT_FOUND);
    }
  }
  EXPECT_EQ(db.get(static_cast<const char*>(nullptr), r), HV_STATUS_METADATA_TAG_NOT_FOUND);
  // The failed removals above must not have taken either record away.
  EXPECT_EQ(db.count(), 2u);
}

TEST(MetadataDatabase, RemoveKeepsTheOrderOfTheOthers) {
  HVMetadataDatabase db;
  for (const char* k : {"A", "B", "C", "D"}) ASSERT_EQ(db.add(uint32Scalar(k, 0)), 0u);
  ASSERT_EQ(db.remove("B"), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_FALSE(db.contains("B"));
  EXPECT_EQ(db.remove("B"), HV_STATUS_METADATA_TAG_NOT_FOUND);
  db.clear();
  EXPECT_EQ(db.count(), 0u);
  EXPECT_FALSE(db.contains("A"));
  // Adding A again succeeds only if clear also forgot the keys; a stale entry would report a
  // duplicate.
  EXPECT_EQ(db.add(uint32Scalar("A", 1)), HV_STATUS_SUCCESS);
}

TEST(MetadataDatabase, GetByIndexOutOfRangeClearsThePointer) {
  HVMetadataDatabase db;
  ASSERT_EQ(db.add(uint32Scalar("A", 1)), HV_STATUS_SUCCESS);
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(db.getByIndex(0, r), HV_STATUS_SUCCESS);
  EXPECT_STREQ(r->getKey(), "A");
  // 1 is the first index past the single record, and the largest value would catch a bounds test
  // that adds to the index and wraps to 0.
  for (uint32_t index : {1u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(db.getByIndex(index, r), HV_STATUS_METADATA_TAG_NOT_FOUND);
    EXPECT_EQ(r, nullptr);
  }
}

TEST(MetadataDatabase, MergeAddsAllOrNothing) {
  HVMetadataDatabase target;
  ASSERT_EQ(target.add(uint32Scalar("IMAGE::WIDTH", 1)), HV_STATUS_SUCCESS);
  HVMetadataDatabase clash;
  ASSERT_EQ(clash.add(uint32Scalar("USER::CREDIT", 2)), HV_STATUS_SUCCESS);
  // The clashing key comes second, so a merge that copied as it went would already have added
  // USER::CREDIT before it met the duplicate.
  ASSERT_EQ(clash.add(uint32Scalar("IMAGE::WIDTH", 3)), HV_STATUS_SUCCESS);
  EXPECT_EQ(target.merge(clash), HV_STATUS_METADATA_DUPLICATE_TAG);
  EXPECT_EQ(keysOf(target), (std::vector<std::string>{"IMAGE::WIDTH"}));

  HVMetadataDatabase fresh;
  ASSERT_EQ(fresh.add(uint32Scalar("USER::CREDIT", 2)), HV_STATUS_SUCCESS);
  ASSERT_EQ(fresh.add(uint32Scalar("USER::SUMMARY", 4)), HV_STATUS_SUCCESS);
  ASSERT_EQ(target.merge(fresh), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(target),
            (std::vector<std::string>{"IMAGE::WIDTH", "USER::CREDIT", "USER::SUMMARY"}));
  // Copies: the source can go away.
  fresh.clear();
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(target.get("USER::SUMMARY", r), HV_STATUS_SUCCESS);
  EXPECT_EQ(uint32Of(r), 4u);
  // Merging a database into itself meets its own keys.
  EXPECT_EQ(target.merge(target), HV_STATUS_METADATA_DUPLICATE_TAG);
  // Still 3, so the refused self-merge added nothing.
  EXPECT_EQ(target.count(), 3u);
}

TEST(MetadataDatabase, CopiesAreDeep) {
  HVMetadataDatabase db;
  ASSERT_EQ(db.add(uint32Scalar("B", 1)), HV_STATUS_SUCCESS);
  // Inserted against alphabetical order, so a copy that sorted its keys would be noticed.
  ASSERT_EQ(db.add(uint32Scalar("A", 2)), HV_STATUS_SUCCESS);
  HVMetadataDatabase copy(db);
  EXPECT_EQ(keysOf(copy), keysOf(db));
  ASSERT_EQ(copy.remove("B"), HV_STATUS_SUCCESS);
  EXPECT_TRUE(db.contains("B"));
  const HVMetadataRecord* a1 = nullptr;
  const HVMetadataRecord* a2 = nullptr;
  ASSERT_EQ(db.get("A", a1), HV_STATUS_SUCCESS);
  ASSERT_EQ(copy.get("A", a2), HV_STATUS_SUCCESS);
  EXPECT_NE(a1, a2);
  HVMetadataDatabase assigned;
  // Gives the target something of its own, which the assignment must discard rather than merge
  // with.
  ASSERT_EQ(assigned.add(uint32Scalar("Z", 0)), HV_STATUS_SUCCESS);
  assigned = db;
  EXPECT_EQ(keysOf(assigned), keysOf(db));
  EXPECT_FALSE(assigned.contains("Z"));
  // The duplicate is reported only if the assigned database can look up the keys it received, not
  // just list them.
  EXPECT_EQ(assigned.add(uint32Scalar("A", 0)), HV_STATUS_METADATA_DUPLICATE_TAG);
}

// A prefix sorts before its longer forms, and capitals before lower case, so USER:: precedes
// image::. The key starting with byte 0xC3 goes last; compared as signed char that byte would be
// -61 and put it first.
TEST(MetadataDatabase, SortByKeyUsesUnsignedByteOrder) {
  HVMetadataDatabase db;
  for (const char* k : {"USER::SUMMARY", "\xC3\x84::HIGH", "IMAGE::WIDTH", "IMAGE::AOI::0::X",
                        "image::lower", "IMAGE::"}) {
    ASSERT_EQ(db.add(uint32Scalar(k, 0)), HV_STATUS_SUCCESS);
  }
  db.sortByKey();
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"IMAGE::", "IMAGE::AOI::0::X", "IMAGE::WIDTH",
                                                  "USER::SUMMARY", "image::lower",
                                                  "\xC3\x84::HIGH"}));
  // Lookups still work after the reorder.
  EXPECT_TRUE(db.contains("IMAGE::WIDTH"));
  // Removal has to find the record at its sorted position, which fails if lookups still used the
  // positions from before the sort.
  ASSERT_EQ(db.remove("IMAGE::AOI::0::X"), HV_STATUS_SUCCESS);
  EXPECT_EQ(db.count(), 5u);
}

TEST(MetadataDatabase, ManyRecordsStayAddressable) {
  // A file can bring very many records; lookups must not degrade with them.
  HVMetadataDatabase db;
  // Large enough to make a linear duplicate check costly: scanning the earlier records on each add
  // would take about 50000 x 50000 / 2, or 1.25 billion, key comparisons.
  constexpr uint32_t kCount = 50000;
  for (uint32_t i = 0; i < kCount; ++i) {
    const std::string key = "GEOTIFF_NUM::" + std::to_string(i);
    ASSERT_EQ(db.add(uint32Scalar(key.c_str(), i)), HV_STATUS_SUCCESS);
  }
  // A step of 7 samples 7143 records across the whole range. Each stored value equals its number,
  // so a lookup that landed on a neighbour would be caught.
  for (uint32_t i = 0; i < kCount; i += 7) {
    const std::string key = "GEOTIFF_NUM::" + std::to_string(i);
    const HVMetadataRecord* r = nullptr;
    ASSERT_EQ(db.get(key.c_str(), r), HV_STATUS_SUCCESS);
    ASSERT_EQ(uint32Of(r), i);
  }
}

}  // namespace
}  // namespace Halvern
