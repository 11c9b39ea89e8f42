// Thin lock wrappers whose operations answer statuses. Both kinds may be
// taken again by the thread that holds them (each lock needs a matching
// unlock).
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/status.h"

namespace Halvern {

// A process-private mutex. Creation happens in the constructor; when it
// fails the mutex stays closed and lock() answers
// HV_STATUS_UTILS_MUTEX_LOCK. A holder that ends without unlocking abandons
// the mutex; the next lock() takes it over and succeeds.
class HVMutex {
 public:
  HVMutex();
  ~HVMutex();
  HVMutex(const HVMutex&) = delete;
  HVMutex& operator=(const HVMutex&) = delete;

  // Waits without a time-out.
  HV_MUST_USE HVStatus lock();
  // HV_STATUS_UTILS_MUTEX_UNLOCK when the calling thread does not hold it.
  HV_MUST_USE HVStatus unlock();
  // Frees the mutex; later locks fail. The calling thread's own holds are
  // released first; a mutex still held by another thread is left allocated
  // (not freed under its holder).
  void close();
  bool isOpen() const { return handle_ != nullptr; }

 private:
  std::unique_ptr<pthread_mutex_t> handle_;  // null when closed
  // The holding thread and its recursion depth; depth_ is touched only by
  // the holder.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// A lock that its owner initialises once, takes around each short operation
// and destroys when done.
class HVCriticalSection {
 public:
  HVCriticalSection() = default;
  ~HVCriticalSection();
  HVCriticalSection(const HVCriticalSection&) = delete;
  HVCriticalSection& operator=(const HVCriticalSection&) = delete;

  // HV_STATUS_UTILS_CRITICAL_SECTION_INIT when already initialised.
  HV_MUST_USE HVStatus init();
  // HV_STATUS_UTILS_CRITICAL_SECTION_INIT when not initialised.
  HV_MUST_USE HVStatus lock();
  // HV_STATUS_UTILS_CRITICAL_SECTION_INIT when not initialised;
  // HV_STATUS_UTILS_MUTEX_UNLOCK when the calling thread does not hold it.
  HV_MUST_USE HVStatus unlock();
  // Frees the lock when initialised; it may be initialised again afterwards.
  void destroy();

 private:
  bool initialized_ = false;
  pthread_mutex_t section_{};
};

}  // namespace Halvern
