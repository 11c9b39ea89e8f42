// A read-only mapping of a byte range of a regular file, for readers that
// take bytes in place rather than copying them through read().
//
// A mapped page whose file has shrunk beneath it cannot be read: the kernel
// raises SIGBUS on the access. While a mapping lives, a handler stands for
// such faults inside it: the page is replaced by a page of zeros, the access
// goes on, and the mapping reports itself faulted, so that its reader can
// fail with a status instead of the process dying. A SIGBUS outside every
// mapping goes to the handler that stood before (the default action when
// there was none).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Halvern {

class HVFileMapping {
 public:
  HVFileMapping() = default;
  ~HVFileMapping() { unmap(); }
  HVFileMapping(const HVFileMapping&) = delete;
  HVFileMapping& operator=(const HVFileMapping&) = delete;

  // The size of the regular file open on `fd` (fstat); -1 for anything else
  // or on failure.
  static int64_t regularFileSize(int fd);

  // Maps [position, position + count) of the file open on `fd` for reading,
  // the range widened to whole pages; the old mapping goes first either way.
  // `sequential`: the range will be read from front to back. False when
  // nothing is mapped (count 0, a negative position, or mmap refused).
  bool map(int fd, int64_t position, uint64_t count, bool sequential);
  void unmap();
  bool mapped() const { return base_ != nullptr; }
  // The byte at a file position inside the mapped range.
  const uint8_t* at(int64_t position) const { return base_ + (position - baseOffset_); }
  // Whether a page of the current mapping could not be read (its bytes read
  // as zeros). Stays set until the mapping goes.
  bool faulted() const;

 private:
  uint8_t* base_ = nullptr;
  size_t length_ = 0;
  int64_t baseOffset_ = 0;  // file offset of base_ (a page boundary)
  int slot_ = -1;           // in the fault handler's table
};

}  // namespace Halvern
