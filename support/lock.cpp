#include "support/lock.h"

#include <cerrno>
#include <new>

namespace Halvern {
namespace {

// Recursive; robust when asked, so that a holder's exit abandons the mutex
// instead of leaving it locked for ever.
bool initRecursiveMutex(pthread_mutex_t* m, bool robust) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
  if (ok && robust) ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
  if (ok) ok = pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

}  // namespace

HVMutex::HVMutex() {
  std::unique_ptr<pthread_mutex_t> m(new (std::nothrow) pthread_mutex_t);
  if (m == nullptr || !initRecursiveMutex(m.get(), true)) return;
  handle_ = std::move(m);
}

HVMutex::~HVMutex() { close(); }

HVStatus HVMutex::lock() {
  if (handle_ == nullptr) return HV_STATUS_UTILS_MUTEX_LOCK;
  const int rc = pthread_mutex_lock(handle_.get());
  if (rc == EOWNERDEAD) {
    // Abandoned by a holder that ended: it is ours now, once.
    if (pthread_mutex_consistent(handle_.get()) != 0) return HV_STATUS_UTILS_MUTEX_LOCK;
    depth_ = 0;
  } else if (rc != 0) {
    return HV_STATUS_UTILS_MUTEX_LOCK;
  }
  if (depth_++ == 0) owner_.store(std::this_thread::get_id());
  return HV_STATUS_SUCCESS;
}

HVStatus HVMutex::unlock() {
  if (handle_ == nullptr) return HV_STATUS_UTILS_MUTEX_UNLOCK;
  if (owner_.load() != std::this_thread::get_id()) return HV_STATUS_UTILS_MUTEX_UNLOCK;
  if (--depth_ == 0) owner_.store(std::thread::id());
  if (pthread_mutex_unlock(handle_.get()) != 0) return HV_STATUS_UTILS_MUTEX_UNLOCK;
  return HV_STATUS_SUCCESS;
}

void HVMutex::close() {
  if (handle_ == nullptr) return;
  pthread_mutex_t* m = handle_.get();
  // Release the calling thread's own holds, then make sure nobody else holds
  // it before it is freed.
  while (owner_.load() == std::this_thread::get_id()) (void)unlock();  // teardown
  const int rc = pthread_mutex_trylock(m);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
  if (rc != 0 && rc != EOWNERDEAD) {
    // Held by another thread: leave the memory to its holder.
    static_cast<void>(handle_.release());
    return;
  }
  pthread_mutex_unlock(m);
  pthread_mutex_destroy(m);
  handle_.reset();
  depth_ = 0;
}

HVCriticalSection::~HVCriticalSection() { destroy(); }

HVStatus HVCriticalSection::init() {
  if (initialized_) return HV_STATUS_UTILS_CRITICAL_SECTION_INIT;
  if (!initRecursiveMutex(&section_, false)) return HV_STATUS_UTILS_CRITICAL_SECTION_INIT;
  initialized_ = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVCriticalSection::lock() {
  if (!initialized_) return HV_STATUS_UTILS_CRITICAL_SECTION_INIT;
  if (pthread_mutex_lock(&section_) != 0) return HV_STATUS_UTILS_MUTEX_LOCK;
  return HV_STATUS_SUCCESS;
}

HVStatus HVCriticalSection::unlock() {
  if (!initialized_) return HV_STATUS_UTILS_CRITICAL_SECTION_INIT;
  if (pthread_mutex_unlock(&section_) != 0) return HV_STATUS_UTILS_MUTEX_UNLOCK;
  return HV_STATUS_SUCCESS;
}

void HVCriticalSection::destroy() {
  if (!initialized_) return;
  pthread_mutex_destroy(&section_);
  initialized_ = false;
}

}  // namespace Halvern
