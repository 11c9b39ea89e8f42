// The binary metadata block: a metadata database as it is stored in files.
//
// Layout (every number big-endian):
//   [FF D1]                      start marker, only in the form with markers
//   version (u16) = 1, reserved (u16) = 0
//   record "IMAGE::SOM"          uint16 scalar 1
//   the database's records       ascending by key (unsigned bytes)
//   record "IMAGE::EOM"          uint16 scalar 1
//   FF D2 | FF FF FF FF          with markers | without
//
// One record: length (u32, strlen(key) + 12 + 4 * dimension count), the key
// and its NUL, file type code (u32), value count (u32, the product of the
// dimensions), dimension count (u32), the dimensions (u32 each), the values
// (big-endian; text values as their bytes and a NUL each).
//
// OX3 metadata items hold the form without markers, OX2 streams the form
// with them. The block comes from outside files: the reader checks every
// count and grows its buffers only with bytes that have actually arrived,
// so a hostile or truncated block gives a status, never a crash or an
// allocation beyond the bytes the stream delivers.
#pragma once

#include <cstdint>

#include "support/status.h"

namespace Halvern {

class HVMetadataDatabase;
class HVStream;

// The block's version field.
constexpr uint16_t HV_METADATA_BLOCK_VERSION = 1;
// The reader's limits: dimensions per record, and bytes of a key (its NUL
// not counted). The writer leaves out records beyond them.
constexpr uint32_t HV_METADATA_BLOCK_MAX_DIMS = 10;
constexpr uint32_t HV_METADATA_BLOCK_MAX_KEY_LENGTH = 4095;
// Text values one record may hold. Each costs far more memory than the one
// byte it may take in the block; the cap keeps a hostile block of empty
// strings from turning megabytes into gigabytes.
constexpr uint64_t HV_METADATA_BLOCK_MAX_TEXT_VALUES = uint64_t{1} << 20;

// File type codes of the block.
enum HVMetadataFileType : uint32_t {
  HV_METADATA_FILE_UINT8 = 1,
  HV_METADATA_FILE_UINT16 = 2,
  HV_METADATA_FILE_UINT32 = 3,
  HV_METADATA_FILE_STRING = 5,
  HV_METADATA_FILE_FLOAT32 = 6,
  HV_METADATA_FILE_FLOAT64 = 7,
  HV_METADATA_FILE_SINT8 = 8,
  HV_METADATA_FILE_SINT16 = 9,
  HV_METADATA_FILE_SINT32 = 10,
};

// Base of the metadata writers; the source database is borrowed.
class HVMetadataWriter {
 public:
  explicit HVMetadataWriter(const HVMetadataDatabase* database) : database_(database) {}
  virtual ~HVMetadataWriter();
  HVMetadataWriter(const HVMetadataWriter&) = delete;
  HVMetadataWriter& operator=(const HVMetadataWriter&) = delete;

  HV_MUST_USE virtual HVStatus write() = 0;

 protected:
  const HVMetadataDatabase* database_;  // borrowed
};

// Base of the metadata readers; the target database is borrowed.
class HVMetadataReader {
 public:
  explicit HVMetadataReader(HVMetadataDatabase* database) : database_(database) {}
  virtual ~HVMetadataReader();
  HVMetadataReader(const HVMetadataReader&) = delete;
  HVMetadataReader& operator=(const HVMetadataReader&) = delete;

  HV_MUST_USE virtual HVStatus read() = 0;

 protected:
  HVMetadataDatabase* database_;  // borrowed
};

// Writes the database as one block at the stream's position.
//
// The database's own order is left alone; the block holds its records sorted
// by key. Records that have no form in the block are left out, so that every
// block written reads back: values of 64-bit integer types or of a type
// without a file code, more than HV_METADATA_BLOCK_MAX_DIMS dimensions, more
// values than a 32-bit count holds, more than HV_METADATA_BLOCK_MAX_TEXT_VALUES
// texts, an empty key or one longer than
// HV_METADATA_BLOCK_MAX_KEY_LENGTH, and the keys "IMAGE::SOM" and
// "IMAGE::EOM", which the block uses itself.
//
// A short write gives HV_STATUS_METADATA_OLD_INTERNAL_ERROR, or
// HV_STATUS_FAILURE for the FF D1 and FF D2 markers; the stream then holds a
// prefix of the block.
class HVMetadataBinaryWriter final : public HVMetadataWriter {
 public:
  // Database and stream are borrowed.
  HVMetadataBinaryWriter(const HVMetadataDatabase* database, HVStream* stream,
                         bool withMarkers);
  ~HVMetadataBinaryWriter() override;

  HV_MUST_USE HVStatus write() override;

 private:
  HVStream* stream_;  // borrowed
  bool withMarkers_;
};

// Reads one block from the stream's position into the database, which keeps
// the records it holds; a key of the block replaces the database's record of
// that key (the new one stands last). The stream stands at the version field
// (callers consume an FF D1 marker themselves); reading stops behind the
// record "IMAGE::EOM", or behind an empty key, so the end bytes stay in the
// stream. The stream is read a window at a time and sought back to that
// point; one that cannot tell its position is read without reading ahead.
// Reading is linear in the block's size, also with keys that come again.
//
// HV_STATUS_METADATA_OLD_INTERNAL_ERROR for a block that ends early, a
// version above 1, a key longer than HV_METADATA_BLOCK_MAX_KEY_LENGTH, more
// than HV_METADATA_BLOCK_MAX_DIMS dimensions, an unknown file type code,
// fewer values than the dimensions ask for (more are read and dropped), more
// than HV_METADATA_BLOCK_MAX_TEXT_VALUES texts, or values that cannot be held.
// The records read before a failure stay in the database.
class HVMetadataBinaryReader final : public HVMetadataReader {
 public:
  // Database and stream are borrowed.
  HVMetadataBinaryReader(HVMetadataDatabase* database, HVStream* stream);
  ~HVMetadataBinaryReader() override;

  HV_MUST_USE HVStatus read() override;

 private:
  HVStream* stream_;  // borrowed
};

}  // namespace Halvern
