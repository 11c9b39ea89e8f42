// The metadata database of an image, its records and the tag table.
//
// A record is a keyed, typed, dimensioned array of values. A database holds
// the records of one image with unique keys, in the order of insertion. The
// tag table gives the well-known keys a number, so that code can name a
// record by number or by key; keys outside the table can only be named by
// key. Replacement is remove-then-add, so the replacing record stands last.
//
// Records come from outside files too: sizes are computed in 64-bit checked
// arithmetic, and a shape whose values cannot be held throws HVUtilException
// with HV_STATUS_NO_MEMORY (as every allocation failure of the records does).
// The database turns such failures into that status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/status.h"

namespace Halvern {

// The type of a record's values.
enum HVMetadataDataType : int32_t {
  HV_METADATA_TYPE_NONE = 0,
  HV_METADATA_TYPE_UINT8 = 1,
  HV_METADATA_TYPE_SINT8 = 2,
  HV_METADATA_TYPE_UINT16 = 3,
  HV_METADATA_TYPE_SINT16 = 4,
  HV_METADATA_TYPE_UINT32 = 5,
  HV_METADATA_TYPE_SINT32 = 6,
  HV_METADATA_TYPE_UINT64 = 7,
  HV_METADATA_TYPE_SINT64 = 8,
  HV_METADATA_TYPE_FLOAT32 = 9,
  HV_METADATA_TYPE_FLOAT64 = 10,
  // NUL-terminated text; each value is one string (a const char* in the
  // value array).
  HV_METADATA_TYPE_STRING = 11,
};

// Bytes of one value of the type: 1, 2, 4 or 8, sizeof(const char*) for text,
// 0 for any other code (a type without values).
uint32_t metadataDataTypeSize(HVMetadataDataType type);

// Numbers of the tag table.
enum HVMetadataTag : int32_t {
  HV_TAG_INVALID = 0,
  HV_TAG_TEST_SCALAR = 2,
  HV_TAG_TEST_VECTOR = 3,
  HV_TAG_TEST_ARRAY = 4,
  HV_TAG_IMAGE_SOM = 10,
  HV_TAG_IMAGE_EOM = 11,
  HV_TAG_IMAGE_INPUT_FORMAT = 100,
  HV_TAG_IMAGE_CREATION_DATE = 101,
  HV_TAG_IMAGE_INPUT_NAME = 102,
  HV_TAG_IMAGE_NO_DATA_VALUE = 103,
  HV_TAG_IMAGE_INPUT_LUT = 104,
  HV_TAG_IMAGE_NO_DITHER = 105,
  HV_TAG_IMAGE_INPUT_FILE_SIZE = 106,
  HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW = 107,
  HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL = 108,
  HV_TAG_IMAGE_TARGET_COMPRESSION_RATIO = 109,
  HV_TAG_IMAGE_COMPRESSION_WEIGHT = 110,
  HV_TAG_IMAGE_COMPRESSION_KWEIGHT = 111,
  HV_TAG_IMAGE_COMPRESSION_GAMMA = 112,
  HV_TAG_IMAGE_WIDTH = 113,
  HV_TAG_IMAGE_HEIGHT = 114,
  HV_TAG_IMAGE_COMPRESSION_BLOCK_SIZE = 115,
  HV_TAG_IMAGE_COLOR_SCHEME = 116,
  HV_TAG_IMAGE_COMPRESSION_NLEV = 117,
  HV_TAG_IMAGE_COMPRESSION_VERSION = 118,
  HV_TAG_IMAGE_DEFAULT_DATA_VALUE = 119,
  HV_TAG_IMAGE_TRANSPARENT_DATA_VALUE = 120,
  HV_TAG_IMAGE_XY_ORIGIN = 124,
  HV_TAG_IMAGE_Z_ORIGIN = 125,
  HV_TAG_IMAGE_X_RESOLUTION = 126,
  HV_TAG_IMAGE_Y_RESOLUTION = 127,
  HV_TAG_IMAGE_Z_RESOLUTION = 128,
  HV_TAG_IMAGE_X_ROTATION = 129,
  HV_TAG_IMAGE_BITS_PER_SAMPLE = 130,
  HV_TAG_IMAGE_HORIZONTAL_UNITS = 131,
  HV_TAG_IMAGE_VERTICAL_UNITS = 132,
  HV_TAG_IMAGE_DATA_TYPE = 133,
  HV_TAG_IMAGE_Z_UNITS = 134,
  HV_TAG_IMAGE_Y_ROTATION = 135,
  HV_TAG_IMAGE_WKT = 137,
  HV_TAG_GEO_PCS_CITATION = 200,
  HV_TAG_GEO_HORIZONTAL_DATUM = 201,
  HV_TAG_GEO_MODEL_TYPE = 202,
  HV_TAG_GEO_PROJECTED_CS_TYPE = 203,
  HV_TAG_GEO_HORIZONTAL_COORDSYSTEMZONE = 204,
  HV_TAG_USGS_QUADCOMMENT = 300,
  HV_TAG_USGS_QUADRECT = 301,
  HV_TAG_IMG_CLASSNAME = 400,
  HV_TAG_IMG_HORIZONTAL_UNITS = 401,
  HV_TAG_IMG_TIME_STAMP = 402,
  HV_TAG_IMG_PROJECTION_NAME = 403,
  HV_TAG_IMG_PROJECTION_TYPE = 404,
  HV_TAG_IMG_PROJECTION_PARAMETERS = 405,
  HV_TAG_IMG_SPHEROID_NAME = 406,
  HV_TAG_IMG_BYTE_ORDER = 407,
  HV_TAG_IMG_SPHEROID_SEMI_MAJOR_AXIS = 408,
  HV_TAG_IMG_SPHEROID_SEMI_MINOR_AXIS = 409,
  HV_TAG_IMG_SPHEROID_ECCENTRICITY_SQUARED = 410,
  HV_TAG_IMG_SPHEROID_RADIUS = 411,
  HV_TAG_IMG_STATISTICS_MEAN = 412,
  HV_TAG_IMG_STATISTICS_MEDIAN = 413,
  HV_TAG_IMG_STATISTICS_MODE = 414,
  HV_TAG_IMG_STATISTICS_STDDEV = 415,
  HV_TAG_IMG_PROJECTION_NUMBER = 416,
  HV_TAG_IMG_PROJECTION_ZONE = 417,
  HV_TAG_ICC_PROFILE = 500,
  HV_TAG_PSHOP_IMAGE_RESOURCES = 501,
  HV_TAG_USER_COMPANY_NAME = 600,
  HV_TAG_USER_COPYRIGHT = 601,
  HV_TAG_USER_CREDIT = 602,
  HV_TAG_USER_SUMMARY = 603,
  HV_TAG_USER_KEYWORDS = 604,
  HV_TAG_USER_COMMENTS = 605,
  HV_TAG_USER_IMAGE_ID = 606,
  HV_TAG_USER_IMAGING_DATE = 607,
  HV_TAG_USER_IMAGING_TIME = 608,
  HV_TAG_USER_SOURCE_DEVICE = 609,
  HV_TAG_USER_SCAN_INFO = 610,
  HV_TAG_USER_GEOGRAPHIC_LOCATION = 611,
  HV_TAG_ASCII_COMMENT = 700,
  HV_TAG_GDAL_COORDINATE_SYSTEM = 800,
  HV_TAG_IMAGE_STATISTICS_MIN = 900,
  HV_TAG_IMAGE_STATISTICS_MAX = 901,
  HV_TAG_IMAGE_STATISTICS_MEAN = 902,
  HV_TAG_IMAGE_STATISTICS_STANDARD_DEVIATION = 903,
  HV_TAG_END = 10000,  // the end row; its key is empty
};

// One row of the tag table.
struct HVMetadataTagRow {
  int32_t number;
  const char* key;
};

// The tag table, in ascending order of numbers, ending with {HV_TAG_END, ""}.
const HVMetadataTagRow* metadataTagTable(uint32_t& rowCount);

// The key of a tag number, or null when the table has no such number
// (HV_TAG_END gives the empty key).
const char* metadataTagName(int32_t tag);

class HVMetadataRecord {
 public:
  // A scalar (one dimension of size 1) from one value. For text, `value`
  // points to one const char*. The forms with a tag number take the key from
  // metadataTagName (a number without a key gives an empty key, which no
  // database accepts).
  HVMetadataRecord(int32_t tag, HVMetadataDataType type, const void* value);
  HVMetadataRecord(const char* key, HVMetadataDataType type, const void* value);
  // A vector (one dimension of size count) from count values.
  HVMetadataRecord(int32_t tag, HVMetadataDataType type, const void* values, uint32_t count);
  HVMetadataRecord(const char* key, HVMetadataDataType type, const void* values,
                   uint32_t count);
  // A record of any shape: `values` holds the product of the dimensions many
  // values (one value when numDims is 0).
  HVMetadataRecord(int32_t tag, HVMetadataDataType type, const void* values,
                   uint32_t numDims, const uint32_t* dims);
  HVMetadataRecord(const char* key, HVMetadataDataType type, const void* values,
                   uint32_t numDims, const uint32_t* dims);
  // Every constructor deep-copies key, dimensions and values; a null value
  // pointer gives zero values (empty strings for text), a null text value an
  // empty string.
  HVMetadataRecord(const HVMetadataRecord& other);
  HVMetadataRecord& operator=(const HVMetadataRecord& other);
  HVMetadataRecord(HVMetadataRecord&& other) noexcept;
  HVMetadataRecord& operator=(HVMetadataRecord&& other) noexcept;
  ~HVMetadataRecord();

  const char* getKey() const { return key_.c_str(); }
  HVMetadataDataType getDataType() const { return type_; }
  uint32_t getNumDims() const { return static_cast<uint32_t>(dims_.size()); }
  // Null when there are no dimensions.
  const uint32_t* getDims() const { return dims_.empty() ? nullptr : dims_.data(); }

  // Exactly one dimension of size 1.
  bool isScalar() const { return dims_.size() == 1 && dims_[0] == 1; }
  // Exactly one dimension.
  bool isVector() const { return dims_.size() == 1; }

  // The value array when the record is a scalar, else null.
  const void* getScalarData() const;
  // The value array and count = the one dimension when the record is a
  // vector; else null, count not written.
  const void* getVectorData(uint32_t& count) const;
  // The value array, the dimension count and the dimensions, whatever the
  // shape.
  const void* getArrayData(uint32_t& numDims, const uint32_t*& dims) const;

  // Number of values: the product of the dimensions (1 without dimensions).
  uint64_t getValueCount() const { return valueCount_; }
  // Element size of the data type times the value count (0 for a type
  // without values).
  uint64_t dataSize() const;

 private:
  void assignValues(const char* key, HVMetadataDataType type, const void* values,
                    uint32_t numDims, const uint32_t* dims);
  void copyFrom(const HVMetadataRecord& other);
  void rebuildStringPointers();
  const void* valueArray() const;

  std::string key_;
  HVMetadataDataType type_ = HV_METADATA_TYPE_NONE;
  std::vector<uint32_t> dims_;
  uint64_t valueCount_ = 1;
  std::vector<uint8_t> values_;             // numeric values, machine order
  std::vector<std::string> strings_;        // text values
  std::vector<const char*> stringPointers_; // the text value array
};

class HVMetadataDatabase {
 public:
  HVMetadataDatabase();
  // Deep copies of all records of the other, in its order.
  HVMetadataDatabase(const HVMetadataDatabase& other);
  HVMetadataDatabase& operator=(const HVMetadataDatabase& other);
  virtual ~HVMetadataDatabase();

  // Appends a copy of the record. HV_STATUS_METADATA_DUPLICATE_TAG when its
  // key is present; HV_STATUS_METADATA_TAG_NOT_FOUND for a record without a
  // key (a tag number that the table does not know); HV_STATUS_NO_MEMORY.
  HV_MUST_USE HVStatus add(const HVMetadataRecord& record);
  HV_MUST_USE HVStatus add(HVMetadataRecord&& record);
  // Appends copies of all records of the other, in its order, or none of
  // them: HV_STATUS_METADATA_INTERNAL_ERROR for a record without a key,
  // HV_STATUS_METADATA_DUPLICATE_TAG for a key already present.
  HV_MUST_USE HVStatus merge(const HVMetadataDatabase& other);
  // Takes the records in their order (null entries are skipped), each one
  // replacing the record of its key, also one given earlier in `records`,
  // and standing last like any added record: as a remove and an add per
  // record would leave them, in time linear in the two counts. `records` is
  // empty afterwards. HV_STATUS_METADATA_TAG_NOT_FOUND for a record without
  // a key, before anything is taken; HV_STATUS_NO_MEMORY, with the records
  // before the one that failed taken.
  HV_MUST_USE HVStatus addOrReplace(std::vector<std::unique_ptr<HVMetadataRecord>>& records);
  // `record` is cleared, then set to the record with that key (borrowed:
  // valid until it is removed or replaced); HV_STATUS_METADATA_TAG_NOT_FOUND
  // when there is none.
  HV_MUST_USE HVStatus get(int32_t tag, const HVMetadataRecord*& record) const;
  HV_MUST_USE HVStatus get(const char* key, const HVMetadataRecord*& record) const;
  bool contains(int32_t tag) const;
  bool contains(const char* key) const;
  // Deletes the record with that key, keeping the order of the others;
  // HV_STATUS_METADATA_TAG_NOT_FOUND when there is none.
  HV_MUST_USE HVStatus remove(int32_t tag);
  HV_MUST_USE HVStatus remove(const char* key);
  void clear();
  uint32_t count() const { return static_cast<uint32_t>(records_.size()); }
  // `record` is cleared, then set to the record at that position;
  // HV_STATUS_METADATA_TAG_NOT_FOUND when the index is not below the count.
  HV_MUST_USE HVStatus getByIndex(uint32_t index, const HVMetadataRecord*& record) const;
  // Reorders the records by key, ascending in unsigned bytes (strcmp order).
  void sortByKey();

 private:
  HV_MUST_USE HVStatus insert(std::unique_ptr<HVMetadataRecord>& record);
  const HVMetadataRecord* find(const char* key) const;

  std::vector<std::unique_ptr<HVMetadataRecord>> records_;
  // Key -> record, over the records' own key storage. Lookups stay constant
  // time, so a file with very many records cannot make reading quadratic.
  std::unordered_map<std::string_view, const HVMetadataRecord*> byKey_;
};

}  // namespace Halvern
