// Test-only builder of hand-made OX3 bytes: headers, keys in any width, and
// payloads, written independently of the library's own writers so that
// tests can compare the two.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/stream.h"

namespace Halvern::test {

using Bytes = std::vector<uint8_t>;

class OX3Bytes {
 public:
  OX3Bytes& header(uint8_t v0 = 3, uint8_t v1 = 0, uint8_t v2 = 26, uint8_t v3 = 0x73) {
    return raw({'o', 'v', 'r', 'n', v0, v1, v2, v3});
  }
  // Appended byte by byte: GCC 12 at -O3 misreads a range insert into an
  // empty vector as an overflow (-Wstringop-overflow).
  OX3Bytes& raw(std::initializer_list<uint8_t> b) {
    for (uint8_t v : b) bytes.push_back(v);
    return *this;
  }
  OX3Bytes& raw(const Bytes& b) {
    bytes.reserve(bytes.size() + b.size());
    for (uint8_t v : b) bytes.push_back(v);
    return *this;
  }
  OX3Bytes& be(uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A key whose index0 and index1 take the smallest width, index2 and index3
  // four bytes when non-zero, flag bytes when either flag is non-zero (or
  // when forced), and the payload length `lengthWidth` bytes.
  OX3Bytes& key(uint32_t type, uint32_t i0, uint32_t i1, uint32_t i2, uint64_t length,
                unsigned lengthWidth = 8, uint8_t flagA = 0, uint8_t flagB = 0,
                bool forceFlags = false, uint32_t i3 = 0) {
    const bool flags = forceFlags || flagA != 0 || flagB != 0;
    const unsigned w0 = width(i0), w1 = width(i1);
    const unsigned lw = lengthWidth == 1 ? 0 : lengthWidth == 2 ? 1 : lengthWidth == 4 ? 2 : 3;
    bytes.push_back(static_cast<uint8_t>((type & 0xFF) | (flags ? 0x40 : 0)));
    bytes.push_back(static_cast<uint8_t>((code(w0) << 6) | (code(w1) << 4) | (i3 ? 8 : 0) |
                                         (i2 ? 4 : 0) | lw));
    be(i0, w0);
    be(i1, w1);
    if (i3) be(i3, 4);
    if (i2) be(i2, 4);
    if (flags) raw({flagA, flagB});
    return be(length, lengthWidth);
  }
  // A key with an eight-byte length and its payload.
  OX3Bytes& item(uint32_t type, uint32_t i0, uint32_t i1, uint32_t i2, const Bytes& payload,
                 uint8_t flagA = 0, uint8_t flagB = 0) {
    key(type, i0, i1, i2, payload.size(), 8, flagA, flagB);
    return raw(payload);
  }

  Bytes bytes;

 private:
  static unsigned width(uint32_t v) { return v == 0 ? 0 : v < 0x100 ? 1 : v < 0x10000 ? 2 : 4; }
  static unsigned code(unsigned w) { return w == 0 ? 0 : w == 1 ? 1 : w == 2 ? 2 : 3; }
};

// The type-2 payload of a content: its 4-byte length, then the bytes.
inline Bytes lengthPrefixed(const Bytes& content) {
  OX3Bytes b;
  b.be(content.size(), 4).raw(content);
  return b.bytes;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A packet-stream head (order, layout, count) followed by `data`.
inline Bytes packetHead(uint8_t order, uint8_t layout, uint64_t count, const Bytes& data = {}) {
  OX3Bytes b;
  b.raw({order, layout}).be(count, 8).raw(data);
  return b.bytes;
}

// Closes and deletes a stream made by the library's functions.
struct StreamDeleter {
  void operator()(HVStream* s) const {
    std::unique_ptr<HVStream> p(s);
    (void)closeAndDeleteStream(p);  // deleter
  }
};
using StreamPtr = std::unique_ptr<HVStream, StreamDeleter>;

// An open memory stream holding the bytes, positioned at 0.
inline StreamPtr memoryStreamWith(const Bytes& bytes) {
  StreamPtr s(newMemoryStream().release());
  if (!bytes.empty()) s->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  (void)s->seek(0, HV_SEEK_BEGIN);  // memory
  return s;
}

// Every byte of the stream; its position is left at the end.
inline Bytes contentsOf(HVStream& s) {
  const int64_t size = streamSize(&s);
  Bytes out(size > 0 ? static_cast<size_t>(size) : 0);
  (void)s.seek(0, HV_SEEK_BEGIN);  // memory
  if (!out.empty()) s.read(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace Halvern::test
