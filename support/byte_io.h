// Big-endian reads and writes over a stream or a bounded span of bytes.
//
// Every read checks that its bytes are there and fails with the caller's
// status when they are not; every write fails with the caller's status when
// the stream takes fewer bytes than given. Parsers of outside bytes use these
// and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

// ---- streams ---------------------------------------------------------------

HV_MUST_USE inline HVStatus readExact(HVStream& in, void* buffer, uint32_t count, HVStatus shortRead) {
  if (count == 0) return HV_STATUS_SUCCESS;
  // A short read does not rewind the stream, and the buffer may be partly filled.
  return in.read(buffer, count) == count ? HV_STATUS_SUCCESS : shortRead;
}

HV_MUST_USE inline HVStatus writeExact(HVStream& out, const void* buffer, uint32_t count,
                           HVStatus shortWrite) {
  // An empty write succeeds without touching the stream, so its buffer pointer is not used.
  if (count == 0) return HV_STATUS_SUCCESS;
  return out.write(buffer, count) == count ? HV_STATUS_SUCCESS : shortWrite;
}

inline uint64_t loadBE(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  // The first byte ends up most significant: 0x12, 0x34 gives 0x1234. Widths above 8 would shift
  // the leading bytes out.
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

inline void storeBE(uint8_t* p, uint64_t v, unsigned width) {
  // Fills from the last byte backwards, taking the low 8 bits each time. Bits of v above the width
  // are dropped without notice.
  for (unsigned i = width; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

HV_MUST_USE inline HVStatus readU8(HVStream& in, uint8_t& v, HVStatus shortRead) {
  v = 0;
  return readExact(in, &v, 1, shortRead);
}
HV_MUST_USE inline HVStatus readU16(HVStream& in, uint16_t& v, HVStatus shortRead) {
  v = 0;
  uint8_t b[2];
  // Reads into a local array first, so v stays 0 on a short read instead of holding part of a
  // value.
  HV_RETURN_IF_ERROR(readExact(in, b, 2, shortRead));
  v = static_cast<uint16_t>(loadBE(b, 2));
  return HV_STATUS_SUCCESS;
}
HV_MUST_USE inline HVStatus readU32(HVStream& in, uint32_t& v, HVStatus shortRead) {
  v = 0;
  uint8_t b[4];
  HV_RETURN_IF_ERROR(readExact(in, b, 4, shortRead));
  v = static_cast<uint32_t>(loadBE(b, 4));
  return HV_STATUS_SUCCESS;
}
HV_MUST_USE inline HVStatus readU64(HVStream& in, uint64_t& v, HVStatus shortRead) {
  v = 0;
  uint8_t b[8];
  HV_RETURN_IF_ERROR(readExact(in, b, 8, shortRead));
  v = loadBE(b, 8);
  return HV_STATUS_SUCCESS;
}
HV_MUST_USE inline HVStatus readF64(HVStream& in, double& v, HVStatus shortRead) {
  v = 0;
  uint64_t bits = 0;
  HV_RETURN_IF_ERROR(readU64(in, bits, shortRead));
  // The bits pass through an integer, so the host's byte order does not matter. memcpy moves them
  // without breaking the aliasing rules a pointer cast would.
  std::memcpy(&v, &bits, 8);
  return HV_STATUS_SUCCESS;
}

HV_MUST_USE inline HVStatus writeU8(HVStream& out, uint8_t v, HVStatus shortWrite) {
  return writeExact(out, &v, 1, shortWrite);
}
HV_MUST_USE inline HVStatus writeU16(HVStream& out, uint16_t v, HVStatus shortWrite) {
  uint8_t b[2];
  storeBE(b, v, 2);
  return writeExact(out, b, 2, shortWrite);
}
HV_MUST_USE inline HVStatus writeU32(HVStream& out, uint32_t v, HVStatus shortWrite) {
  uint8_t b[4];
  storeBE(b, v, 4);
  return writeExact(out, b, 4, shortWrite);
}
HV_MUST_USE inline HVStatus writeU64(HVStream& out, uint64_t v, HVStatus shortWrite) {
  uint8_t b[8];
  storeBE(b, v, 8);
  return writeExact(out, b, 8, shortWrite);
}
HV_MUST_USE inline HVStatus writeF64(HVStream& out, double v, HVStatus shortWrite) {
  uint64_t bits;
  // Takes the raw bit pattern, so NaN payloads and negative zero are written as they are.
  std::memcpy(&bits, &v, 8);
  return writeU64(out, bits, shortWrite);
}

// ---- bounded spans -----------------------------------------------------------

// A read cursor over exactly the bytes of one item; never reads past them.
class HVByteReader {
 public:
  // Keeps the pointer without copying, so the bytes must outlive the reader.
  HVByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Cannot wrap below zero, because each move of pos_ is checked against this value first and pos_
  // never passes size_.
  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  const uint8_t* current() const { return data_ + pos_; }

  HV_MUST_USE HVStatus skip(size_t n, HVStatus shortRead) {
    // Compares with what is left instead of adding n to the position, since that sum could wrap
    // for a huge n. On failure the position stays put.
    if (n > remaining()) return shortRead;
    pos_ += n;
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus bytes(void* out, size_t n, HVStatus shortRead) {
    if (n > remaining()) return shortRead;
    // memcpy requires valid pointers even for zero bytes, so an empty read skips it.
    if (n != 0) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus uintBE(uint64_t& v, unsigned width, HVStatus shortRead) {
    v = 0;
    // More than 8 bytes do not fit the result. Such a width is reported with the caller's
    // short-read status, like missing bytes.
    if (width > 8 || width > remaining()) return shortRead;
    v = loadBE(data_ + pos_, width);
    pos_ += width;
    return HV_STATUS_SUCCESS;
  }
  // The fixed-width readers set v to 0 before reading, so a failed read leaves 0 and the cursor
  // where it was.
  HV_MUST_USE HVStatus u8(uint8_t& v, HVStatus s) { return narrow(v, 1, s); }
  HV_MUST_USE HVStatus u16(uint16_t& v, HVStatus s) { return narrow(v, 2, s); }
  HV_MUST_USE HVStatus u32(uint32_t& v, HVStatus s) { return narrow(v, 4, s); }
  HV_MUST_USE HVStatus u64(uint64_t& v, HVStatus s) { return uintBE(v, 8, s); }
  HV_MUST_USE HVStatus f64(double& v, HVStatus s) {
    v = 0;
    uint64_t bits = 0;
    HV_RETURN_IF_ERROR(uintBE(bits, 8, s));
    std::memcpy(&v, &bits, 8);
    return HV_STATUS_SUCCESS;
  }

 private:
  template <typename T>
  HV_MUST_USE HVStatus narrow(T& v, unsigned width, HVStatus s) {
    v = 0;
    uint64_t wide = 0;
    HV_RETURN_IF_ERROR(uintBE(wide, width, s));
    // Loses nothing for the calls above, as each passes the byte width of its own type.
    v = static_cast<T>(wide);
    return HV_STATUS_SUCCESS;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace Halvern
