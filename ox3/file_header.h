// The 8-byte header at the start of every OX3 file: the magic "ovrn" and four
// version bytes. HVOX3FileVersion holds the version bytes, knows the version
// this system writes, and reads, checks and writes the header.
#pragma once

#include <cstdint>

#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

constexpr uint32_t HVOX3FileHeaderSize = 8;

class HVOX3FileVersion {
 public:
  // All four bytes 0; the item tree sets the current version.
  HVOX3FileVersion() = default;
  HVOX3FileVersion(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) : bytes{b0, b1, b2, b3} {}
  HVOX3FileVersion(const HVOX3FileVersion&) = default;
  HVOX3FileVersion& operator=(const HVOX3FileVersion&) = default;

  // 3, 0, 26, 0x73: the version a new file gets.
  void setCurrent();
  bool operator==(const HVOX3FileVersion& other) const;
  bool operator!=(const HVOX3FileVersion& other) const { return !(*this == other); }

  // Whether a file of version `file` may be read by a reader of version
  // `reference`: the same four bytes, or bytes 1 and 2 equal and byte 3 (as a
  // signed 8-bit number) not above the reference's.
  static bool isCompatible(const HVOX3FileVersion& reference, const HVOX3FileVersion& file);
  // isCompatible(current, *this).
  bool isSupported() const;

  // Reads the header at the stream's position; HV_STATUS_OX3_READ_ERROR when
  // short, HV_STATUS_OX3_BAD_VERSION for a wrong magic or an unsupported
  // version (the bytes of a refused version stay in the object).
  HV_MUST_USE HVStatus readHeader(HVStream& stream);
  // Writes "ovrn" and the four bytes at the stream's position;
  // HV_STATUS_OX3_WRITE_ERROR when short.
  HV_MUST_USE HVStatus writeHeader(HVStream& stream) const;

  uint8_t bytes[4] = {0, 0, 0, 0};
};

}  // namespace Halvern
