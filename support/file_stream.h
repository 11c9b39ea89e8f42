// The two file streams.
//
// HVFile64Stream works on a file descriptor with 64-bit offsets; it is the
// stream input files are read with. Reads go through a read-ahead buffer
// inside the stream, so that a run of small reads does not cost a system call
// each; a seek or a write drops the buffer, and tell() answers the position of
// the next byte the caller will get, as if there were no buffer.
//
// HVFileStream works on a standard-I/O file and keeps offsets and positions
// within signed 32 bits.
//
// Both remember whether their last transfer was a read or a write: a read
// after a write, or a write after a read, first seeks by 0 from the current
// position (through the stream's own seek), as standard I/O demands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/file_spec.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

// The direction of a file stream's last transfer.
enum HVStreamDirection : int32_t {
  HV_DIRECTION_NONE = 1,
  HV_DIRECTION_READING = 2,
  HV_DIRECTION_WRITING = 3,
};

class HVFile64Stream final : public HVStream {
 public:
  // Bytes read ahead per system call.
  static constexpr uint32_t kBufferSize = 128 * 1024;
  // Reads of at least this many bytes that the buffer cannot serve go
  // straight into the caller's memory.
  static constexpr uint32_t kDirectReadSize = 16 * 1024;

  HVFile64Stream() = default;
  ~HVFile64Stream() override;
  HVFile64Stream(const HVFile64Stream&) = delete;
  HVFile64Stream& operator=(const HVFile64Stream&) = delete;

  bool isEOF() override { return eof_; }
  bool isOpen() override { return fd_ >= 0; }
  // Mode letters, found anywhere in the mode: "r" opens an existing file for
  // reading, otherwise "w" creates or truncates one for writing, otherwise
  // the open fails with HV_STATUS_FAILURE; "+" adds the other access. A
  // directory does not open (HV_STATUS_FAILURE).
  HV_MUST_USE HVStatus open() override;
  HV_MUST_USE HVStatus close() override;
  uint32_t read(void* buffer, uint32_t count) override {
    const uint8_t* from = next_;
    if (count - 1 < static_cast<size_t>(end_ - from)) {
      next_ = from + count;
      eof_ = false;
      copySmall(static_cast<uint8_t*>(buffer), from, count);
      return count;
    }
    return readSlow(static_cast<uint8_t*>(buffer), count);
  }
  uint32_t write(const void* buffer, uint32_t count) override;
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override;
  int64_t tell() override;
  std::unique_ptr<HVStream> duplicate() override;
  HV_MUST_USE HVStatus getLastError() override { return HV_STATUS_FAILURE; }
  const char* getID() override { return id_ ? id_.get() : ""; }

  // `path` in the ANSI code page (UTF-8 on this platform).
  HV_MUST_USE virtual HVStatus initialize(const char* path, const char* mode);
  HV_MUST_USE virtual HVStatus initialize(const HVFileSpec& spec, const char* mode);

  // Copies `count` bytes of this file from `position` on into `out` at its
  // position, in the kernel (copy_file_range) as far as it can; `copied`
  // receives how many it copied (the caller copies the rest another way).
  // `out` stands behind the copied bytes afterwards; this file's position
  // is left where it was.
  HV_MUST_USE HVStatus copyRangeTo(HVFile64Stream& out, int64_t position, uint64_t count, uint64_t& copied);
  // Reads up to `count` bytes at `position` straight into `buffer`, in as
  // few system calls as it takes (pread: the stream's position and its
  // read-ahead are left alone); the bytes read, fewer at the end of the file
  // or after a failed read.
  uint32_t readAt(int64_t position, void* buffer, uint32_t count);

 private:
  uint32_t bufferedCount() const { return static_cast<uint32_t>(end_ - next_); }
  static void copySmall(uint8_t* out, const uint8_t* in, uint32_t count) {
    if (count == 1) {
      *out = *in;
      return;
    }
    if (count <= 8) {
      for (uint32_t i = 0; i < count; ++i) out[i] = in[i];
      return;
    }
    std::memcpy(out, in, count);
  }
  uint32_t readSlow(uint8_t* buffer, uint32_t count);
  void dropBuffer() {
    next_ = nullptr;
    end_ = nullptr;
  }
  // The kernel's file offset; -1 when it cannot be had.
  int64_t kernelPosition();

  int fd_ = -1;
  bool eof_ = false;
  HVFileSpec spec_;
  std::unique_ptr<char[]> mode_;
  std::unique_ptr<char[]> id_;
  HVStreamDirection direction_ = HV_DIRECTION_NONE;
  // Read-ahead: the bytes [next_, end_) of buffer_ are the next ones of the
  // file; the kernel offset (kernelPos_, -1 when not known) stands behind
  // them. Both null when nothing is buffered.
  std::unique_ptr<uint8_t[]> buffer_;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  int64_t kernelPos_ = -1;
};

class HVFileStream final : public HVStream {
 public:
  HVFileStream() = default;
  ~HVFileStream() override;
  HVFileStream(const HVFileStream&) = delete;
  HVFileStream& operator=(const HVFileStream&) = delete;

  // The standard library's end-of-file indicator; false while not open.
  bool isEOF() override;
  bool isOpen() override { return file_ != nullptr; }
  // HV_STATUS_STREAM_INVALID_STATE when open, HV_STATUS_STREAM_NOT_INITIALIZED
  // before initialize; a failed open answers errno when it is set, else 1.
  HV_MUST_USE HVStatus open() override;
  HV_MUST_USE HVStatus close() override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  // Offsets outside signed 32 bits give HV_STATUS_STREAM_INVALID_ARGUMENTS; a
  // new position that does not fit in signed 32 bits gives HV_STATUS_FAILURE
  // and leaves the position.
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override;
  // -1 on failure and for a position beyond 2^31 - 1.
  int64_t tell() override;
  int64_t positionLimit() const override { return INT32_MAX; }
  std::unique_ptr<HVStream> duplicate() override;
  HV_MUST_USE HVStatus getLastError() override { return HV_STATUS_FAILURE; }
  const char* getID() override { return id_ ? id_.get() : ""; }

  // `path` in the ANSI code page (UTF-8 on this platform).
  HV_MUST_USE virtual HVStatus initialize(const char* path, const char* mode);
  HV_MUST_USE virtual HVStatus initialize(const HVFileSpec& spec, const char* mode);

  // Copies `count` bytes of this file from `position` on into `out` at its
  // position, in the kernel (copy_file_range) as far as it can; `copied`
  // receives how many it copied (the caller copies the rest another way).
  // `out` stands behind the copied bytes afterwards; this file's position
  // is left where it was.
  HV_MUST_USE HVStatus copyRangeTo(HVFile64Stream& out, int64_t position, uint64_t count, uint64_t& copied);
  // Reads up to `count` bytes at `position` straight into `buffer`, in as
  // few system calls as it takes (pread: the stream's position and its
  // read-ahead are left alone); the bytes read, fewer at the end of the file
  // or after a failed read.
  uint32_t readAt(int64_t position, void* buffer, uint32_t count);
  HV_MUST_USE virtual HVStatus initialize(const char8_t* utf8Path, const char* mode);
  HV_MUST_USE virtual HVStatus initialize(const char16_t* widePath, const char16_t* wideMode);

 private:
  FILE* file_ = nullptr;
  HVStreamDirection direction_ = HV_DIRECTION_NONE;
  HVFileSpec spec_;
  std::unique_ptr<char[]> mode_;
  std::unique_ptr<char[]> id_;
};

}  // namespace Halvern
