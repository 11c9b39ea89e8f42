/*
 * Maps window positions to inner ones by adding start_, and keeps no position of its own: the
 * inner stream's position is the only one. Windows sharing an inner stream therefore move each
 * other, and closing one closes it for all. initialize must precede open, which places the inner
 * stream at the window's start.
 */
#include "support/sub_stream.h"

#include <new>

namespace Halvern {

HVSubStream::~HVSubStream() { releaseInner(); }

void HVSubStream::releaseInner() {
  // Closes a borrowed stream too, and must come before the reset, which may delete the object
  // inner_ points to.
  if (inner_ != nullptr) (void)inner_->close();  // released either way
  ownedInner_.reset();
  inner_ = nullptr;
  start_ = 0;
  end_ = 0;
}

HVStatus HVSubStream::initialize(HVStream* inner, int64_t start, int64_t end, bool ownsInner) {
  releaseInner();
  // Set before the range checks, so a refused range still leaves the window attached to the inner
  // stream, without owning it.
  inner_ = inner;
  start_ = start;
  end_ = end;
  eof_ = false;
  if (end < start) return HV_STATUS_FAILURE;
  if (start < 0) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  if (ownsInner) ownedInner_.reset(inner);
  return HV_STATUS_SUCCESS;
}

bool HVSubStream::isOpen() { return inner_ != nullptr && inner_->isOpen(); }

HVStatus HVSubStream::open() {
  if (inner_ == nullptr) return HV_STATUS_STREAM_NOT_INITIALIZED;
  eof_ = false;
  // An inner stream that is already open is only moved to the window's start.
  if (!inner_->isOpen()) HV_RETURN_IF_ERROR(inner_->open());
  return inner_->seek(start_, HV_SEEK_BEGIN);
}

HVStatus HVSubStream::close() {
  if (inner_ == nullptr) return HV_STATUS_SUCCESS;
  return inner_->close();
}

uint32_t HVSubStream::read(void* buffer, uint32_t count) {
  if (inner_ == nullptr) return 0;
  const int64_t pos = inner_->tell();
  // A failed tell, or an inner position moved before the window by someone
  // else: nothing is read from outside the range.
  if (pos < start_) {
    eof_ = false;
    return 0;
  }
  if (pos >= end_) {
    eof_ = true;
    return 0;
  }
  const int64_t remaining = end_ - pos;
  // For the window [100, 150) with the inner position at 130, a read of 64 is cut to 20 and marks
  // the end. A read of exactly 20 does not; the next one does.
  if (remaining < count) {
    const uint32_t got = inner_->read(buffer, static_cast<uint32_t>(remaining));
    eof_ = true;
    return got;
  }
  const uint32_t got = inner_->read(buffer, count);
  eof_ = got < count;
  return got;
}

uint32_t HVSubStream::write(const void* buffer, uint32_t count) {
  eof_ = false;
  if (inner_ == nullptr) return 0;
  const int64_t pos = inner_->tell();
  // The window never grows: a write at its end stores nothing, and one crossing it is shortened,
  // which the caller sees from the count.
  if (pos < start_ || pos >= end_) return 0;
  const int64_t remaining = end_ - pos;
  const uint32_t n = remaining < count ? static_cast<uint32_t>(remaining) : count;
  return inner_->write(buffer, n);
}

HVStatus HVSubStream::seek(int64_t offset, HVSeekDir origin) {
  if (inner_ == nullptr) return HV_STATUS_STREAM_NOT_INITIALIZED;
  int64_t base = 0;
  switch (origin) {
    case HV_SEEK_BEGIN: base = start_; break;
    case HV_SEEK_CUR:
      base = inner_->tell();
      if (base < 0) return inner_->getLastError();
      break;
    case HV_SEEK_END: base = end_; break;
    default: return HV_STATUS_FAILURE;
  }
  eof_ = false;
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  // Compared in inner positions, and the end itself is allowed. In [100, 150), -10 from the end
  // gives 140, which tell reports as 40.
  if (target < start_ || target > end_) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  return inner_->seek(target, HV_SEEK_BEGIN);
}

int64_t HVSubStream::tell() {
  if (inner_ == nullptr) return -1;
  const int64_t pos = inner_->tell();
  if (pos < 0) return pos;
  return pos - start_;
}

int64_t HVSubStream::positionLimit() const {
  if (inner_ == nullptr) return INT64_MAX;
  const int64_t limit = inner_->positionLimit();
  // INT64_MAX means no limit and is passed on unchanged. Otherwise a limit of 2147483647 with
  // start 100 becomes 2147483547.
  return limit == INT64_MAX ? INT64_MAX : limit - start_;
}

std::unique_ptr<HVStream> HVSubStream::duplicate() {
  if (inner_ == nullptr) return nullptr;
  auto copy = std::unique_ptr<HVSubStream>(new (std::nothrow) HVSubStream());
  if (!copy) return nullptr;
  // The copy only borrows the inner stream, which must outlive it.
  if (copy->initialize(inner_, start_, end_, false) != HV_STATUS_SUCCESS) {
    // Never close the shared inner stream on the way out.
    copy->inner_ = nullptr;
    return nullptr;
  }
  return copy;
}

}  // namespace Halvern
