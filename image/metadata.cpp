/*
 * Stores keyed, typed value arrays and looks them up by key or by table number. Each constructor
 * that takes a value pointer funnels into assignValues, which checks the shape, copies the values
 * and reports a failed allocation as HVUtilException. The database keeps its records twice:
 * records_ owns them and fixes their order, while byKey_ finds them through string views into the
 * records' own keys. The two must therefore change together, and a record's key must outlive its
 * index entry. Tag numbers are translated to keys by metadataTagName before any lookup, so a
 * number and its key name the same record.
 */
#include "image/metadata.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "support/exception.h"

namespace Halvern {

namespace {

// Lookups compare whole keys, so punctuation such as the colon ending "USGS::QUADRECT:" is part of
// the key. Changing a text here makes a tag number miss records stored under the old text.
const HVMetadataTagRow kTagTable[] = {
    {HV_TAG_INVALID, "(invalid)"},
    {HV_TAG_TEST_SCALAR, "TEST::TestScalar"},
    {HV_TAG_TEST_VECTOR, "TEST::TestVector"},
    {HV_TAG_TEST_ARRAY, "TEST::TestArray"},
    {HV_TAG_IMAGE_SOM, "IMAGE::SOM"},
    {HV_TAG_IMAGE_EOM, "IMAGE::EOM"},
    {HV_TAG_IMAGE_INPUT_FORMAT, "IMAGE::INPUT_FORMAT"},
    {HV_TAG_IMAGE_CREATION_DATE, "IMAGE::CREATION_DATE"},
    {HV_TAG_IMAGE_INPUT_NAME, "IMAGE::INPUT_NAME"},
    {HV_TAG_IMAGE_NO_DATA_VALUE, "IMAGE::NO_DATA_VALUE"},
    {HV_TAG_IMAGE_INPUT_LUT, "IMAGE::INPUT_LUT"},
    {HV_TAG_IMAGE_NO_DITHER, "IMAGE::NO_DITHER"},
    {HV_TAG_IMAGE_INPUT_FILE_SIZE, "IMAGE::INPUT_FILE_SIZE"},
    {HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, "IMAGE::DYNAMIC_RANGE_WINDOW"},
    {HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL, "IMAGE::DYNAMIC_RANGE_LEVEL"},
    {HV_TAG_IMAGE_TARGET_COMPRESSION_RATIO, "IMAGE::TARGET_COMPRESSION_RATIO"},
    {HV_TAG_IMAGE_COMPRESSION_WEIGHT, "IMAGE::COMPRESSION_WEIGHT"},
    {HV_TAG_IMAGE_COMPRESSION_KWEIGHT, "IMAGE::COMPRESSION_KWEIGHT"},
    {HV_TAG_IMAGE_COMPRESSION_GAMMA, "IMAGE::COMPRESSION_GAMMA"},
    {HV_TAG_IMAGE_WIDTH, "IMAGE::WIDTH"},
    {HV_TAG_IMAGE_HEIGHT, "IMAGE::HEIGHT"},
    {HV_TAG_IMAGE_COMPRESSION_BLOCK_SIZE, "IMAGE::COMPRESSION_BLOCK_SIZE"},
    {HV_TAG_IMAGE_COLOR_SCHEME, "IMAGE::COLOR_SCHEME"},
    {HV_TAG_IMAGE_COMPRESSION_NLEV, "IMAGE::COMPRESSION_NLEV"},
    {HV_TAG_IMAGE_COMPRESSION_VERSION, "IMAGE::COMPRESSION_VERSION"},
    {HV_TAG_IMAGE_DEFAULT_DATA_VALUE, "IMAGE::DEFAULT_DATA_VALUE"},
    {HV_TAG_IMAGE_TRANSPARENT_DATA_VALUE, "IMAGE::TRANSPARENT_DATA_VALUE"},
    {HV_TAG_IMAGE_XY_ORIGIN, "IMAGE::XY_ORIGIN"},
    {HV_TAG_IMAGE_Z_ORIGIN, "IMAGE::Z_ORIGIN"},
    {HV_TAG_IMAGE_X_RESOLUTION, "IMAGE::X_RESOLUTION"},
    {HV_TAG_IMAGE_Y_RESOLUTION, "IMAGE::Y_RESOLUTION"},
    {HV_TAG_IMAGE_Z_RESOLUTION, "IMAGE::Z_RESOLUTION"},
    {HV_TAG_IMAGE_X_ROTATION, "IMAGE::X_ROTATION"},
    {HV_TAG_IMAGE_BITS_PER_SAMPLE, "IMAGE::BITS_PER_SAMPLE"},
    {HV_TAG_IMAGE_HORIZONTAL_UNITS, "IMAGE::HORIZONTAL_UNITS"},
    {HV_TAG_IMAGE_VERTICAL_UNITS, "IMAGE::VERTICAL_UNITS"},
    {HV_TAG_IMAGE_DATA_TYPE, "IMAGE::DATA_TYPE"},
    {HV_TAG_IMAGE_Z_UNITS, "IMAGE::Z_UNITS"},
    {HV_TAG_IMAGE_Y_ROTATION, "IMAGE::Y_ROTATION"},
    {HV_TAG_IMAGE_WKT, "IMAGE::WKT"},
    {HV_TAG_GEO_PCS_CITATION, "GEO::PCSCitationGeoKey"},
    {HV_TAG_GEO_HORIZONTAL_DATUM, "GEO::HORIZONTAL_DATUM"},
    {HV_TAG_GEO_MODEL_TYPE, "GEO::ModelTypeGeoKey"},
    {HV_TAG_GEO_PROJECTED_CS_TYPE, "GEO::ProjectedCSTypeGeoKey"},
    {HV_TAG_GEO_HORIZONTAL_COORDSYSTEMZONE, "GEO::HORIZONTAL_COORDSYSTEMZONE"},
    {HV_TAG_USGS_QUADCOMMENT, "USGS::QUADCOMMENT:"},
    {HV_TAG_USGS_QUADRECT, "USGS::QUADRECT:"},
    {HV_TAG_IMG_CLASSNAME, "IMG::CLASSNAME:"},
    {HV_TAG_IMG_HORIZONTAL_UNITS, "IMG::HORIZONTAL_UNITS"},
    {HV_TAG_IMG_TIME_STAMP, "IMG::TIME_STAMP"},
    {HV_TAG_IMG_PROJECTION_NAME, "IMG::PROJECTION:NAME"},
    {HV_TAG_IMG_PROJECTION_TYPE, "IMG::PROJECTION:TYPE"},
    {HV_TAG_IMG_PROJECTION_PARAMETERS, "IMG::PROJECTION:PARAMETERS"},
    {HV_TAG_IMG_SPHEROID_NAME, "IMG::SPHEROID:NAME"},
    {HV_TAG_IMG_BYTE_ORDER, "IMG::BYTE_ORDER"},
    {HV_TAG_IMG_SPHEROID_SEMI_MAJOR_AXIS, "IMG::SPHEROID:SEMI_MAJOR_AXIS"},
    {HV_TAG_IMG_SPHEROID_SEMI_MINOR_AXIS, "IMG::SPHEROID:SEMI_MINOR_AXIS"},
    {HV_TAG_IMG_SPHEROID_ECCENTRICITY_SQUARED, "IMG::SPHEROID:ECCENTRICITY_SQUARED"},
    {HV_TAG_IMG_SPHEROID_RADIUS, "IMG::SPHEROID:RADIUS"},
    {HV_TAG_IMG_STATISTICS_MEAN, "IMG::STATISTICS:MEAN"},
    {HV_TAG_IMG_STATISTICS_MEDIAN, "IMG::STATISTICS:MEDIAN"},
    {HV_TAG_IMG_STATISTICS_MODE, "IMG::STATISTICS:MODE"},
    {HV_TAG_IMG_STATISTICS_STDDEV, "IMG::STATISTICS:STDDEV"},
    {HV_TAG_IMG_PROJECTION_NUMBER, "IMG::PROJECTION:NUMBER"},
    {HV_TAG_IMG_PROJECTION_ZONE, "IMG::PROJECTION:ZONE"},
    {HV_TAG_ICC_PROFILE, "ICC::Profile"},
    {HV_TAG_PSHOP_IMAGE_RESOURCES, "PShop::ImageResources"},
    {HV_TAG_USER_COMPANY_NAME, "USER::COMPANY_NAME"},
    {HV_TAG_USER_COPYRIGHT, "USER::COPYRIGHT"},
    {HV_TAG_USER_CREDIT, "USER::CREDIT"},
    {HV_TAG_USER_SUMMARY, "USER::SUMMARY"},
    {HV_TAG_USER_KEYWORDS, "USER::KEYWORDS"},
    {HV_TAG_USER_COMMENTS, "USER::COMMENTS"},
    {HV_TAG_USER_IMAGE_ID, "USER::IMAGE_ID"},
    {HV_TAG_USER_IMAGING_DATE, "USER::IMAGING_DATE"},
    {HV_TAG_USER_IMAGING_TIME, "USER::IMAGING_TIME"},
    {HV_TAG_USER_SOURCE_DEVICE, "USER::SOURCE_DEVICE"},
    {HV_TAG_USER_SCAN_INFO, "USER::SCAN_INFO"},
    {HV_TAG_USER_GEOGRAPHIC_LOCATION, "USER::GEOGRAPHIC_LOCATION"},
    {HV_TAG_ASCII_COMMENT, "ASCII::COMMENT"},
    {HV_TAG_GDAL_COORDINATE_SYSTEM, "GDAL::COORDINATE_SYSTEM"},
    {HV_TAG_IMAGE_STATISTICS_MIN, "IMAGE::STATISTICS:MIN"},
    {HV_TAG_IMAGE_STATISTICS_MAX, "IMAGE::STATISTICS:MAX"},
    {HV_TAG_IMAGE_STATISTICS_MEAN, "IMAGE::STATISTICS:MEAN"},
    {HV_TAG_IMAGE_STATISTICS_STANDARD_DEVIATION, "IMAGE::STATISTICS:STANDARD_DEVIATION"},
    {HV_TAG_END, ""},
};

// Includes the end row, so a caller that loops to this count also meets the empty key.
constexpr uint32_t kTagRowCount = sizeof(kTagTable) / sizeof(kTagTable[0]);

// Turns an unknown number into the empty key, so that a constructor still builds a record and the
// refusal comes later, as a status from the database's add.
const char* keyOf(int32_t tag) {
  const char* key = metadataTagName(tag);
  return key != nullptr ? key : "";
}

// Bytes that `count` values of `elementSize` take, or throws when they cannot
// be held.
size_t checkedBytes(uint64_t count, uint32_t elementSize) {
  // Dividing the limit avoids the overflow that multiplying first would cause. With a 64-bit
  // size_t and 8-byte elements, the largest count let through is 2^61 - 1. Element size 0 skips
  // the division and gives 0 bytes for whatever count.
  if (elementSize != 0 && count > std::numeric_limits<size_t>::max() / elementSize) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  return static_cast<size_t>(count * elementSize);
}

// Gives an empty array a non-null address, so that null from getScalarData or getVectorData can
// mean just one thing: the record has the wrong shape.
const uint64_t kNoValues = 0;  // what an empty value array points to

}  // namespace

// The result feeds both the allocation in assignValues and dataSize, so the two agree on the
// length of the numeric storage.
uint32_t metadataDataTypeSize(HVMetadataDataType type) {
  switch (type) {
    case HV_METADATA_TYPE_UINT8:
    case HV_METADATA_TYPE_SINT8:
      return 1;
    case HV_METADATA_TYPE_UINT16:
    case HV_METADATA_TYPE_SINT16:
      return 2;
    case HV_METADATA_TYPE_UINT32:
    case HV_METADATA_TYPE_SINT32:
    case HV_METADATA_TYPE_FLOAT32:
      return 4;
    case HV_METADATA_TYPE_UINT64:
    case HV_METADATA_TYPE_SINT64:
    case HV_METADATA_TYPE_FLOAT64:
      return 8;
    case HV_METADATA_TYPE_STRING:
      // Text counts as one pointer per value, because the value array handed out holds const char*
      // entries; the lengths of the strings play no part.
      return static_cast<uint32_t>(sizeof(const char*));
    default:
      // A type code may be any number read from elsewhere; 0 makes assignValues store no bytes for
      // it.
      return 0;
  }
}

const HVMetadataTagRow* metadataTagTable(uint32_t& rowCount) {
  rowCount = kTagRowCount;
  return kTagTable;
}

// Scans the table row by row, so its cost grows with the table but it does not depend on the rows'
// order. HV_TAG_INVALID has a row too and gives "(invalid)", a non-empty key that a database
// accepts.
const char* metadataTagName(int32_t tag) {
  for (const HVMetadataTagRow& row : kTagTable) {
    if (row.number == tag) return row.key;
  }
  return nullptr;
}

// ---- HVMetadataRecord ----

HVMetadataRecord::HVMetadataRecord(int32_t tag, HVMetadataDataType type, const void* value) {
  // One dimension of size 1 is what isScalar tests for; passing no dimensions would also store one
  // value, but the record would be neither scalar nor vector.
  const uint32_t one = 1;
  assignValues(keyOf(tag), type, value, 1, &one);
}

HVMetadataRecord::HVMetadataRecord(const char* key, HVMetadataDataType type,
                                   const void* value) {
  const uint32_t one = 1;
  assignValues(key, type, value, 1, &one);
}

HVMetadataRecord::HVMetadataRecord(int32_t tag, HVMetadataDataType type, const void* values,
                                   uint32_t count) {
  // The address of the parameter serves as a one-element dimension list. That is enough because
  // assignValues copies the dimensions before it returns. A count of 1 gives the same shape as the
  // scalar form.
  assignValues(keyOf(tag), type, values, 1, &count);
}

HVMetadataRecord::HVMetadataRecord(const char* key, HVMetadataDataType type,
                                   const void* values, uint32_t count) {
  assignValues(key, type, values, 1, &count);
}

HVMetadataRecord::HVMetadataRecord(int32_t tag, HVMetadataDataType type, const void* values,
                                   uint32_t numDims, const uint32_t* dims) {
  assignValues(keyOf(tag), type, values, numDims, dims);
}

HVMetadataRecord::HVMetadataRecord(const char* key, HVMetadataDataType type,
                                   const void* values, uint32_t numDims,
                                   const uint32_t* dims) {
  assignValues(key, type, values, numDims, dims);
}

HVMetadataRecord::HVMetadataRecord(const HVMetadataRecord& other) { copyFrom(other); }

HVMetadataRecord& HVMetadataRecord::operator=(const HVMetadataRecord& other) {
  if (this != &other) {
    // The copy is built aside and then moved in, so if copying throws, this record keeps its old
    // contents.
    HVMetadataRecord copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Moving stringPointers_ is correct only because moving strings_ hands over its buffer: the string
// objects stay where they are, so even short texts stored inside them keep their addresses.
HVMetadataRecord::HVMetadataRecord(HVMetadataRecord&& other) noexcept
    : key_(std::move(other.key_)),
      type_(other.type_),
      dims_(std::move(other.dims_)),
      valueCount_(other.valueCount_),
      values_(std::move(other.values_)),
      strings_(std::move(other.strings_)),
      stringPointers_(std::move(other.stringPointers_)) {}

HVMetadataRecord& HVMetadataRecord::operator=(HVMetadataRecord&& other) noexcept {
  if (this != &other) {
    key_ = std::move(other.key_);
    type_ = other.type_;
    dims_ = std::move(other.dims_);
    valueCount_ = other.valueCount_;
    values_ = std::move(other.values_);
    strings_ = std::move(other.strings_);
    stringPointers_ = std::move(other.stringPointers_);
  }
  return *this;
}

HVMetadataRecord::~HVMetadataRecord() = default;

// Fills a newly constructed record; it appends to strings_ without clearing, so it must not run on
// a record that already holds text. The caller's array must hold as many values as the dimensions
// multiply to. For example, FLOAT32 with dimensions 3 and 4 gives 12 values and reads 48 bytes.
void HVMetadataRecord::assignValues(const char* key, HVMetadataDataType type,
                                    const void* values, uint32_t numDims,
                                    const uint32_t* dims) {
  try {
    key_ = key != nullptr ? key : "";
    type_ = type;
    // A null list counts as no dimensions whatever numDims says, which keeps the pointer
    // arithmetic on the next line at null plus 0.
    if (dims == nullptr) numDims = 0;
    dims_.assign(dims, dims + numDims);
    // Starting at 1 gives a record without dimensions one value. A zero dimension turns the
    // product to 0, and it stays 0 for the dimensions after it.
    uint64_t count = 1;
    for (uint32_t d : dims_) {
      // Tests before multiplying. With four dimensions of 65536 the count reaches 2^48 after
      // three; the limit divided by 65536 is 2^48 - 1, so the fourth throws instead of wrapping to
      // 0.
      if (d != 0 && count > std::numeric_limits<uint64_t>::max() / d) {
        throw HVUtilException(HV_STATUS_NO_MEMORY);
      }
      count *= d;
    }
    valueCount_ = count;
    if (type == HV_METADATA_TYPE_STRING) {
      // Reserve through the checked size so that an absurd count fails cleanly.
      (void)checkedBytes(count, static_cast<uint32_t>(sizeof(std::string)));
      const auto* texts = static_cast<const char* const*>(values);
      strings_.reserve(static_cast<size_t>(count));
      for (uint64_t i = 0; i < count; ++i) {
        // Both a missing array and a single null entry become empty strings, since std::string
        // must not be built from null.
        const char* text = texts != nullptr ? texts[i] : nullptr;
        strings_.emplace_back(text != nullptr ? text : "");
      }
      // Taken only after the last string is in place, because the pointers refer into the strings.
      rebuildStringPointers();
      return;
    }
    const size_t bytes = checkedBytes(count, metadataDataTypeSize(type));
    // Reached with a zero dimension or a type without values; values_ stays empty and the source
    // pointer is not read.
    if (bytes == 0) return;
    if (values == nullptr) {
      // All-zero bytes read back as 0 for the integer types and as 0.0 for the floating-point
      // ones.
      values_.assign(bytes, 0);
      return;
    }
    const auto* src = static_cast<const uint8_t*>(values);
    // The bytes are taken as they lie in memory, without conversion, so the caller supplies them
    // in machine byte order.
    values_.assign(src, src + bytes);
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  } catch (const std::length_error&) {
    // A size can pass checkedBytes and still exceed what a vector may hold; the vector then throws
    // length_error rather than bad_alloc, and callers should see one status for both.
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
}

void HVMetadataRecord::copyFrom(const HVMetadataRecord& other) {
  try {
    key_ = other.key_;
    type_ = other.type_;
    dims_ = other.dims_;
    valueCount_ = other.valueCount_;
    values_ = other.values_;
    strings_ = other.strings_;
    // The pointers are made anew rather than copied, since the other record's pointers lead into
    // its own strings and would dangle once it is gone.
    rebuildStringPointers();
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  } catch (const std::length_error&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
}

// Must run again after any change to strings_: growing the vector or editing a text can move the
// characters that the pointers refer to.
void HVMetadataRecord::rebuildStringPointers() {
  stringPointers_.clear();
  stringPointers_.reserve(strings_.size());
  for (const std::string& s : strings_) stringPointers_.push_back(s.c_str());
}

// The pointer is borrowed from the record and ends with it. For text it leads to an array of const
// char*, for other types to the raw value bytes.
const void* HVMetadataRecord::valueArray() const {
  if (type_ == HV_METADATA_TYPE_STRING) {
    if (!stringPointers_.empty()) return stringPointers_.data();
    return &kNoValues;
  }
  if (!values_.empty()) return values_.data();
  return &kNoValues;
}

const void* HVMetadataRecord::getScalarData() const {
  if (!isScalar()) return nullptr;
  return valueArray();
}

// A scalar passes as well and gives count 1. A dimension of 0 gives count 0 with a non-null
// pointer, so test the pointer for shape and the count for content.
const void* HVMetadataRecord::getVectorData(uint32_t& count) const {
  if (!isVector()) return nullptr;
  count = dims_[0];
  return valueArray();
}

const void* HVMetadataRecord::getArrayData(uint32_t& numDims, const uint32_t*& dims) const {
  numDims = getNumDims();
  dims = getDims();
  return valueArray();
}

// For text this is the size of the pointer array, not of the characters: three strings give 24
// with 8-byte pointers.
uint64_t HVMetadataRecord::dataSize() const {
  // Fits: the values of that size are held in memory.
  return valueCount_ * metadataDataTypeSize(type_);
}

// ---- HVMetadataDatabase ----

HVMetadataDatabase::HVMetadataDatabase() = default;

// Having no status to return, copying reports lack of memory by exception, unlike add and merge.
HVMetadataDatabase::HVMetadataDatabase(const HVMetadataDatabase& other) {
  records_.reserve(other.records_.size());
  byKey_.reserve(other.records_.size());
  for (const auto& r : other.records_) {
    auto copy = std::make_unique<HVMetadataRecord>(*r);
    // The view must look at the copy's key, not at the other record's, or the index would depend
    // on the other database's lifetime. The record lives on the heap, so moving its unique_ptr
    // into records_ leaves the key where it is.
    byKey_.emplace(std::string_view(copy->getKey()), copy.get());
    records_.push_back(std::move(copy));
  }
}

HVMetadataDatabase& HVMetadataDatabase::operator=(const HVMetadataDatabase& other) {
  if (this != &other) {
    HVMetadataDatabase copy(other);
    // The whole copy exists before anything is swapped, so a failure while copying leaves this
    // database as it was. Records and index are exchanged as a pair, and the old records die with
    // the local copy.
    records_.swap(copy.records_);
    byKey_.swap(copy.byKey_);
  }
  return *this;
}

HVMetadataDatabase::~HVMetadataDatabase() = default;

// Accepting null lets the tag overloads pass on the result of metadataTagName unchecked. The empty
// key, which HV_TAG_END gives, also finds nothing.
const HVMetadataRecord* HVMetadataDatabase::find(const char* key) const {
  if (key == nullptr || key[0] == '\0') return nullptr;
  auto it = byKey_.find(std::string_view(key));
  return it != byKey_.end() ? it->second : nullptr;
}

// Last step of both add overloads; the record must not be null. On success the database owns it,
// and on any other status the caller's pointer still does.
HVStatus HVMetadataDatabase::insert(std::unique_ptr<HVMetadataRecord>& record) {
  if (record->getKey()[0] == '\0') return HV_STATUS_METADATA_TAG_NOT_FOUND;
  if (find(record->getKey()) != nullptr) return HV_STATUS_METADATA_DUPLICATE_TAG;
  // Looks into the record itself, so it stays valid when ownership moves to records_ below.
  const std::string_view key(record->getKey());
  try {
    byKey_.emplace(key, record.get());
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  try {
    records_.push_back(std::move(record));  // leaves `record` owning it on failure
  } catch (const std::bad_alloc&) {
    // Takes the index entry back, so that byKey_ never refers to a record that records_ does not
    // own. The key can still be read because the failed push_back left the record alive.
    byKey_.erase(key);
    return HV_STATUS_NO_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVMetadataDatabase::add(const HVMetadataRecord& record) {
  // insert repeats these two tests; making them here spares a deep copy of a record that would be
  // refused.
  if (record.getKey()[0] == '\0') return HV_STATUS_METADATA_TAG_NOT_FOUND;
  if (find(record.getKey()) != nullptr) return HV_STATUS_METADATA_DUPLICATE_TAG;
  std::unique_ptr<HVMetadataRecord> copy;
  try {
    copy = std::make_unique<HVMetadataRecord>(record);
  } catch (const HVUtilException& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  return insert(copy);
}

HVStatus HVMetadataDatabase::add(HVMetadataRecord&& record) {
  // Tested before the move, so a record refused for its key is left intact with the caller.
  if (record.getKey()[0] == '\0') return HV_STATUS_METADATA_TAG_NOT_FOUND;
  if (find(record.getKey()) != nullptr) return HV_STATUS_METADATA_DUPLICATE_TAG;
  std::unique_ptr<HVMetadataRecord> owned;
  try {
    // The memory is obtained before the record is moved from, and the move itself cannot throw, so
    // a failure here also leaves the caller's record untouched.
    owned = std::make_unique<HVMetadataRecord>(std::move(record));
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  return insert(owned);
}

HVStatus HVMetadataDatabase::merge(const HVMetadataDatabase& other) {
  // Every key would meet itself, so merging a database into itself is a duplicate unless it is
  // empty.
  if (&other == this) {
    return records_.empty() ? HV_STATUS_SUCCESS : HV_STATUS_METADATA_DUPLICATE_TAG;
  }
  // Each key is checked against this database only; the other one already keeps its own keys
  // distinct.
  for (const auto& r : other.records_) {
    if (r == nullptr || r->getKey()[0] == '\0') return HV_STATUS_METADATA_INTERNAL_ERROR;
    if (find(r->getKey()) != nullptr) return HV_STATUS_METADATA_DUPLICATE_TAG;
  }
  // Copy everything first, so that a failure leaves this database unchanged.
  std::vector<std::unique_ptr<HVMetadataRecord>> copies;
  try {
    copies.reserve(other.records_.size());
    for (const auto& r : other.records_) {
      copies.push_back(std::make_unique<HVMetadataRecord>(*r));
    }
    records_.reserve(records_.size() + copies.size());
    byKey_.reserve(byKey_.size() + copies.size());
  } catch (const HVUtilException& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  for (auto& c : copies) {
    // Key view and pointer are read before the next line empties c.
    byKey_.emplace(std::string_view(c->getKey()), c.get());
    records_.push_back(std::move(c));
  }
  return HV_STATUS_SUCCESS;
}

// New records are appended at once and the old ones only marked. For example, records A, B given
// B1, C, B2 become A, B, B1, C, B2 with B and B1 marked, and the final pass leaves A, C, B2.
HVStatus HVMetadataDatabase::addOrReplace(std::vector<std::unique_ptr<HVMetadataRecord>>& records) {
  for (const auto& r : records) {
    if (r != nullptr && r->getKey()[0] == '\0') return HV_STATUS_METADATA_TAG_NOT_FOUND;
  }
  // Replaced records stay in place until one pass at the end removes them
  // all, keeping the order of the others.
  std::unordered_set<const HVMetadataRecord*> replaced;
  HVStatus status = HV_STATUS_SUCCESS;
  try {
    // Both grown geometrically, so that many calls with few records each
    // stay linear too.
    const size_t needed = records_.size() + records.size();
    // Reserving just what is needed would reallocate on nearly each small call. At size and
    // capacity 100, one more record asks for 200, not 101. The sum counts replacing records too,
    // so the push_back in the loop never has to reallocate.
    if (needed > records_.capacity()) records_.reserve(std::max(needed, 2 * records_.capacity()));
    const size_t keys = byKey_.size() + records.size();
    if (static_cast<double>(keys) > byKey_.max_load_factor() * byKey_.bucket_count()) {
      byKey_.reserve(std::max(keys, 2 * byKey_.size()));
    }
    for (auto& r : records) {
      if (r == nullptr) continue;
      const std::string_view key(r->getKey());
      const auto [it, added] = byKey_.try_emplace(key, r.get());
      if (!added) {
        // Marked before the index changes: if this insertion runs out of memory, the entry still
        // names the old record, which stays in place.
        replaced.insert(it->second);
        // The entry now looks at the new record's own key.
        auto node = byKey_.extract(it);
        // Changing the mapped pointer alone would leave the key viewing the old record's text,
        // which the final pass frees. Keys cannot be altered inside the map, so the node is taken
        // out, changed and put back without a new allocation.
        node.key() = key;
        node.mapped() = r.get();
        byKey_.insert(std::move(node));
      }
      records_.push_back(std::move(r));
    }
  } catch (const std::bad_alloc&) {
    status = HV_STATUS_NO_MEMORY;
  }
  if (!replaced.empty()) {
    // Runs after a failure as well, since records already superseded are no longer in the index
    // and must not remain in the list.
    std::erase_if(records_, [&replaced](const auto& r) { return replaced.count(r.get()) != 0; });
  }
  // Entries that were taken are null by now; after a failure this destroys the records that were
  // not.
  records.clear();
  return status;
}

HVStatus HVMetadataDatabase::get(int32_t tag, const HVMetadataRecord*& record) const {
  return get(metadataTagName(tag), record);
}

HVStatus HVMetadataDatabase::get(const char* key, const HVMetadataRecord*& record) const {
  // The result of find is assigned in either case, so a failed lookup leaves null and not the
  // caller's earlier pointer.
  record = find(key);
  return record != nullptr ? HV_STATUS_SUCCESS : HV_STATUS_METADATA_TAG_NOT_FOUND;
}

bool HVMetadataDatabase::contains(int32_t tag) const {
  return find(metadataTagName(tag)) != nullptr;
}

bool HVMetadataDatabase::contains(const char* key) const { return find(key) != nullptr; }

HVStatus HVMetadataDatabase::remove(int32_t tag) { return remove(metadataTagName(tag)); }

HVStatus HVMetadataDatabase::remove(const char* key) {
  const HVMetadataRecord* record = find(key);
  if (record == nullptr) return HV_STATUS_METADATA_TAG_NOT_FOUND;
  // The index gives the record but not its position, so removal scans the list and takes linear
  // time. The scan succeeds because an indexed record is also in records_.
  auto it = std::find_if(records_.begin(), records_.end(),
                         [record](const auto& r) { return r.get() == record; });
  // The index entry goes first, because its key and the one passed here both look into the record
  // that the next line destroys.
  byKey_.erase(std::string_view(record->getKey()));
  records_.erase(it);
  return HV_STATUS_SUCCESS;
}

void HVMetadataDatabase::clear() {
  // Emptied before the records, so that no entry outlives the key it views.
  byKey_.clear();
  records_.clear();
}

// Positions follow records_, so they shift on removal, replacement and sorting: after the record
// at 0 is removed, the former 1 is found at 0.
HVStatus HVMetadataDatabase::getByIndex(uint32_t index,
                                        const HVMetadataRecord*& record) const {
  record = nullptr;
  if (index >= records_.size()) return HV_STATUS_METADATA_TAG_NOT_FOUND;
  record = records_[index].get();
  return HV_STATUS_SUCCESS;
}

// Only the owning pointers change places; the records stay put, so byKey_ and borrowed record
// pointers remain valid. Keys are unique, so the order of equal elements never matters. Records
// added later go to the end, not to their sorted position.
void HVMetadataDatabase::sortByKey() {
  std::sort(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return std::strcmp(a->getKey(), b->getKey()) < 0;
  });
}

}  // namespace Halvern
