// HVDynamicMemStream: a byte stream over a growable memory buffer.
//
// The data live from initialize() to destruction; closing only unsets the
// position, so a stream can be filled, closed, opened again and read back.
// Sizes and positions stay below 2^31. Reads and writes that stay inside the
// allocated buffer take an inline path without any call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVDynamicMemStream final : public HVStream {
 public:
  using AllocateFunction = void* (*)(size_t);
  using FreeFunction = void (*)(void*);
  using ReallocateFunction = void* (*)(void*, size_t);

  // The largest size and position of a memory stream (2^31 - 1).
  static constexpr uint32_t kMaxSize = 0x7FFFFFFFu;
  static constexpr uint32_t kClosedPosition = 0xFFFFFFFFu;

  HVDynamicMemStream();
  ~HVDynamicMemStream() override;
  HVDynamicMemStream(const HVDynamicMemStream&) = delete;
  HVDynamicMemStream& operator=(const HVDynamicMemStream&) = delete;

  bool isEOF() override { return eof_; }
  bool isOpen() override { return open_; }
  HV_MUST_USE HVStatus open() override;
  HV_MUST_USE HVStatus close() override;
  uint32_t read(void* buffer, uint32_t count) override {
    lastError_ = HV_STATUS_FAILURE;
    if (open_ && count != 0 && position_ < size_ && count <= size_ - position_) {
      const uint8_t* from = data_ + position_;
      position_ += count;
      eof_ = false;
      copyBytes(static_cast<uint8_t*>(buffer), from, count);
      return count;
    }
    return readSlow(buffer, count);
  }
  uint32_t write(const void* buffer, uint32_t count) override {
    lastError_ = HV_STATUS_FAILURE;
    if (open_ && count != 0 && position_ <= size_ && count <= capacity_ - position_) {
      eof_ = false;
      uint8_t* to = data_ + position_;
      position_ += count;
      if (position_ > size_) size_ = position_;
      copyBytes(to, static_cast<const uint8_t*>(buffer), count);
      return count;
    }
    return writeSlow(buffer, count);
  }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override;
  // The position; -1 while the stream is closed.
  int64_t tell() override;
  std::unique_ptr<HVStream> duplicate() override;
  HV_MUST_USE HVStatus getLastError() override { return lastError_; }
  const char* getID() override { return "hv_dynamicmemstream:"; }

  // The defaults are the standard library's malloc, free and realloc. A null
  // allocate or free function stands for the default; a null reallocate
  // function makes growth allocate a new buffer, copy and free the old one.
  HV_MUST_USE virtual HVStatus initialize(uint32_t initialSize, AllocateFunction allocateFn,
                              FreeFunction freeFn, ReallocateFunction reallocateFn,
                              float growth);
  HV_MUST_USE virtual HVStatus initialize(uint32_t initialSize, float growth);

  // The bytes of data (size() of them); borrowed, valid until the next write.
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }

 private:
  // Small codes are copied in line; a library call costs more than they do.
  static void copyBytes(uint8_t* out, const uint8_t* in, uint32_t count) {
    if (count <= 8) {
      for (uint32_t i = 0; i < count; ++i) out[i] = in[i];
      return;
    }
    std::memcpy(out, in, count);
  }
  uint32_t readSlow(void* buffer, uint32_t count);
  uint32_t writeSlow(const void* buffer, uint32_t count);
  // Makes room for `needed` bytes; false (stream unchanged) when it cannot.
  bool grow(uint64_t needed);
  void releaseData();

  uint8_t* data_ = nullptr;  // owned; released with freeFn_
  uint32_t initialSize_ = 0;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  uint32_t position_ = kClosedPosition;
  bool open_ = false;
  AllocateFunction allocateFn_ = nullptr;
  FreeFunction freeFn_ = nullptr;
  ReallocateFunction reallocateFn_ = nullptr;
  HVStatus lastError_ = HV_STATUS_FAILURE;
  bool eof_ = false;
  float growth_ = 1.6f;
};

}  // namespace Halvern
