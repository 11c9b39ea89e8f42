/*
 * Reads and writes single typed records of an image metadata database, and builds on them a
 * numbered list of areas of interest. Tag-based calls turn the tag into a key string and join the
 * key-based ones; record writes then run through replaceRecord, and typed reads through
 * findTypedByKey. The named properties sit on these generic forms, some with a translation between
 * enum values and stored codes. An area is a group of records that share an index: writeAOI makes
 * it, readAOI reads it back, and addAOI and cropAOIs walk the areas from index 0. Pointers handed
 * out by reads lead into the database's own records.
 */
#include "image/metadata_access.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "support/exception.h"

namespace Halvern {

namespace {

// Keys of an area: "IMAGE::AOI::<index>::<suffix>". The longest key is well
// within the buffer for any 16-bit index.
constexpr size_t kAOIKeySize = 64;
const char* const kAOISuffixX = "REGION::X";
const char* const kAOISuffixY = "REGION::Y";
const char* const kAOISuffixMethod = "METHOD";
const char* const kAOISuffixMagnification = "MAGNIFICATION";
const char* const kAOISuffixWeight = "WEIGHT";
const char* const kAOISuffixName = "NAME";
const char* const kAOISuffixComment = "COMMENT";
const char* const kAOISuffixUrl = "URL";
// anyAOIKeyPresent searches exactly this list. A suffix that areas use but that is left out here
// would let addAOI take an index holding only that record for a free one.
const char* const kAOISuffixes[] = {kAOISuffixX,      kAOISuffixY,
                                    kAOISuffixMethod, kAOISuffixMagnification,
                                    kAOISuffixWeight, kAOISuffixName,
                                    kAOISuffixComment, kAOISuffixUrl};

// These texts are stored in the METHOD records and compared exactly on reading, so changing one
// makes areas already stored under the old text read as HV_AOI_METHOD_UNKNOWN.
const char* const kMethodWeight = "weight";
const char* const kMethodShiftInner = "shift inner";
const char* const kMethodShiftOuter = "shift outer";

// The number of indices an area can have.
constexpr uint32_t kAOIIndexCount = 65536;

// Holds the key text in itself, without heap memory. Used as a temporary, as in AOIKey(i,
// suffix).text, it lives until the end of the full expression and so through the call it is passed
// to; the pointer must not be kept after that.
struct AOIKey {
  char text[kAOIKeySize];
  AOIKey(uint16_t index, const char* suffix) {
    // Index 3 with "METHOD" gives "IMAGE::AOI::3::METHOD". The longest case, index 65535 with
    // "MAGNIFICATION", takes 32 characters and the terminator.
    std::snprintf(text, sizeof(text), "IMAGE::AOI::%d::%s", static_cast<int>(index), suffix);
  }
};

// One enum value and the code stored for it. Within a table both columns must be free of
// duplicates, since the lookups return the first match and a repeated entry could not be
// translated back.
struct CodePair {
  uint32_t value;
  uint32_t stored;
};

// The codes are what stands in the metadata, so an existing pair must keep its number or stored
// images read as another colour space. Code 1 has no entry and is refused on reading.
const CodePair kColorSchemeCodes[] = {
    {HV_COLORSPACE_RGB, 0},
    {HV_COLORSPACE_CMYK, 2},
    {HV_COLORSPACE_GREYSCALE, 3},
    {HV_COLORSPACE_MULTIBAND, 10},
};

// The codes do not follow the order of the enum, so a data type must go through this table and
// cannot be cast: uint16 is stored as 2, sint16 as 11.
const CodePair kDataTypeCodes[] = {
    {HV_DATATYPE_UINT8, 0},   {HV_DATATYPE_SINT8, 10},  {HV_DATATYPE_UINT16, 2},
    {HV_DATATYPE_SINT16, 11}, {HV_DATATYPE_UINT32, 14}, {HV_DATATYPE_SINT32, 12},
    {HV_DATATYPE_FLOAT32, 1}, {HV_DATATYPE_FLOAT64, 16}, {HV_DATATYPE_UINT64, 15},
    {HV_DATATYPE_SINT64, 13},
};

// Linear search by enum value. N is taken from the array itself, so a table can grow without a
// change here. When nothing matches, stored is left as it was and only the result tells.
template <size_t N>
bool toStored(const CodePair (&table)[N], uint32_t value, uint32_t& stored) {
  for (const CodePair& p : table) {
    if (p.value == value) {
      stored = p.stored;
      return true;
    }
  }
  return false;
}

// The reverse of toStored: with the colour table, 2 gives HV_COLORSPACE_CMYK. When nothing
// matches, value is left as it was, so callers must test the result before casting it to an enum.
template <size_t N>
bool fromStored(const CodePair (&table)[N], uint32_t stored, uint32_t& value) {
  for (const CodePair& p : table) {
    if (p.stored == stored) {
      value = p.value;
      return true;
    }
  }
  return false;
}

// The record type that holds values of a sample data type.
HVMetadataDataType recordTypeOf(HVDataType type) {
  switch (type) {
    case HV_DATATYPE_UINT8:
      return HV_METADATA_TYPE_UINT8;
    case HV_DATATYPE_SINT8:
      return HV_METADATA_TYPE_SINT8;
    case HV_DATATYPE_UINT16:
      return HV_METADATA_TYPE_UINT16;
    case HV_DATATYPE_SINT16:
      return HV_METADATA_TYPE_SINT16;
    case HV_DATATYPE_UINT32:
      return HV_METADATA_TYPE_UINT32;
    case HV_DATATYPE_SINT32:
      return HV_METADATA_TYPE_SINT32;
    case HV_DATATYPE_FLOAT32:
      return HV_METADATA_TYPE_FLOAT32;
    case HV_DATATYPE_FLOAT64:
      return HV_METADATA_TYPE_FLOAT64;
    case HV_DATATYPE_UINT64:
      return HV_METADATA_TYPE_UINT64;
    case HV_DATATYPE_SINT64:
      return HV_METADATA_TYPE_SINT64;
    // Types without a record type of their own end here, and setPixelRecord refuses them on this
    // result.
    default:
      return HV_METADATA_TYPE_NONE;
  }
}

// A range test, which relies on the numeric record types lying together in the enum, from UINT8 to
// FLOAT64, with no other type between them.
bool isNumeric(HVMetadataDataType type) {
  return type >= HV_METADATA_TYPE_UINT8 && type <= HV_METADATA_TYPE_FLOAT64;
}

// The first value of a scalar record of the expected type.
template <typename T>
HV_MUST_USE HVStatus scalarValue(const HVMetadataRecord* record, T& value) {
  // T must be the C++ type of the record's data type, because sizeof(T) bytes are copied without a
  // further check. The callers ensure this by asking findTyped or findTypedByKey for the matching
  // type first. For a text record T is const char*, so the pointer is copied and not the
  // characters.
  const void* data = record->getScalarData();
  if (data == nullptr) return HV_STATUS_METADATA_BAD_FORMAT;
  std::memcpy(&value, data, sizeof(T));
  return HV_STATUS_SUCCESS;
}

// The match is exact, including case and the single space in "shift inner". Text must not be null.
// Anything else, such as the "unknown 7" that writeAOI stores for method 7, gives
// HV_AOI_METHOD_UNKNOWN, so the number is not recovered from the text.
int32_t methodFromText(const char* text) {
  if (std::strcmp(text, kMethodShiftInner) == 0) return HV_AOI_METHOD_SHIFT_INNER;
  if (std::strcmp(text, kMethodShiftOuter) == 0) return HV_AOI_METHOD_SHIFT_OUTER;
  if (std::strcmp(text, kMethodWeight) == 0) return HV_AOI_METHOD_WEIGHT;
  return HV_AOI_METHOD_UNKNOWN;
}

}  // namespace

// ---- Replacement and lookup ----

HVStatus HVMetadataAccessor::replaceRecord(HVMetadataRecord&& record) {
  if (database_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  // An empty key marks a record that no lookup could name, so it is turned away before anything is
  // removed.
  if (record.getKey()[0] == '\0') return HV_STATUS_METADATA_TAG_NOT_FOUND;
  (void)database_->remove(record.getKey());  // absence is no error
  // The move comes last because the removal above still needs the record's key.
  return database_->add(std::move(record));
}

HVStatus HVMetadataAccessor::replaceScalarRecord(int32_t tag, HVMetadataDataType type,
                                                 const void* value) {
  const char* key = metadataTagName(tag);
  if (key == nullptr) return HV_STATUS_METADATA_TAG_NOT_FOUND;
  return replaceScalarRecordByKey(key, type, value);
}

HVStatus HVMetadataAccessor::replaceScalarRecordByKey(const char* key, HVMetadataDataType type,
                                                      const void* value) {
  // An HVUtilException raised while the record is made or stored is turned into its status here,
  // so callers only have to look at the returned value.
  try {
    return replaceRecord(HVMetadataRecord(key, type, value));
  } catch (const HVUtilException& e) {
    return e.status;
  }
}

HVStatus HVMetadataAccessor::replaceVectorRecord(int32_t tag, HVMetadataDataType type,
                                                 const void* values, uint32_t count) {
  const char* key = metadataTagName(tag);
  if (key == nullptr) return HV_STATUS_METADATA_TAG_NOT_FOUND;
  return replaceVectorRecordByKey(key, type, values, count);
}

HVStatus HVMetadataAccessor::replaceVectorRecordByKey(const char* key, HVMetadataDataType type,
                                                      const void* values, uint32_t count) {
  // As in the scalar form, the record is complete before replaceRecord touches the database; if
  // making it throws, the old record is still in place.
  try {
    return replaceRecord(HVMetadataRecord(key, type, values, count));
  } catch (const HVUtilException& e) {
    return e.status;
  }
}

HVStatus HVConstMetadataAccessor::findTyped(int32_t tag, HVMetadataDataType type,
                                            const HVMetadataRecord*& record) const {
  record = nullptr;
  const char* key = metadataTagName(tag);
  if (key == nullptr) return HV_STATUS_METADATA_TAG_NOT_FOUND;
  return findTypedByKey(key, type, record);
}

HVStatus HVConstMetadataAccessor::findTypedByKey(const char* key, HVMetadataDataType type,
                                                 const HVMetadataRecord*& record) const {
  // The result stays null until key and type have both been accepted, so no failing path hands out
  // a record of the wrong type.
  record = nullptr;
  if (database_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  const HVMetadataRecord* found = nullptr;
  HV_RETURN_IF_ERROR(database_->get(key, found));
  // The types must be equal and no conversion takes place: a uint16 record read as uint32 is a
  // mismatch, although its value would fit.
  if (found->getDataType() != type) return HV_STATUS_IMAGE_DATATYPE_MISMATCH;
  record = found;
  return HV_STATUS_SUCCESS;
}

// ---- Generic forms ----

HVStatus HVConstMetadataAccessor::getUint16(int32_t tag, uint16_t& value) const {
  // Cleared before the lookup, so that a failed read leaves 0 and not whatever the caller had
  // there. The other scalar getters do the same.
  value = 0;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTyped(tag, HV_METADATA_TYPE_UINT16, record));
  return scalarValue(record, value);
}

HVStatus HVConstMetadataAccessor::getUint16ByKey(const char* key, uint16_t& value) const {
  value = 0;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTypedByKey(key, HV_METADATA_TYPE_UINT16, record));
  return scalarValue(record, value);
}

HVStatus HVMetadataAccessor::setUint32(int32_t tag, uint32_t value) {
  return replaceScalarRecord(tag, HV_METADATA_TYPE_UINT32, &value);
}

HVStatus HVConstMetadataAccessor::getUint32(int32_t tag, uint32_t& value) const {
  value = 0;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTyped(tag, HV_METADATA_TYPE_UINT32, record));
  return scalarValue(record, value);
}

HVStatus HVMetadataAccessor::setFloat64(int32_t tag, double value) {
  return replaceScalarRecord(tag, HV_METADATA_TYPE_FLOAT64, &value);
}

HVStatus HVMetadataAccessor::setFloat64ByKey(const char* key, double value) {
  return replaceScalarRecordByKey(key, HV_METADATA_TYPE_FLOAT64, &value);
}

HVStatus HVConstMetadataAccessor::getFloat64(int32_t tag, double& value) const {
  value = 0.0;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTyped(tag, HV_METADATA_TYPE_FLOAT64, record));
  return scalarValue(record, value);
}

HVStatus HVConstMetadataAccessor::getFloat64ByKey(const char* key, double& value) const {
  value = 0.0;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTypedByKey(key, HV_METADATA_TYPE_FLOAT64, record));
  return scalarValue(record, value);
}

HVStatus HVMetadataAccessor::setFloat64Array(int32_t tag, const double* values,
                                             uint32_t count) {
  return replaceVectorRecord(tag, HV_METADATA_TYPE_FLOAT64, values, count);
}

HVStatus HVMetadataAccessor::setFloat64ArrayByKey(const char* key, const double* values,
                                                  uint32_t count) {
  return replaceVectorRecordByKey(key, HV_METADATA_TYPE_FLOAT64, values, count);
}

HVStatus HVConstMetadataAccessor::getFloat64Array(int32_t tag, const double*& values,
                                                  uint32_t& count) const {
  values = nullptr;
  count = 0;
  const char* key = metadataTagName(tag);
  if (key == nullptr) return HV_STATUS_METADATA_TAG_NOT_FOUND;
  // The key form does the type check, so this one only has to resolve the tag.
  return getFloat64ArrayByKey(key, values, count);
}

HVStatus HVConstMetadataAccessor::getFloat64ArrayByKey(const char* key, const double*& values,
                                                       uint32_t& count) const {
  values = nullptr;
  count = 0;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTypedByKey(key, HV_METADATA_TYPE_FLOAT64, record));
  uint32_t n = 0;
  const void* data = record->getVectorData(n);
  if (data == nullptr) return HV_STATUS_METADATA_BAD_FORMAT;
  // The cast holds because findTypedByKey has accepted only float64 records. Pointer and count are
  // set together at the end, so a caller sees either both or null and 0.
  values = static_cast<const double*>(data);
  count = n;
  return HV_STATUS_SUCCESS;
}

HVStatus HVMetadataAccessor::setString(int32_t tag, const char* text) {
  // The record takes a pointer to its value, and the value of a text record is itself a const
  // char*, hence the address of text. Passing text directly would have its characters read as a
  // pointer.
  return replaceScalarRecord(tag, HV_METADATA_TYPE_STRING, &text);
}

HVStatus HVMetadataAccessor::setStringByKey(const char* key, const char* text) {
  return replaceScalarRecordByKey(key, HV_METADATA_TYPE_STRING, &text);
}

HVStatus HVConstMetadataAccessor::getString(int32_t tag, const char*& text) const {
  text = nullptr;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTyped(tag, HV_METADATA_TYPE_STRING, record));
  return scalarValue(record, text);
}

HVStatus HVConstMetadataAccessor::getStringByKey(const char* key, const char*& text) const {
  text = nullptr;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(findTypedByKey(key, HV_METADATA_TYPE_STRING, record));
  return scalarValue(record, text);
}

// ---- Named properties ----

HVStatus HVMetadataAccessor::setWidth(uint32_t width) {
  return setUint32(HV_TAG_IMAGE_WIDTH, width);
}

HVStatus HVMetadataAccessor::setHeight(uint32_t height) {
  return setUint32(HV_TAG_IMAGE_HEIGHT, height);
}

HVStatus HVMetadataAccessor::setInputName(const char* name) {
  return setString(HV_TAG_IMAGE_INPUT_NAME, name);
}

HVStatus HVConstMetadataAccessor::getInputName(const char*& name) const {
  return getString(HV_TAG_IMAGE_INPUT_NAME, name);
}

// Stored as float64, which holds whole byte counts exactly up to 2^53, far beyond what a uint32
// record could.
HVStatus HVMetadataAccessor::setInputFileSize(double size) {
  return setFloat64(HV_TAG_IMAGE_INPUT_FILE_SIZE, size);
}

HVStatus HVConstMetadataAccessor::getInputFileSize(double& size) const {
  return getFloat64(HV_TAG_IMAGE_INPUT_FILE_SIZE, size);
}

HVStatus HVMetadataAccessor::setXYOrigin(double x, double y) {
  const double xy[2] = {x, y};
  return setFloat64Array(HV_TAG_IMAGE_XY_ORIGIN, xy, 2);
}

HVStatus HVConstMetadataAccessor::getXYOrigin(double& x, double& y) const {
  x = 0.0;
  y = 0.0;
  const double* values = nullptr;
  uint32_t count = 0;
  HV_RETURN_IF_ERROR(getFloat64Array(HV_TAG_IMAGE_XY_ORIGIN, values, count));
  // The array getter accepts any length, so the two values must be counted before they are read.
  // Values after the second are ignored.
  if (count < 2) return HV_STATUS_METADATA_BAD_FORMAT;
  x = values[0];
  y = values[1];
  return HV_STATUS_SUCCESS;
}

HVStatus HVMetadataAccessor::setXResolution(double value) {
  return setFloat64(HV_TAG_IMAGE_X_RESOLUTION, value);
}

HVStatus HVConstMetadataAccessor::getXResolution(double& value) const {
  return getFloat64(HV_TAG_IMAGE_X_RESOLUTION, value);
}

HVStatus HVMetadataAccessor::setYResolution(double value) {
  return setFloat64(HV_TAG_IMAGE_Y_RESOLUTION, value);
}

HVStatus HVConstMetadataAccessor::getYResolution(double& value) const {
  return getFloat64(HV_TAG_IMAGE_Y_RESOLUTION, value);
}

HVStatus HVMetadataAccessor::setXRotation(double value) {
  return setFloat64(HV_TAG_IMAGE_X_ROTATION, value);
}

HVStatus HVConstMetadataAccessor::getXRotation(double& value) const {
  return getFloat64(HV_TAG_IMAGE_X_ROTATION, value);
}

HVStatus HVMetadataAccessor::setYRotation(double value) {
  return setFloat64(HV_TAG_IMAGE_Y_ROTATION, value);
}

HVStatus HVConstMetadataAccessor::getYRotation(double& value) const {
  return getFloat64(HV_TAG_IMAGE_Y_ROTATION, value);
}

HVStatus HVConstMetadataAccessor::getBitsPerSample(uint16_t& value) const {
  return getUint16(HV_TAG_IMAGE_BITS_PER_SAMPLE, value);
}

HVStatus HVConstMetadataAccessor::getHorizontalUnits(uint16_t& value) const {
  return getUint16(HV_TAG_IMAGE_HORIZONTAL_UNITS, value);
}

HVStatus HVConstMetadataAccessor::getHorizontalDatum(uint16_t& value) const {
  return getUint16(HV_TAG_GEO_HORIZONTAL_DATUM, value);
}

HVStatus HVConstMetadataAccessor::getProjectedCSType(uint16_t& value) const {
  return getUint16(HV_TAG_GEO_PROJECTED_CS_TYPE, value);
}

// The colour space is translated before anything is written, so one without a code leaves an
// existing record as it stands. HV_COLORSPACE_CMYK, for example, is stored as 2.
HVStatus HVMetadataAccessor::setColorScheme(HVColorSpace colorSpace) {
  uint32_t stored = 0;
  if (!toStored(kColorSchemeCodes, colorSpace, stored)) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  return setUint32(HV_TAG_IMAGE_COLOR_SCHEME, stored);
}

HVStatus HVConstMetadataAccessor::getColorScheme(HVColorSpace& colorSpace) const {
  colorSpace = HV_COLORSPACE_UNKNOWN;
  uint32_t stored = 0;
  HV_RETURN_IF_ERROR(getUint32(HV_TAG_IMAGE_COLOR_SCHEME, stored));
  uint32_t value = 0;
  // A code outside the table is reported and not cast, which keeps colorSpace at
  // HV_COLORSPACE_UNKNOWN instead of a number that is no enum value.
  if (!fromStored(kColorSchemeCodes, stored, value)) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  colorSpace = static_cast<HVColorSpace>(value);
  return HV_STATUS_SUCCESS;
}

HVStatus HVMetadataAccessor::setDataType(HVDataType dataType) {
  uint32_t stored = 0;
  if (!toStored(kDataTypeCodes, dataType, stored)) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  return setUint32(HV_TAG_IMAGE_DATA_TYPE, stored);
}

HVStatus HVConstMetadataAccessor::getDataType(HVDataType& dataType) const {
  dataType = HV_DATATYPE_NONE;
  uint32_t stored = 0;
  HV_RETURN_IF_ERROR(getUint32(HV_TAG_IMAGE_DATA_TYPE, stored));
  uint32_t value = 0;
  // A record that exists but holds an unlisted code, such as 5, fails here with dataType still
  // HV_DATATYPE_NONE.
  if (!fromStored(kDataTypeCodes, stored, value)) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  dataType = static_cast<HVDataType>(value);
  return HV_STATUS_SUCCESS;
}

HVStatus HVConstMetadataAccessor::getDynamicRange(double& minimum, double& maximum) const {
  minimum = 0.0;
  maximum = 0.0;
  double window = 0.0;
  HV_RETURN_IF_ERROR(getFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, window));
  double level = 0.0;
  const HVStatus levelStatus = getFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL, level);
  // A missing or unreadable level is not fatal: the range is centred on 0 and the status is
  // returned after it has been computed. Callers that accept this must look at minimum and maximum
  // even when the status is an error.
  if (levelStatus != HV_STATUS_SUCCESS) level = 0.0;
  // The range covers window whole steps, both ends included, which is why maximum adds window - 1.
  // Window 256 and level 127.5 give (255 - 256 + 1) / 2 = 0 and 0 + 256 - 1 = 255. With the level
  // missing the same window gives -127.5 to 127.5.
  minimum = (2.0 * level - window + 1.0) / 2.0;
  maximum = minimum + window - 1.0;
  return levelStatus;
}

// Packs the bands' raw bytes into one buffer and stores them as a vector. Three uint16 bands fill
// 6 bytes and are stored with a count of 3.
HVStatus HVMetadataAccessor::setPixelRecord(const char* key, const HVPixel& pixel) {
  const HVMetadataDataType type = recordTypeOf(pixel.getDataType());
  if (type == HV_METADATA_TYPE_NONE) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  const uint16_t bands = pixel.getNumBands();
  // Every band has the pixel's one data type, so the bands' values laid end
  // to end are the vector's values.
  std::vector<uint8_t> values;
  try {
    // Reserving the whole size at once avoids regrowing the buffer while the bands are added. This
    // and the inserts are the allocations that the catch below turns into a status.
    values.reserve(pixel.getTotalBytes());
    for (uint16_t b = 0; b < bands; ++b) {
      const HVSample* sample = pixel.getSample(b);
      const uint8_t* v = sample->getValuePtr();
      values.insert(values.end(), v, v + sample->getByteSize());
    }
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  // The count is in values, not bytes; the record type tells how wide each one is.
  return replaceVectorRecordByKey(key, type, values.data(), bands);
}

// Goes to the database directly and not through findTypedByKey, because the record type wanted
// depends on the pixel and is checked further down by its size.
HVStatus HVConstMetadataAccessor::getPixelRecord(const char* key, HVPixel& pixel) const {
  if (database_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(database_->get(key, record));
  uint32_t count = 0;
  const void* data = record->getVectorData(count);
  if (data == nullptr) return HV_STATUS_METADATA_BAD_FORMAT;
  const uint16_t bands = pixel.getNumBands();
  // Tested before any byte is copied, so the pixel is either filled in all its bands or not
  // touched. A record with more values than bands fills the bands from its first values.
  if (count < bands) return HV_STATUS_SUCCESS;
  const uint32_t sampleBytes = dataTypeByteSize(pixel.getDataType());
  if (sampleBytes == 0) return HV_STATUS_SUCCESS;  // bands of mixed types: left alone
  // Value i is taken in the pixel's sample size; a record whose values have
  // another size (or are texts) would be misread, so it is refused.
  if (!isNumeric(record->getDataType()) ||
      metadataDataTypeSize(record->getDataType()) != sampleBytes) {
    return HV_STATUS_METADATA_BAD_FORMAT;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint16_t b = 0; b < bands; ++b) {
    // The values lie end to end, so band b starts at b * sampleBytes: for uint16 samples, band 2
    // is read from byte 4. The count test above keeps the last band inside the record.
    std::memcpy(pixel.getSampleValuePtr(b), bytes + static_cast<size_t>(b) * sampleBytes,
                sampleBytes);
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVMetadataAccessor::setBackgroundPixel(const HVPixel& pixel) {
  // The key depends on the sample type, and getBackgroundPixel has to look under the same two keys
  // to find what is written here.
  const char* key = metadataTagName(pixel.getDataType() == HV_DATATYPE_UINT8
                                        ? HV_TAG_IMAGE_NO_DATA_VALUE
                                        : HV_TAG_IMAGE_DEFAULT_DATA_VALUE);
  return setPixelRecord(key, pixel);
}

HVStatus HVConstMetadataAccessor::getBackgroundPixel(HVPixel& pixel) const {
  // Checked here as well as in getPixelRecord, because the contains call below comes first.
  if (database_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  const char* key = metadataTagName(HV_TAG_IMAGE_DEFAULT_DATA_VALUE);
  // The default-value key takes precedence for every sample type. Only uint8 pixels go on to the
  // no-data key, the one setBackgroundPixel uses for them; other types keep the first key, and
  // getPixelRecord then reports that it is absent.
  if (!database_->contains(key) && pixel.getDataType() == HV_DATATYPE_UINT8) {
    key = metadataTagName(HV_TAG_IMAGE_NO_DATA_VALUE);
  }
  return getPixelRecord(key, pixel);
}

HVStatus HVMetadataAccessor::setNoDataPixel(const HVPixel& pixel) {
  return setPixelRecord(metadataTagName(HV_TAG_IMAGE_TRANSPARENT_DATA_VALUE), pixel);
}

HVStatus HVConstMetadataAccessor::getNoDataPixel(HVPixel& pixel) const {
  return getPixelRecord(metadataTagName(HV_TAG_IMAGE_TRANSPARENT_DATA_VALUE), pixel);
}

HVStatus HVMetadataAccessor::setColorMap(const HVPixelLookupTable& colorMap) {
  if (colorMap.getDataType() != HV_DATATYPE_UINT8 || colorMap.getNumBands() != 3) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  const uint32_t entries = colorMap.getEntryCount();
  // The product is formed in 64 bits. In 32 bits, 1431655766 entries would give 2 instead of
  // 4294967298, and the size test below would let a far too small table pass.
  const uint64_t bytes = 3ull * entries;
  const void* table = colorMap.getTable();
  // A null table is accepted only together with zero entries, where there is nothing to read.
  if (table == nullptr && entries != 0) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  if (table != nullptr && colorMap.getTableBytes() < bytes) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  // Band first, then entry: with 256 entries the table takes 768 bytes, and band 1 starts at byte
  // 256.
  const uint32_t dims[2] = {3, entries};
  try {
    return replaceRecord(HVMetadataRecord(HV_TAG_IMAGE_INPUT_LUT, HV_METADATA_TYPE_UINT8,
                                          table, 2, dims));
  } catch (const HVUtilException& e) {
    return e.status;
  }
}

// ---- Areas of interest ----

HVStatus HVMetadataAccessor::writeAOI(uint16_t index, const double* x, const double* y,
                                      uint32_t vertexCount, double magnification,
                                      int32_t method, double weight, const char* name,
                                      const char* comment, const char* url) {
  // Refused before the first write, so bad vertex input leaves the area as it was.
  if (vertexCount == 0 || x == nullptr || y == nullptr) return HV_STATUS_FAILURE;
  HV_RETURN_IF_ERROR(setFloat64ArrayByKey(AOIKey(index, kAOISuffixX).text, x, vertexCount));
  HV_RETURN_IF_ERROR(setFloat64ArrayByKey(AOIKey(index, kAOISuffixY).text, y, vertexCount));

  // Large enough for any int32_t: "unknown -2147483648" takes 19 characters and the terminator. It
  // is declared outside the switch because methodText may point into it until the METHOD record is
  // written.
  char unknownMethod[32];
  const char* methodText = nullptr;
  switch (method) {
    case HV_AOI_METHOD_WEIGHT:
      methodText = kMethodWeight;
      break;
    case HV_AOI_METHOD_SHIFT_INNER:
      methodText = kMethodShiftInner;
      break;
    case HV_AOI_METHOD_SHIFT_OUTER:
      methodText = kMethodShiftOuter;
      break;
    default:
      std::snprintf(unknownMethod, sizeof(unknownMethod), "unknown %d", static_cast<int>(method));
      methodText = unknownMethod;
      break;
  }
  HV_RETURN_IF_ERROR(setStringByKey(AOIKey(index, kAOISuffixMethod).text, methodText));
  HV_RETURN_IF_ERROR(
      setFloat64ByKey(AOIKey(index, kAOISuffixMagnification).text, magnification));
  // With another method no WEIGHT record is written, and one left from an earlier write stays.
  // This does not show on reading, because readAOI looks at WEIGHT only when the method text is
  // "weight".
  if (method == HV_AOI_METHOD_WEIGHT) {
    HV_RETURN_IF_ERROR(setFloat64ByKey(AOIKey(index, kAOISuffixWeight).text, weight));
  }

  const struct {
    const char* suffix;
    const char* text;
  } texts[] = {{kAOISuffixName, name}, {kAOISuffixComment, comment}, {kAOISuffixUrl, url}};
  // The database is known to be non-null by now, since the setters above would have returned an
  // error otherwise; the direct removal in this loop depends on that.
  for (const auto& t : texts) {
    if (t.text == nullptr) continue;
    const AOIKey key(index, t.suffix);
    if (t.text[0] == '\0') {
      (void)database_->remove(key.text);  // absence is no error
      continue;
    }
    HV_RETURN_IF_ERROR(setStringByKey(key.text, t.text));
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVMetadataAccessor::writeRectAOI(uint16_t index, const HVScene& scene, int32_t method,
                                          double weight, const char* name,
                                          const char* comment, const char* url) {
  const double x0 = scene.getX();
  const double y0 = scene.getY();
  const double x1 = scene.getRight();
  const double y1 = scene.getBottom();
  // The vertices run row by row, not around the outline. A scene at (10, 20) of 30 by 40 gives x =
  // 10, 40, 10, 40 and y = 20, 20, 60, 60. readRectAOI recognises a rectangle by exactly this
  // order, so the two must change together.
  const double x[4] = {x0, x1, x0, x1};
  const double y[4] = {y0, y0, y1, y1};
  return writeAOI(index, x, y, 4, scene.getMagnification(), method, weight, name, comment,
                  url);
}

// Looks for the bare presence of any key of the index, whatever its type or content, and so also
// finds areas that readAOI rejects. The database is used without a null test, which the caller
// must have made.
bool HVConstMetadataAccessor::anyAOIKeyPresent(uint16_t index) const {
  for (const char* suffix : kAOISuffixes) {
    if (database_->contains(AOIKey(index, suffix).text)) return true;
  }
  return false;
}

HVStatus HVMetadataAccessor::addAOI(uint16_t& index, const HVScene& scene, int32_t method,
                                    double weight, const char* name, const char* comment,
                                    const char* url) {
  // Index 0 is also a valid result, so only the status tells whether an area was added.
  index = 0;
  if (database_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  // The counter is wider than the index on purpose: a uint16_t would wrap from 65535 to 0 and
  // never reach the limit of 65536.
  for (uint32_t n = 0; n < kAOIIndexCount; ++n) {
    const auto i = static_cast<uint16_t>(n);
    HVScene present;
    int32_t presentMethod = 0;
    double presentWeight = 0.0;
    const HVStatus s = readRectAOI(i, present, presentMethod, presentWeight);
    // A readable area, rectangular or not, keeps its index.
    if (s == HV_STATUS_SUCCESS || s == HV_STATUS_IMAGE_AOI_NOT_RECTANGULAR) continue;
    // Part of an area, which the walks over the areas stop at: writing here
    // would mix with it, and writing further on would not be seen.
    if (anyAOIKeyPresent(i)) return HV_STATUS_METADATA_BAD_FORMAT;
    // Reached only when the area cannot be read and none of its keys exists, so nothing is
    // overwritten. As the search starts at 0 and skips only readable areas, the numbering stays
    // without gaps.
    HV_RETURN_IF_ERROR(writeRectAOI(i, scene, method, weight, name, comment, url));
    index = i;
    return HV_STATUS_SUCCESS;
  }
  return HV_STATUS_FAILURE;  // every index is taken
}

HVStatus HVConstMetadataAccessor::readAOI(uint16_t index, const double*& x, const double*& y,
                                          uint32_t& vertexCount, double& magnification,
                                          int32_t& method, double& weight, const char** name,
                                          const char** comment, const char** url) const {
  // All outputs get their defaults first, and the results are gathered in locals until every
  // required record has been read. A failure halfway therefore leaves null lists and zero counts,
  // not a partly filled area.
  x = nullptr;
  y = nullptr;
  vertexCount = 0;
  magnification = 0.0;
  method = HV_AOI_METHOD_UNKNOWN;
  weight = 0.0;
  if (name != nullptr) *name = nullptr;
  if (comment != nullptr) *comment = nullptr;
  if (url != nullptr) *url = nullptr;

  const double* xs = nullptr;
  const double* ys = nullptr;
  uint32_t xCount = 0;
  uint32_t yCount = 0;
  HV_RETURN_IF_ERROR(getFloat64ArrayByKey(AOIKey(index, kAOISuffixX).text, xs, xCount));
  HV_RETURN_IF_ERROR(getFloat64ArrayByKey(AOIKey(index, kAOISuffixY).text, ys, yCount));
  // Callers use one count for both lists, so unequal lengths would let them read past the shorter
  // one.
  if (xCount != yCount) return HV_STATUS_METADATA_BAD_FORMAT;

  const char* methodText = nullptr;
  HV_RETURN_IF_ERROR(getStringByKey(AOIKey(index, kAOISuffixMethod).text, methodText));
  const int32_t methodCode = methodFromText(methodText);
  double mag = 0.0;
  HV_RETURN_IF_ERROR(getFloat64ByKey(AOIKey(index, kAOISuffixMagnification).text, mag));
  double w = 0.0;
  // The weight record is required only for this method. If it is missing or of the wrong type
  // then, the whole area counts as unreadable, and walks over the areas end there.
  if (methodCode == HV_AOI_METHOD_WEIGHT) {
    HV_RETURN_IF_ERROR(getFloat64ByKey(AOIKey(index, kAOISuffixWeight).text, w));
  }

  // From here on nothing can fail the call: the optional texts below are read with their status
  // dropped.
  x = xs;
  y = ys;
  vertexCount = yCount;
  magnification = mag;
  method = methodCode;
  weight = w;
  // The optional texts: absent (or not a text scalar) reads as none.
  if (name != nullptr) (void)getStringByKey(AOIKey(index, kAOISuffixName).text, *name);
  if (comment != nullptr) (void)getStringByKey(AOIKey(index, kAOISuffixComment).text, *comment);
  if (url != nullptr) (void)getStringByKey(AOIKey(index, kAOISuffixUrl).text, *url);
  return HV_STATUS_SUCCESS;
}

HVStatus HVConstMetadataAccessor::readRectAOI(uint16_t index, HVScene& scene, int32_t& method,
                                              double& weight, const char** name,
                                              const char** comment, const char** url) const {
  // Reset first, so that an unreadable area leaves a default scene. The other outputs are reset by
  // readAOI.
  scene = HVScene();
  const double* x = nullptr;
  const double* y = nullptr;
  uint32_t count = 0;
  double magnification = 0.0;
  HV_RETURN_IF_ERROR(
      readAOI(index, x, y, count, magnification, method, weight, name, comment, url));
  // Matches the vertex order of writeRectAOI: x = 10, 40, 10, 40 and y = 20, 20, 60, 60 give (10,
  // 20, 30, 40). The same corners listed around the outline do not match and end up as a bounding
  // box with the not-rectangular status.
  if (count == 4 && x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3]) {
    scene = HVScene(x[0], y[0], x[1] - x[0], y[2] - y[0], magnification);
    return HV_STATUS_SUCCESS;
  }
  // Handled apart because the bounding box below starts from vertex 0, which an empty list does
  // not have.
  if (count == 0) {
    scene = HVScene(0.0, 0.0, 0.0, 0.0, magnification);
    return HV_STATUS_IMAGE_AOI_NOT_RECTANGULAR;
  }
  // Starting from the first vertex and not from 0 keeps the box tight. Vertices (5, 5), (25, 5)
  // and (15, 30) give the scene (5, 5, 20, 25).
  double minX = x[0], maxX = x[0], minY = y[0], maxY = y[0];
  for (uint32_t i = 1; i < count; ++i) {
    minX = std::min(minX, x[i]);
    maxX = std::max(maxX, x[i]);
    minY = std::min(minY, y[i]);
    maxY = std::max(maxY, y[i]);
  }
  scene = HVScene(minX, minY, maxX - minX, maxY - minY, magnification);
  return HV_STATUS_IMAGE_AOI_NOT_RECTANGULAR;
}

HVStatus HVMetadataAccessor::cropAOIs(const HVScene& crop) {
  const double cropMagnification = crop.getMagnification();
  // Excludes zero, negative, infinite and NaN values, since the crop's magnification becomes a
  // divisor below.
  const bool cropScales = std::isfinite(cropMagnification) && cropMagnification > 0.0;
  std::vector<double> newX;
  std::vector<double> newY;
  // Each area is rewritten under its own index and with the same number of vertices, so the walk
  // is not disturbed by its own writes.
  for (uint32_t n = 0; n < kAOIIndexCount; ++n) {
    const auto i = static_cast<uint16_t>(n);
    const double* x = nullptr;
    const double* y = nullptr;
    uint32_t count = 0;
    double magnification = 0.0;
    int32_t method = 0;
    double weight = 0.0;
    // The first index that cannot be read is the normal end of the walk, hence success. Areas
    // beyond a gap are not reached.
    if (readAOI(i, x, y, count, magnification, method, weight) != HV_STATUS_SUCCESS) {
      return HV_STATUS_SUCCESS;
    }
    // The area's vertices are given at its own magnification, which need not
    // be the crop's: the crop is taken to the area's pixels by the ratio of
    // the two. The cropped image is the crop's pixels as an image of their
    // own, in which the area stands at that same ratio. An area or crop
    // without a usable magnification is taken as it is stored.
    const bool scales = cropScales && std::isfinite(magnification) && magnification > 0.0;
    // A crop at 20 and an area at 40 give a scale of 2: a crop from x = 100 to 300 becomes 200 to
    // 600 in the area's pixels, and the area's new magnification is 2.
    const double scale = scales ? magnification / cropMagnification : 1.0;
    const double cx = crop.getX() * scale;
    const double cy = crop.getY() * scale;
    const double right = crop.getRight() * scale;
    const double bottom = crop.getBottom() * scale;
    // The lists are copied before the write, which replaces the records they
    // point into.
    try {
      // Only the size matters here, as every element is set below. The vectors are declared
      // outside the loop so that their memory is reused from area to area.
      newX.resize(count);
      newY.resize(count);
    } catch (const std::bad_alloc&) {
      return HV_STATUS_NO_MEMORY;
    }
    bool changed = false;
    for (uint32_t v = 0; v < count; ++v) {
      // Clamps to the crop and then shifts to its origin. With cx = 200 and right = 600, x = 150
      // gives 0, x = 450 gives 250 and x = 700 gives 400. A vertex outside is moved to the edge
      // and not dropped, so the count stays, and an area wholly outside collapses onto the border.
      newX[v] = x[v] < cx ? 0.0 : std::min(x[v], right) - cx;
      newY[v] = y[v] < cy ? 0.0 : std::min(y[v], bottom) - cy;
      changed = changed || newX[v] != x[v] || newY[v] != y[v];
    }
    // Only vertices and magnification change: the method text stays as it
    // stands (also one this system does not know), and so does the weight.
    if (changed) {
      // Both lists are written when either has changed. From the first write on, x must no longer
      // be read, as its record has been replaced; the new values come from the copies.
      HV_RETURN_IF_ERROR(setFloat64ArrayByKey(AOIKey(i, kAOISuffixX).text, newX.data(), count));
      HV_RETURN_IF_ERROR(setFloat64ArrayByKey(AOIKey(i, kAOISuffixY).text, newY.data(), count));
    }
    // The two are equal when the crop's magnification is 1, and the record is then left alone.
    // Without usable magnifications scale is only the neutral 1.0 and must not be stored, hence
    // the test of scales.
    if (scales && scale != magnification) {
      HV_RETURN_IF_ERROR(setFloat64ByKey(AOIKey(i, kAOISuffixMagnification).text, scale));
    }
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
