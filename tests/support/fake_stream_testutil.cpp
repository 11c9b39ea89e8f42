/*
 * Keeps a byte vector with one position shared by reads and writes, and cuts transfers short at
 * the limits a test sets. A closed stream transfers nothing, so open() has to come first; it
 * rewinds but keeps the bytes.
 */
#include "tests/support/fake_stream_testutil.h"

#include <algorithm>
#include <cstring>

namespace Halvern {

HVFakeStream::HVFakeStream(std::vector<uint8_t> b) : bytes(std::move(b)) {}

HVFakeStream::~HVFakeStream() {
  if (destroyed != nullptr) *destroyed = true;
}

HVStatus HVFakeStream::open() {
  open_ = true;
  pos_ = 0;
  eof_ = false;
  return HV_STATUS_SUCCESS;
}

HVStatus HVFakeStream::close() {
  open_ = false;
  return HV_STATUS_SUCCESS;
}

uint32_t HVFakeStream::read(void* buffer, uint32_t count) {
  ++readCalls;
  if (!open_) return 0;
  // With 10 bytes, readFailsAt 4 and pos_ 2, a read of 8 delivers 2 bytes and leaves eof_ false,
  // since 4 is short of 10.
  const uint64_t stop = std::min<uint64_t>(bytes.size(), readFailsAt);
  const uint64_t n = pos_ < stop ? std::min<uint64_t>(count, stop - pos_) : 0;
  if (n != 0) std::memcpy(buffer, bytes.data() + pos_, n);
  pos_ += n;
  // Only the real end of the data counts as the end.
  eof_ = n < count && pos_ >= bytes.size();
  return static_cast<uint32_t>(n);
}

uint32_t HVFakeStream::write(const void* buffer, uint32_t count) {
  if (!open_) return 0;
  eof_ = false;
  uint64_t n = 0;
  while (n < count && pos_ + n < writeFailsAt) ++n;
  // Writing 2 bytes at position 5 of a 3-byte stream grows it to 7, with zeros at 3 and 4.
  if (pos_ + n > bytes.size()) bytes.resize(pos_ + n);
  if (n != 0) std::memcpy(bytes.data() + pos_, buffer, n);
  pos_ += n;
  return static_cast<uint32_t>(n);
}

HVStatus HVFakeStream::seek(int64_t offset, HVSeekDir origin) {
  int64_t base = 0;
  if (origin == HV_SEEK_CUR) base = static_cast<int64_t>(pos_);
  if (origin == HV_SEEK_END) base = static_cast<int64_t>(bytes.size());
  if (origin != HV_SEEK_BEGIN && origin != HV_SEEK_CUR && origin != HV_SEEK_END) {
    return HV_STATUS_FAILURE;
  }
  if (base + offset < 0) return HV_STATUS_FAILURE;
  pos_ = static_cast<uint64_t>(base + offset);
  eof_ = false;
  return HV_STATUS_SUCCESS;
}

int64_t HVFakeStream::tell() { return tellFails ? -1 : static_cast<int64_t>(pos_); }

std::unique_ptr<HVStream> HVFakeStream::duplicate() {
  // The copy starts closed at position 0 and does not take over `destroyed`, so its end leaves the
  // flag alone.
  auto copy = std::make_unique<HVFakeStream>(bytes);
  copy->readFailsAt = readFailsAt;
  copy->writeFailsAt = writeFailsAt;
  copy->lastError = lastError;
  return copy;
}

}  // namespace Halvern
