// A byte-vector stream for payload tests: reads from and writes into a
// vector, and accepts at most `limit` written bytes so that short writes can
// be provoked (a write that would pass the limit stores the part that fits
// and reports it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/stream.h"

namespace Halvern {

class HVDescTestStream final : public HVStream {
 public:
  explicit HVDescTestStream(std::vector<uint8_t> bytes = {}, size_t limit = SIZE_MAX)
      : bytes_(std::move(bytes)), limit_(limit) {}

  const std::vector<uint8_t>& bytes() const { return bytes_; }

  bool isEOF() override { return eof_; }
  bool isOpen() override { return true; }
  HV_MUST_USE HVStatus open() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus close() override { return HV_STATUS_SUCCESS; }
  uint32_t read(void* buffer, uint32_t count) override {
    const size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    const size_t n = std::min<size_t>(count, left);
    if (n != 0) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    eof_ = n < count;
    return static_cast<uint32_t>(n);
  }
  uint32_t write(const void* buffer, uint32_t count) override {
    const size_t room = pos_ < limit_ ? limit_ - pos_ : 0;
    const size_t n = std::min<size_t>(count, room);
    if (bytes_.size() < pos_ + n) bytes_.resize(pos_ + n);
    if (n != 0) std::memcpy(bytes_.data() + pos_, buffer, n);
    pos_ += n;
    return static_cast<uint32_t>(n);
  }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override {
    const int64_t base = origin == HV_SEEK_BEGIN ? 0
                         : origin == HV_SEEK_CUR ? static_cast<int64_t>(pos_)
                                                 : static_cast<int64_t>(bytes_.size());
    if (base + offset < 0) return HV_STATUS_FAILURE;
    pos_ = static_cast<size_t>(base + offset);
    return HV_STATUS_SUCCESS;
  }
  int64_t tell() override { return static_cast<int64_t>(pos_); }
  std::unique_ptr<HVStream> duplicate() override {
    return std::make_unique<HVDescTestStream>(bytes_, limit_);
  }
  HV_MUST_USE HVStatus getLastError() override { return HV_STATUS_FAILURE; }
  const char* getID() override { return "test_vector:"; }

 private:
  std::vector<uint8_t> bytes_;
  size_t limit_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace Halvern
