// Growable block of bytes that never shrinks its storage.
//
// It holds one band's samples in the band buffers of the strip pipeline.
// Strip after strip asks for the same or a smaller size, so a resize within
// the capacity keeps the storage and its contents; a resize beyond it grows
// the storage (keeping its first bytes, as realloc does) and sets the
// reallocated flag, so that the owner can refresh the pointers it keeps.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace Halvern {

class HVByteBuffer {
 public:
  // No storage, capacity and size 0, flag clear.
  HVByteBuffer();
  ~HVByteBuffer();
  HVByteBuffer(const HVByteBuffer&) = delete;
  HVByteBuffer& operator=(const HVByteBuffer&) = delete;
  HVByteBuffer(HVByteBuffer&& other) noexcept;
  HVByteBuffer& operator=(HVByteBuffer&& other) noexcept;

  // The size becomes `size`. Within the capacity the storage stays and the
  // flag is cleared; beyond it the storage grows to `size` bytes and the flag
  // is set. A failed growth frees the storage, sets capacity and size to 0
  // and sets the flag. Answers whether storage is present afterwards.
  bool resize(uint32_t size);
  // Whether the last resize had to grow (move) the storage.
  bool wasReallocated() const { return reallocated_; }
  // The storage, or null.
  uint8_t* getData() { return data_.get(); }
  const uint8_t* getData() const { return data_.get(); }
  uint32_t getSize() const { return size_; }
  uint32_t getCapacity() const { return capacity_; }
  // Sets every byte of the current size to `value`; nothing without storage.
  void fill(uint8_t value);

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  std::unique_ptr<uint8_t, FreeDeleter> data_;
  bool reallocated_ = false;
};

}  // namespace Halvern
