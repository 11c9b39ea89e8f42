/*
 * Checks, reads and writes the 8-byte header that starts an OX3 file. Reading compares the magic
 * first, then stores the four version bytes and measures them against the version setCurrent()
 * gives. Writing puts out the bytes the object holds, which are zeros until setCurrent(), a read
 * or an assignment fills them.
 */
#include "ox3/file_header.h"

#include "support/byte_io.h"

namespace Halvern {

namespace {
const uint8_t kMagic[4] = {'o', 'v', 'r', 'n'};
}  // namespace

void HVOX3FileVersion::setCurrent() {
  bytes[0] = 3;
  bytes[1] = 0;
  bytes[2] = 26;
  bytes[3] = 0x73;
}

bool HVOX3FileVersion::operator==(const HVOX3FileVersion& other) const {
  for (int i = 0; i < 4; ++i) {
    if (bytes[i] != other.bytes[i]) return false;
  }
  return true;
}

bool HVOX3FileVersion::isCompatible(const HVOX3FileVersion& reference,
                                    const HVOX3FileVersion& file) {
  if (file == reference) return true;
  if (file.bytes[1] != reference.bytes[1]) return false;
  if (file.bytes[2] != reference.bytes[2]) return false;
  // Byte 0 counts only in the equality test above. The cast makes the comparison signed: against
  // 0x73 (115), 0x72 passes, 0x74 does not, and 0x80 passes as -128.
  return static_cast<int8_t>(file.bytes[3]) <= static_cast<int8_t>(reference.bytes[3]);
}

bool HVOX3FileVersion::isSupported() const {
  HVOX3FileVersion current;
  current.setCurrent();
  return isCompatible(current, *this);
}

HVStatus HVOX3FileVersion::readHeader(HVStream& stream) {
  uint8_t header[HVOX3FileHeaderSize];
  HV_RETURN_IF_ERROR(readExact(stream, header, HVOX3FileHeaderSize, HV_STATUS_OX3_READ_ERROR));
  for (int i = 0; i < 4; ++i) {
    if (header[i] != kMagic[i]) return HV_STATUS_OX3_BAD_VERSION;
  }
  for (int i = 0; i < 4; ++i) bytes[i] = header[4 + i];
  return isSupported() ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_VERSION;
}

HVStatus HVOX3FileVersion::writeHeader(HVStream& stream) const {
  uint8_t header[HVOX3FileHeaderSize];
  for (int i = 0; i < 4; ++i) {
    header[i] = kMagic[i];
    header[4 + i] = bytes[i];
  }
  return writeExact(stream, header, HVOX3FileHeaderSize, HV_STATUS_OX3_WRITE_ERROR);
}

}  // namespace Halvern
