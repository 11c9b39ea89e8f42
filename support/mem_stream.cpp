/*
 * Implements a seekable byte stream over one heap buffer, covering the cases that the header's
 * inline read and write pass on. Short, empty or closed reads end in readSlow; writes that need
 * more room or start past the end go to writeSlow, which calls grow before it copies. The methods
 * share data_, capacity_, size_ and position_: size_ stays within capacity_, while a seek may put
 * position_ beyond both. Buffers are set up with initialize while the stream is closed, and open
 * must come before reading, writing or seeking.
 */
#include "support/mem_stream.h"

#include <cstdlib>
#include <new>

namespace Halvern {

namespace {

void* defaultAllocate(size_t n) { return std::malloc(n); }
void defaultFree(void* p) { std::free(p); }
void* defaultReallocate(void* p, size_t n) { return std::realloc(p, n); }

// A NaN growth is refused as well, since both comparisons are false for it.
bool validGrowth(float growth) { return growth > 1.0f && growth <= 2.0f; }

}  // namespace

HVDynamicMemStream::HVDynamicMemStream()
    : allocateFn_(defaultAllocate), freeFn_(defaultFree), reallocateFn_(defaultReallocate) {}

HVDynamicMemStream::~HVDynamicMemStream() { releaseData(); }

// Must run while freeFn_ still matches the allocator of data_. Clearing the pointer and both
// counts makes a second call harmless.
void HVDynamicMemStream::releaseData() {
  if (data_ != nullptr) freeFn_(data_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

HVStatus HVDynamicMemStream::initialize(uint32_t initialSize, AllocateFunction allocateFn,
                                        FreeFunction freeFn, ReallocateFunction reallocateFn,
                                        float growth) {
  if (open_) return HV_STATUS_STREAM_INVALID_STATE;
  if (!validGrowth(growth)) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  // The old buffer goes back to the functions that made it.
  releaseData();
  allocateFn_ = allocateFn != nullptr ? allocateFn : defaultAllocate;
  freeFn_ = freeFn != nullptr ? freeFn : defaultFree;
  reallocateFn_ = reallocateFn;
  return initialize(initialSize, growth);
}

HVStatus HVDynamicMemStream::initialize(uint32_t initialSize, float growth) {
  if (open_) return HV_STATUS_STREAM_INVALID_STATE;
  if (!validGrowth(growth)) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  if (initialSize > kMaxSize) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  // The old buffer goes before the new one is requested, so a failed allocation leaves an empty
  // stream with capacity 0, not the former data.
  releaseData();
  if (initialSize != 0) {
    void* p = allocateFn_(initialSize);
    if (p == nullptr) return HV_STATUS_STREAM_OUT_OF_MEMORY;
    data_ = static_cast<uint8_t*>(p);
  }
  initialSize_ = initialSize;
  capacity_ = initialSize;
  size_ = 0;
  growth_ = growth;
  eof_ = false;
  return HV_STATUS_SUCCESS;
}

HVStatus HVDynamicMemStream::open() {
  // Opening an open stream keeps its position; only a real opening rewinds to 0.
  if (open_) return HV_STATUS_SUCCESS;
  eof_ = false;
  open_ = true;
  position_ = 0;
  return HV_STATUS_SUCCESS;
}

HVStatus HVDynamicMemStream::close() {
  open_ = false;
  position_ = kClosedPosition;
  return HV_STATUS_SUCCESS;
}

uint32_t HVDynamicMemStream::readSlow(void* buffer, uint32_t count) {
  if (!open_) return 0;
  if (position_ >= size_) {
    // A position beyond the end is pulled back to it: with size 10 and position 15, a read returns
    // 0 and leaves 10, so the next write appends without a gap.
    position_ = size_;
    eof_ = true;
    return 0;
  }
  const uint32_t remaining = size_ - position_;
  if (remaining < count) {
    std::memcpy(buffer, data_ + position_, remaining);
    position_ = size_;
    eof_ = true;
    return remaining;
  }
  // Only an empty read inside the data comes here.
  eof_ = false;
  return 0;
}

bool HVDynamicMemStream::grow(uint64_t needed) {
  if (needed > kMaxSize) return false;
  if (needed <= capacity_) return true;
  // Geometric growth, truncated toward zero, never below what is needed and
  // never above the largest size.
  uint64_t next = static_cast<uint64_t>(static_cast<double>(capacity_) * growth_);
  if (next > kMaxSize) next = kMaxSize;
  if (next < needed) next = needed;
  void* p = nullptr;
  if (reallocateFn_ != nullptr) {
    // data_ is null here when nothing has been allocated yet, so a supplied reallocate function
    // has to accept null. data_ is replaced only after success, which keeps the old buffer in use
    // on failure.
    p = reallocateFn_(data_, next);
    if (p == nullptr) return false;
  } else {
    p = allocateFn_(next);
    if (p == nullptr) return false;
    if (data_ != nullptr) {
      // needed exceeds capacity_ at this point, so the whole old buffer fits in the new one.
      std::memcpy(p, data_, capacity_);
      freeFn_(data_);
    }
  }
  data_ = static_cast<uint8_t*>(p);
  capacity_ = static_cast<uint32_t>(next);
  return true;
}

uint32_t HVDynamicMemStream::writeSlow(const void* buffer, uint32_t count) {
  if (!open_) return 0;
  eof_ = false;
  if (count == 0) return 0;
  // Added in 64 bits, because position_ plus count can exceed 32 bits and would otherwise wrap to
  // a small size that passes the check in grow.
  const uint64_t needed = static_cast<uint64_t>(position_) + count;
  if (!grow(needed)) {
    lastError_ = HV_STATUS_STREAM_OUT_OF_MEMORY;
    return 0;
  }
  // A gap left by a seek beyond the end reads as zeros.
  if (position_ > size_) std::memset(data_ + size_, 0, position_ - size_);
  std::memcpy(data_ + position_, buffer, count);
  position_ += count;
  if (position_ > size_) size_ = position_;
  return count;
}

HVStatus HVDynamicMemStream::seek(int64_t offset, HVSeekDir origin) {
  if (offset < INT32_MIN || offset > INT32_MAX) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  int64_t base = 0;
  switch (origin) {
    case HV_SEEK_BEGIN: base = 0; break;
    case HV_SEEK_CUR: base = position_; break;
    case HV_SEEK_END: base = size_; break;
    default: return HV_STATUS_FAILURE;
  }
  // A closed stream has no position to move.
  if (!open_) return HV_STATUS_FAILURE;
  const int64_t target = base + offset;
  if (target < 0) {
    eof_ = false;
    return HV_STATUS_FAILURE;
  }
  // The end of the data is no limit here; memory is claimed only when a write follows. A refused
  // target leaves position_ as it was.
  if (target > kMaxSize) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  eof_ = false;
  position_ = static_cast<uint32_t>(target);
  return HV_STATUS_SUCCESS;
}

int64_t HVDynamicMemStream::tell() {
  lastError_ = HV_STATUS_FAILURE;
  if (!open_) return -1;
  return static_cast<int64_t>(position_);
}

// The copy has its own buffer and starts closed, whatever the state of this stream. Null means
// that an allocation failed.
std::unique_ptr<HVStream> HVDynamicMemStream::duplicate() {
  auto copy = std::unique_ptr<HVDynamicMemStream>(new (std::nothrow) HVDynamicMemStream());
  if (!copy) return nullptr;
  // The copy's destructor releases its buffer through its own freeFn_, so it needs the same
  // functions as the allocation below.
  copy->allocateFn_ = allocateFn_;
  copy->freeFn_ = freeFn_;
  copy->reallocateFn_ = reallocateFn_;
  copy->growth_ = growth_;
  copy->initialSize_ = initialSize_;
  if (capacity_ != 0) {
    void* p = allocateFn_(capacity_);
    if (p == nullptr) return nullptr;
    copy->data_ = static_cast<uint8_t*>(p);
    copy->capacity_ = capacity_;
    if (size_ != 0) std::memcpy(copy->data_, data_, size_);
    copy->size_ = size_;
  }
  return copy;
}

}  // namespace Halvern
