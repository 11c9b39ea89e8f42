#include "image/metadata_block.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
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

HV_MUST_USE HVStatus writeHead(HVStream& out, const char* key, uint32_t fileCode, uint32_t valueCount,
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
HV_MUST_USE HVStatus writeBoundary(HVStream& out, const char* key) {
  const uint32_t dims[1] = {1};
  HV_RETURN_IF_ERROR(writeHead(out, key, HV_METADATA_FILE_UINT16, 1, 1, dims));
  return writeU16(out, kBoundaryValue, kBlockError);
}

HV_MUST_USE HVStatus writeRecord(HVStream& out, const HVMetadataRecord& record, uint32_t fileCode,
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

// The block's bytes, taken from the stream a window at a time, so that keys,
// texts and numbers cost one stream call per window instead of one per field
// or byte. Bytes read ahead are given back at the end: the stream is sought
// to the first byte not used. A stream that cannot tell its position is read
// field by field, without reading ahead.
class BlockInput {
 public:
  explicit BlockInput(HVStream& in) : in_(in), start_(in.tell()) {}

  // Exactly `count` bytes.
  HV_MUST_USE HVStatus read(void* out, uint32_t count) {
    auto* to = static_cast<uint8_t*>(out);
    while (count != 0) {
      if (pos_ == end_) {
        if (start_ < 0 || count >= kWindowBytes) return direct(to, count);
        HV_RETURN_IF_ERROR(fill());
      }
      const uint32_t n = std::min(count, end_ - pos_);
      std::memcpy(to, window_ + pos_, n);
      pos_ += n;
      to += n;
      count -= n;
    }
    return HV_STATUS_SUCCESS;
  }

  HV_MUST_USE HVStatus readU16(uint16_t& v) {
    uint8_t b[2];
    HV_RETURN_IF_ERROR(read(b, 2));
    v = static_cast<uint16_t>(loadBE(b, 2));
    return HV_STATUS_SUCCESS;
  }

  HV_MUST_USE HVStatus readU32(uint32_t& v) {
    uint8_t b[4];
    HV_RETURN_IF_ERROR(read(b, 4));
    v = static_cast<uint32_t>(loadBE(b, 4));
    return HV_STATUS_SUCCESS;
  }

  // One NUL-terminated text into `text` (without its NUL). Longer than
  // `maxLength`: the block error.
  HV_MUST_USE HVStatus readText(std::string& text, uint64_t maxLength) {
    text.clear();
    for (;;) {
      if (pos_ == end_) {
        if (start_ < 0) {
          char c = 0;
          HV_RETURN_IF_ERROR(direct(reinterpret_cast<uint8_t*>(&c), 1));
          if (c == '\0') return HV_STATUS_SUCCESS;
          if (text.size() >= maxLength) return kBlockError;
          text.push_back(c);
          continue;
        }
        HV_RETURN_IF_ERROR(fill());
      }
      const uint8_t* from = window_ + pos_;
      const size_t available = end_ - pos_;
      const auto* nul = static_cast<const uint8_t*>(std::memchr(from, 0, available));
      const size_t n = nul != nullptr ? static_cast<size_t>(nul - from) : available;
      if (n > maxLength - text.size()) return kBlockError;
      text.append(reinterpret_cast<const char*>(from), n);
      pos_ += static_cast<uint32_t>(n);
      if (nul != nullptr) {
        ++pos_;
        return HV_STATUS_SUCCESS;
      }
    }
  }

  // Seeks the stream back over the bytes read ahead and not used.
  HV_MUST_USE HVStatus giveBack() {
    if (pos_ == end_) return HV_STATUS_SUCCESS;
    const int64_t next = start_ + static_cast<int64_t>(consumed_ - (end_ - pos_));
    pos_ = end_ = 0;
    return in_.seek(next, HV_SEEK_BEGIN) == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : kBlockError;
  }

 private:
  static constexpr uint32_t kWindowBytes = 4096;

  // A new window from the stream; the one before is used up. Near the
  // stream's end it holds what is left.
  HV_MUST_USE HVStatus fill() {
    pos_ = 0;
    end_ = in_.read(window_, kWindowBytes);
    consumed_ += end_;
    return end_ != 0 ? HV_STATUS_SUCCESS : kBlockError;
  }

  // Straight from the stream, with the window used up.
  HV_MUST_USE HVStatus direct(uint8_t* out, uint32_t count) {
    HV_RETURN_IF_ERROR(readExact(in_, out, count, kBlockError));
    consumed_ += count;
    return HV_STATUS_SUCCESS;
  }

  HVStream& in_;
  const int64_t start_;     // the stream's position at the block; negative: unknown
  uint64_t consumed_ = 0;   // bytes taken from the stream since
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
  uint8_t window_[kWindowBytes];
};

// `count` numeric values of `width` bytes, of which the first `keep` are
// kept in `values` (machine order) and the rest dropped. The buffer grows
// only with bytes that have arrived.
HV_MUST_USE HVStatus readNumeric(BlockInput& in, uint32_t width, uint64_t count, uint64_t keep,
                     std::vector<uint8_t>& values) {
  values.clear();
  const uint64_t keepBytes = keep * width;  // keep <= 2^32, width <= 8
  const uint64_t totalBytes = count * width;
  uint8_t scratch[kChunkBytes];
  for (uint64_t done = 0; done < totalBytes;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunkBytes, totalBytes - done));
    HV_RETURN_IF_ERROR(in.read(scratch, n));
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

// Records read and not yet in the database. The database takes them in
// batches at least as large as itself, so that a key that comes again costs
// no more than any other (reading stays linear in the block's size), while
// records replaced within the block are dropped before they pile up.
class PendingRecords {
 public:
  explicit PendingRecords(HVMetadataDatabase& database) : database_(database) {}

  HV_MUST_USE HVStatus add(std::unique_ptr<HVMetadataRecord> record) {
    records_.push_back(std::move(record));
    if (records_.size() < std::max<size_t>(kMinBatch, database_.count())) {
      return HV_STATUS_SUCCESS;
    }
    return commit();
  }
  HV_MUST_USE HVStatus commit() { return database_.addOrReplace(records_); }

 private:
  static constexpr size_t kMinBatch = 4096;

  HVMetadataDatabase& database_;
  std::vector<std::unique_ptr<HVMetadataRecord>> records_;
};

// Reads one block's records; may throw on allocation failure.
HV_MUST_USE HVStatus readRecords(BlockInput& in, PendingRecords& records);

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
  BlockInput in(*stream_);
  PendingRecords records(*database_);
  HVStatus status = kBlockError;
  try {
    status = readRecords(in, records);
  } catch (const HVUtilException&) {
    status = kBlockError;  // values that cannot be held
  } catch (const std::bad_alloc&) {
    status = kBlockError;
  }
  // The records read before a failure are kept too.
  const HVStatus committed = records.commit();
  if (status != HV_STATUS_SUCCESS) return status;
  if (committed != HV_STATUS_SUCCESS) return kBlockError;
  return in.giveBack();
}

namespace {

HV_MUST_USE HVStatus readRecords(BlockInput& in, PendingRecords& records) {
  uint16_t version = 0;
  uint16_t reserved = 0;
  HV_RETURN_IF_ERROR(in.readU16(version));
  HV_RETURN_IF_ERROR(in.readU16(reserved));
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
    HV_RETURN_IF_ERROR(in.readU32(length));
    HV_RETURN_IF_ERROR(in.readText(key, HV_METADATA_BLOCK_MAX_KEY_LENGTH));
    if (key.empty()) return HV_STATUS_SUCCESS;

    uint32_t fileCode = 0;
    uint32_t count = 0;
    uint32_t numDims = 0;
    HV_RETURN_IF_ERROR(in.readU32(fileCode));
    HV_RETURN_IF_ERROR(in.readU32(count));
    HV_RETURN_IF_ERROR(in.readU32(numDims));
    if (numDims > HV_METADATA_BLOCK_MAX_DIMS) return kBlockError;
    uint32_t dims[HV_METADATA_BLOCK_MAX_DIMS] = {};
    // The values the record holds: the product of its dimensions, which the
    // count must cover. Once past 32 bits it stops growing (it cannot be
    // covered then, unless a later dimension is 0), so it never overflows.
    uint64_t product = 1;
    bool zero = false;
    for (uint32_t i = 0; i < numDims; ++i) {
      HV_RETURN_IF_ERROR(in.readU32(dims[i]));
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
        HV_RETURN_IF_ERROR(in.readText(text, UINT32_MAX));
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

    HV_RETURN_IF_ERROR(records.add(std::make_unique<HVMetadataRecord>(
        key.c_str(), type, values, numDims, numDims > 0 ? dims : nullptr)));
  }
}

}  // namespace

}  // namespace Halvern
