#include "support/file_mapping.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Halvern {

namespace {

// The live mappings, for the fault handler: [begin, end) of each, and
// whether a page in it faulted. A mapping that finds no free entry is not
// made (its reader reads the plain way).
constexpr int kSlots = 16;
struct MappingSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<int> faulted{0};
  std::atomic<bool> taken{false};
};
MappingSlot gSlots[kSlots];
uintptr_t gPageSize = 4096;
struct sigaction gPreviousBus;
std::once_flag gInstallOnce;
bool gInstalled = false;

void onBusError(int signal, siginfo_t* info, void* context) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappingSlot& slot : gSlots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (address < begin || address >= end) continue;
    // The page lies beyond the file's end now: zeros stand in for it.
    void* page = reinterpret_cast<void*>(address & ~(gPageSize - 1));
    if (::mmap(page, gPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      slot.faulted.store(1, std::memory_order_release);
      return;
    }
    break;
  }
  // Not a fault of ours: the handler that stood before takes it.
  if ((gPreviousBus.sa_flags & SA_SIGINFO) != 0 && gPreviousBus.sa_sigaction != nullptr) {
    gPreviousBus.sa_sigaction(signal, info, context);
    return;
  }
  if (gPreviousBus.sa_handler != SIG_DFL && gPreviousBus.sa_handler != SIG_IGN &&
      gPreviousBus.sa_handler != nullptr) {
    gPreviousBus.sa_handler(signal);
    return;
  }
  // The default action: the access faults again and ends the process.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void installHandler() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) gPageSize = static_cast<uintptr_t>(page);
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  gInstalled = ::sigaction(SIGBUS, &action, &gPreviousBus) == 0;
}

int takeSlot() {
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (gSlots[i].taken.compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

}  // namespace

int64_t HVFileMapping::regularFileSize(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool HVFileMapping::map(int fd, int64_t position, uint64_t count, bool sequential) {
  unmap();
  if (fd < 0 || position < 0 || count == 0) return false;
  std::call_once(gInstallOnce, installHandler);
  if (!gInstalled) return false;
  const int64_t offset = position & ~static_cast<int64_t>(gPageSize - 1);
  const uint64_t length = count + static_cast<uint64_t>(position - offset);
  if (length > SIZE_MAX) return false;
  const int slot = takeSlot();
  if (slot < 0) return false;
  void* base = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, offset);
  if (base == MAP_FAILED) {
    gSlots[slot].taken.store(false);
    return false;
  }
  if (sequential) (void)::madvise(base, static_cast<size_t>(length), MADV_SEQUENTIAL);  // a hint
  base_ = static_cast<uint8_t*>(base);
  length_ = static_cast<size_t>(length);
  baseOffset_ = offset;
  slot_ = slot;
  MappingSlot& s = gSlots[slot];
  s.faulted.store(0, std::memory_order_relaxed);
  s.begin.store(reinterpret_cast<uintptr_t>(base_), std::memory_order_release);
  s.end.store(reinterpret_cast<uintptr_t>(base_) + length_, std::memory_order_release);
  return true;
}

void HVFileMapping::unmap() {
  if (base_ == nullptr) return;
  MappingSlot& s = gSlots[slot_];
  s.end.store(0, std::memory_order_release);
  s.begin.store(0, std::memory_order_release);
  (void)::munmap(base_, length_);  // a valid mapping of ours
  s.faulted.store(0, std::memory_order_relaxed);
  s.taken.store(false, std::memory_order_release);
  base_ = nullptr;
  length_ = 0;
  baseOffset_ = 0;
  slot_ = -1;
}

bool HVFileMapping::faulted() const {
  return slot_ >= 0 && gSlots[slot_].faulted.load(std::memory_order_acquire) != 0;
}

}  // namespace Halvern
