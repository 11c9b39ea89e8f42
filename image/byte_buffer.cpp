/*
 * Holds one block that realloc grows and free releases, and keeps the size in use apart from the
 * capacity. Growing may move the block, so a pointer from getData is good only until the next
 * resize that sets the flag.
 */
#include "image/byte_buffer.h"

#include <cstring>
#include <utility>

namespace Halvern {

HVByteBuffer::HVByteBuffer() { resize(0); }

HVByteBuffer::~HVByteBuffer() = default;

// The source ends up empty with capacity 0, so a later resize of it allocates afresh.
HVByteBuffer::HVByteBuffer(HVByteBuffer&& other) noexcept
    : capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      data_(std::move(other.data_)),
      reallocated_(std::exchange(other.reallocated_, false)) {}

HVByteBuffer& HVByteBuffer::operator=(HVByteBuffer&& other) noexcept {
  if (this != &other) {
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    data_ = std::move(other.data_);
    reallocated_ = std::exchange(other.reallocated_, false);
  }
  return *this;
}

bool HVByteBuffer::resize(uint32_t size) {
  size_ = size;
  if (size <= capacity_) {
    reallocated_ = false;
    // A buffer without storage asked for 0 bytes lands here and answers false, though no
    // allocation failed.
    return data_ != nullptr;
  }
  reallocated_ = true;
  void* grown = std::realloc(data_.get(), size);
  if (grown == nullptr) {
    data_.reset();  // realloc left the old block; free it
    capacity_ = 0;
    size_ = 0;
    return false;
  }
  (void)data_.release();  // realloc took over (or freed) the old block
  data_.reset(static_cast<uint8_t*>(grown));
  capacity_ = size;
  return true;
}

void HVByteBuffer::fill(uint8_t value) {
  if (data_ == nullptr || size_ == 0) return;
  std::memset(data_.get(), value, size_);
}

}  // namespace Halvern
