#include "image/metadata_block.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "support/byte_io.h"
#include "support/exception.h"
#include "support/stream.h"

namespace Halvern {

namespace {

constexpr HVStatus kBlockError = HV_STATUS_METADATA_OLD_INTERNAL_ERROR;

constexpr uint8_t kStartMarker[2] = {0xFF, 0xD1};
constexpr uint8_t kEndMarker[2] = {0xFF, 0xD2};
constexpr uint8_t kEndWithoutMarkers[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint16_t kReserved = 0;

constexpr const char* kStartKey = "IMAGE::SOM";
constexpr const char* kEndKey = "IMAGE::EOM";
// The value of the start and end records.
constexpr uint16_t kBoundaryValue = 1;

// Bytes moved per stream call for runs of numeric values.
constexpr uint32_t kChunkBytes = 4096;

// File type code <-> record data type.
struct TypePair {
  uint32_t fileCode;
  HVMetadataDataType recordType;
};
constexpr TypePair kTypePairs[] = {
    {HV_METADATA_FILE_UINT8, HV_METADATA_TYPE_UINT8},
    {HV_METADATA_FILE_UINT16, HV_METADATA_TYPE_UINT16},
    {HV_METADATA_FILE_UINT32, HV_METADATA_TYPE_UINT32},
    {HV_METADATA_FILE_STRING, HV_METADATA_TYPE_STRING},
    {HV_METADATA_FILE_FLOAT32, HV_METADATA_TYPE_FLOAT32},
    {HV_METADATA_FILE_FLOAT64, HV_METADATA_TYPE_FLOAT64},
    {HV_METADATA_FILE_SINT8, HV_METADATA_TYPE_SINT8},
    {HV_METADATA_FILE_SINT16, HV_METADATA_TYPE_SINT16},
    {HV_METADATA_FILE_SINT32, HV_METADATA_TYPE_SINT32},
};

bool recordTypeOf(uint32_t fileCode, HVMetadataDataType& type) {
  for (const TypePair& p : kTypePairs) {
    if (p.fileCode == fileCode) {
      type = p.recordType;
      return true;
    }
  }
  return false;
}

bool fileCodeOf(HVMetadataDataType type, uint32_t& fileCode) {
  for (const TypePair& p : kTypePairs) {
    if (p.recordType == type) {
      fileCode = p.fileCode;
      return true;
    }
  }
  return false;
}

// Turns `count` values of `width` bytes between machine order and big-endian;
// the same byte reversal serves both directions.
void swapToBigEndian(uint8_t* bytes, uint64_t count, uint32_t width) {
  if (width == 1 || std::endian::native == std::endian::big) return;
  for (uint64_t i = 0; i < count; ++i) std::reverse(bytes + i * width, bytes + (i + 1) * width);
}

// ---- writing ---------------------------------------------------------------

// Whether the record has a form in the block; its file code and value count
// when it has.
bool blockForm(const HVMetadataRecord& record, uint32_t& fileCode, uint32_t& valueCount) {
  const char* key = record.getKey();
  const size_t keyLength = std::strlen(key);
  if (keyLength == 0 || keyLength > HV_METADATA_BLOCK_MAX_KEY_LENGTH) return false;
  if (std::strcmp(key, kStartKey) == 0 || std::strcmp(key, kEndKey) == 0) return false;
  if (record.getNumDims() > HV_METADATA_BLOCK_MAX_DIMS) return false;
  if (!fileCodeOf(record.getDataType(), fileCode)) return false;
  const uint64_t count = record.getValueCount();
  if (count > UINT32_MAX) return false;
  if (record.getDataType() == HV_METADATA_TYPE_STRING &&
      count > HV_METADATA_BLOCK_MAX_TEXT_VALUES) {
    return false;
  }
  valueCount = static_cast<uint32_t>(count);
  return true;
}

HVStatus writeHead(HVStream& out, const char* key, uint32_t fileCode, uint32_t valueCount,
                   uint32_t numDims, const uint32_t* dims) {
  const uint32_t keyLength = static_cast<uint32_t>(std::strlen(key));
  HV_RETURN_IF_ERROR(writeU32(out, keyLength + 12 + 4 * numDims, kBlockError));
  HV_RETURN_IF_ERROR(writeExact(out, key, keyLength + 1, kBlockError));
  HV_RETURN_IF_ERROR(writeU32(out, fileCode, kBlockError));
  HV_RETURN_IF_ERROR(writeU32(out, valueCount, kBlockError));
  HV_RETURN_IF_ERROR(writeU32(out, numDims, kBlockError));
  for (uint32_t i = 0; i < numDims; ++i) HV_RETURN_IF_ERROR(writeU32(out, dims[i], kBlockError));
  return HV_STATUS_SUCCESS;
}

// The start or end record: a uint16 scalar holding 1.
HVStatus writeBoundary(HVStream& out, const char* key) {
  const uint32_t dims[1] = {1};
  HV_RETURN_IF_ERROR(writeHead(out, key, HV_METADATA_FILE_UINT16, 1, 1, dims));
  return writeU16(out, kBoundaryValue, kBlockError);
}

HVStatus writeRecord(HVStream& out, const HVMetadataRecord& record, uint32_t fileCode,
                     uint32_t valueCount) {
  uint32_t numDims = 0;
  const uint32_t* dims = nullptr;
  const void* values = record.getArrayData(numDims, dims);
  HV_RETURN_IF_ERROR(writeHead(out, record.getKey(), fileCode, valueCount, numDims, dims));
  if (valueCount == 0) return HV_STATUS_SUCCESS;

  if (record.getDataType() == HV_METADATA_TYPE_STRING) {
    const auto* strings = static_cast<const char* const*>(values);
    for (uint32_t i = 0; i < valueCount; ++i) {
      const char* text = strings != nullptr && strings[i] != nullptr ? strings[i] : "";
      const size_t length = std::strlen(text) + 1;
      if (length > UINT32_MAX) return kBlockError;
      HV_RETURN_IF_ERROR(writeExact(out, text, static_cast<uint32_t>(length), kBlockError));
    }
    return HV_STATUS_SUCCESS;
  }

  const uint32_t width = metadataDataTypeSize(record.getDataType());
  const auto* bytes = static_cast<const uint8_t*>(values);
  if (bytes == nullptr) return kBlockError;
  uint8_t chunk[kChunkBytes];
  const uint32_t perChunk = kChunkBytes / width;
  for (uint64_t done = 0; done < valueCount;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(perChunk, valueCount - done));
    std::memcpy(chunk, bytes + done * width, static_cast<size_t>(n) * width);
    swapToBigEndian(chunk, n, width);
    HV_RETURN_IF_ERROR(writeExact(out, chunk, n * width, kBlockError));
    done += n;
  }
  return HV_STATUS_SUCCESS;
}

// ---- reading ---------------------------------------------------------------

// One NUL-terminated text, byte by byte, into `text` (without its NUL).
// Longer than `maxLength`: the block error.
HVStatus readText(HVStream& in, std::string& text, uint64_t maxLength) {
  text.clear();
  for (;;) {
    char c = 0;
    HV_RETURN_IF_ERROR(readExact(in, &c, 1, kBlockError));
    if (c == '\0') return HV_STATUS_SUCCESS;
    if (text.size() >= maxLength) return kBlockError;
    text.push_back(c);
  }
}

// `count` numeric values of `width` bytes, of which the first `keep` are
// kept in `values` (machine order) and the rest dropped. The buffer grows
// only with bytes that have arrived.
HVStatus readNumeric(HVStream& in, uint32_t width, uint64_t count, uint64_t keep,
                     std::vector<uint8_t>& values) {
  values.clear();
  const uint64_t keepBytes = keep * width;  // keep <= 2^32, width <= 8
  const uint64_t totalBytes = count * width;
  uint8_t scratch[kChunkBytes];
  for (uint64_t done = 0; done < totalBytes;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunkBytes, totalBytes - done));
    HV_RETURN_IF_ERROR(readExact(in, scratch, n, kBlockError));
    if (done < keepBytes) {
      const size_t kept = static_cast<size_t>(std::min<uint64_t>(n, keepBytes - done));
      values.insert(values.end(), scratch, scratch + kept);
    }
    done += n;
  }
  // Whole values were read; the chunks may have cut through one, the buffer
  // does not.
  swapToBigEndian(values.data(), keep, width);
  return HV_STATUS_SUCCESS;
}

// Reads one block into the database; may throw on allocation failure.
HVStatus readBlock(HVStream& in, HVMetadataDatabase& database);

}  // namespace

HVMetadataWriter::~HVMetadataWriter() = default;
HVMetadataReader::~HVMetadataReader() = default;

HVMetadataBinaryWriter::HVMetadataBinaryWriter(const HVMetadataDatabase* database,
                                               HVStream* stream, bool withMarkers)
    : HVMetadataWriter(database), stream_(stream), withMarkers_(withMarkers) {}

HVMetadataBinaryWriter::~HVMetadataBinaryWriter() = default;

HVStatus HVMetadataBinaryWriter::write() {
  if (stream_ == nullptr) return kBlockError;
  HVStream& out = *stream_;

  // The block is sorted by key; the caller's database keeps its order.
  std::vector<const HVMetadataRecord*> sorted;
  if (database_ != nullptr) {
    try {
      sorted.reserve(database_->count());
    } catch (const std::bad_alloc&) {
      return HV_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < database_->count(); ++i) {
      const HVMetadataRecord* record = nullptr;
      if (database_->getByIndex(i, record) == HV_STATUS_SUCCESS && record != nullptr) {
        sorted.push_back(record);
      }
    }
  }
  std::sort(sorted.begin(), sorted.end(), [](const HVMetadataRecord* a, const HVMetadataRecord* b) {
    return std::strcmp(a->getKey(), b->getKey()) < 0;
  });

  if (withMarkers_) HV_RETURN_IF_ERROR(writeExact(out, kStartMarker, 2, HV_STATUS_FAILURE));
  HV_RETURN_IF_ERROR(writeU16(out, HV_METADATA_BLOCK_VERSION, kBlockError));
  HV_RETURN_IF_ERROR(writeU16(out, kReserved, kBlockError));
  HV_RETURN_IF_ERROR(writeBoundary(out, kStartKey));
  for (const HVMetadataRecord* record : sorted) {
    uint32_t fileCode = 0;
    uint32_t valueCount = 0;
    if (!blockForm(*record, fileCode, valueCount)) continue;
    HV_RETURN_IF_ERROR(writeRecord(out, *record, fileCode, valueCount));
  }
  HV_RETURN_IF_ERROR(writeBoundary(out, kEndKey));
  if (withMarkers_) return writeExact(out, kEndMarker, 2, HV_STATUS_FAILURE);
  return writeExact(out, kEndWithoutMarkers, 4, kBlockError);
}

HVMetadataBinaryReader::HVMetadataBinaryReader(HVMetadataDatabase* database, HVStream* stream)
    : HVMetadataReader(database), stream_(stream) {}

HVMetadataBinaryReader::~HVMetadataBinaryReader() = default;

HVStatus HVMetadataBinaryReader::read() {
  if (stream_ == nullptr || database_ == nullptr) return kBlockError;
  try {
    return readBlock(*stream_, *database_);
  } catch (const HVUtilException&) {
    return kBlockError;
  } catch (const std::bad_alloc&) {
    return kBlockError;
  }
}

namespace {

HVStatus readBlock(HVStream& in, HVMetadataDatabase& database) {
  uint16_t version = 0;
  uint16_t reserved = 0;
  HV_RETURN_IF_ERROR(readU16(in, version, kBlockError));
  HV_RETURN_IF_ERROR(readU16(in, reserved, kBlockError));
  if (static_cast<int16_t>(version) > static_cast<int16_t>(HV_METADATA_BLOCK_VERSION)) {
    return kBlockError;
  }

  // Reused from record to record.
  std::string key;
  std::vector<uint8_t> numbers;
  std::string text;
  std::vector<std::string> strings;
  std::vector<const char*> stringPointers;

  for (;;) {
    uint32_t length = 0;  // not trusted: every field carries its own size
    HV_RETURN_IF_ERROR(readU32(in, length, kBlockError));
    HV_RETURN_IF_ERROR(readText(in, key, HV_METADATA_BLOCK_MAX_KEY_LENGTH));
    if (key.empty()) return HV_STATUS_SUCCESS;

    uint32_t fileCode = 0;
    uint32_t count = 0;
    uint32_t numDims = 0;
    HV_RETURN_IF_ERROR(readU32(in, fileCode, kBlockError));
    HV_RETURN_IF_ERROR(readU32(in, count, kBlockError));
    HV_RETURN_IF_ERROR(readU32(in, numDims, kBlockError));
    if (numDims > HV_METADATA_BLOCK_MAX_DIMS) return kBlockError;
    uint32_t dims[HV_METADATA_BLOCK_MAX_DIMS] = {};
    // The values the record holds: the product of its dimensions, which the
    // count must cover. Once past 32 bits it stops growing (it cannot be
    // covered then, unless a later dimension is 0), so it never overflows.
    uint64_t product = 1;
    bool zero = false;
    for (uint32_t i = 0; i < numDims; ++i) {
      HV_RETURN_IF_ERROR(readU32(in, dims[i], kBlockError));
      if (dims[i] == 0) zero = true;
      if (product <= UINT32_MAX) product *= dims[i];
    }
    if (zero) product = 0;
    HVMetadataDataType type = HV_METADATA_TYPE_NONE;
    if (!recordTypeOf(fileCode, type)) return kBlockError;
    if (product > count) return kBlockError;

    const void* values = nullptr;
    if (type == HV_METADATA_TYPE_STRING) {
      if (product > HV_METADATA_BLOCK_MAX_TEXT_VALUES) return kBlockError;
      strings.clear();
      for (uint64_t i = 0; i < count; ++i) {
        HV_RETURN_IF_ERROR(readText(in, text, UINT32_MAX));
        if (i < product) strings.push_back(text);
      }
      stringPointers.clear();
      for (const std::string& s : strings) stringPointers.push_back(s.c_str());
      values = stringPointers.data();
    } else {
      HV_RETURN_IF_ERROR(readNumeric(in, metadataDataTypeSize(type), count, product, numbers));
      values = numbers.data();
    }

    if (key == kStartKey) continue;
    if (key == kEndKey) return HV_STATUS_SUCCESS;

    HVMetadataRecord record(key.c_str(), type, values, numDims, numDims > 0 ? dims : nullptr);
    if (database.contains(record.getKey())) database.remove(record.getKey());
    HV_RETURN_IF_ERROR(database.add(std::move(record)));
  }
}

}  // namespace

}  // namespace Halvern
