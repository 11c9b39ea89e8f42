/*
 * Exercises two re-entrant locks that report misuse through a status: one usable from construction
 * until close(), the other only between init() and destroy(). The tests first walk a single lock
 * through its states, then try it from a second thread, and last let four threads compete for it.
 * Helper threads are joined before their results are read, so the plain variables they write need
 * no locking of their own.
 */
#include "support/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Halvern {
namespace {

TEST(Mutex, HolderMayTakeItAgain) {
  HVMutex m;
  ASSERT_TRUE(m.isOpen());
  EXPECT_EQ(m.lock(), HV_STATUS_SUCCESS);
  EXPECT_EQ(m.lock(), HV_STATUS_SUCCESS);
  EXPECT_EQ(m.unlock(), HV_STATUS_SUCCESS);
  EXPECT_EQ(m.unlock(), HV_STATUS_SUCCESS);
  // Not held any more.
  EXPECT_EQ(m.unlock(), HV_STATUS_UTILS_MUTEX_UNLOCK);
}

TEST(Mutex, OnlyTheHolderMayUnlock) {
  HVMutex m;
  ASSERT_EQ(m.lock(), HV_STATUS_SUCCESS);
  HVStatus other = HV_STATUS_SUCCESS;
  // The other thread tries to unlock while this one still holds the mutex. Its refusal must leave
  // the hold intact, which the successful unlock below confirms.
  std::thread([&] { other = m.unlock(); }).join();
  EXPECT_EQ(other, HV_STATUS_UTILS_MUTEX_UNLOCK);
  EXPECT_EQ(m.unlock(), HV_STATUS_SUCCESS);
}

TEST(Mutex, ClosedMutexAnswersErrors) {
  HVMutex m;
  ASSERT_EQ(m.lock(), HV_STATUS_SUCCESS);
  m.close();  // releases the caller's own hold
  EXPECT_FALSE(m.isOpen());
  EXPECT_EQ(m.lock(), HV_STATUS_UTILS_MUTEX_LOCK);
  EXPECT_EQ(m.unlock(), HV_STATUS_UTILS_MUTEX_UNLOCK);
  m.close();  // a second close does nothing
}

TEST(Mutex, AbandonedMutexCountsAsAcquired) {
  HVMutex m;
  std::thread([&] { ASSERT_EQ(m.lock(), HV_STATUS_SUCCESS); }).join();  // ends holding it
  // The owner is gone without unlocking, so this call must neither block nor pass on a special
  // status for the abandoned state.
  EXPECT_EQ(m.lock(), HV_STATUS_SUCCESS);
  EXPECT_EQ(m.unlock(), HV_STATUS_SUCCESS);
  // Usable as ever afterwards, from any thread.
  HVStatus other = HV_STATUS_FAILURE;
  std::thread([&] {
    other = m.lock();
    if (other == HV_STATUS_SUCCESS) other = m.unlock();
  }).join();
  EXPECT_EQ(other, HV_STATUS_SUCCESS);
}

// Increments a plain counter under the lock from several threads.
template <typename Lock>
int64_t countUnder(Lock& lock) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // Deliberately not atomic: an overlap of two threads can lose an increment and leave the total
  // below 80000.
  int64_t counter = 0;
  // Atomic because it is also raised when lock() fails, that is, without mutual exclusion.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (lock.lock() != HV_STATUS_SUCCESS) ++failures;
        ++counter;
        if (lock.unlock() != HV_STATUS_SUCCESS) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  return counter;
}

TEST(Mutex, SerialisesThreads) {
  HVMutex m;
  EXPECT_EQ(countUnder(m), 4 * 20000);
}

TEST(CriticalSection, AnswersStatusesOfItsState) {
  HVCriticalSection cs;
  EXPECT_EQ(cs.lock(), HV_STATUS_UTILS_CRITICAL_SECTION_INIT);
  EXPECT_EQ(cs.unlock(), HV_STATUS_UTILS_CRITICAL_SECTION_INIT);
  ASSERT_EQ(cs.init(), HV_STATUS_SUCCESS);
  // A second init() on a live section is refused with the same status as using one that has none.
  EXPECT_EQ(cs.init(), HV_STATUS_UTILS_CRITICAL_SECTION_INIT);
  EXPECT_EQ(cs.lock(), HV_STATUS_SUCCESS);
  EXPECT_EQ(cs.lock(), HV_STATUS_SUCCESS);  // the holder may re-enter
  EXPECT_EQ(cs.unlock(), HV_STATUS_SUCCESS);
  EXPECT_EQ(cs.unlock(), HV_STATUS_SUCCESS);
  // Two locks took two unlocks; the third finds no hold and answers with the mutex status, not the
  // critical section one.
  EXPECT_EQ(cs.unlock(), HV_STATUS_UTILS_MUTEX_UNLOCK);  // not held
  cs.destroy();
  EXPECT_EQ(cs.lock(), HV_STATUS_UTILS_CRITICAL_SECTION_INIT);
  cs.destroy();  // nothing left to destroy
  EXPECT_EQ(cs.init(), HV_STATUS_SUCCESS);
}

TEST(CriticalSection, SerialisesThreads) {
  HVCriticalSection cs;
  ASSERT_EQ(cs.init(), HV_STATUS_SUCCESS);
  EXPECT_EQ(countUnder(cs), 4 * 20000);
}

}  // namespace
}  // namespace Halvern
