/*
 * Implements two file streams over the same spec and mode handling, one on a raw descriptor with
 * its own read-ahead, the other on standard I/O. Both expect initialize, then open, then
 * transfers, then close; initialize closes the old target and leaves the stream closed. In the
 * descriptor stream next_, end_ and kernelPos_ together define the caller's position, so reads,
 * writes, seeks and tell must keep them in step. Writes there go straight to the descriptor, which
 * lets copyRangeTo work in the kernel without flushing anything first.
 */
#include "support/file_stream.h"

#include <cerrno>
#include <new>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/utf.h"

namespace Halvern {

namespace {

// Held as int64_t so that 64-bit offsets are compared with them before any narrowing.
constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

// The text must not be null. The count n + 1 takes the terminating NUL along, so the copy is a
// complete C string.
std::unique_ptr<char[]> copyText(const char* text) {
  const size_t n = std::strlen(text);
  auto out = std::make_unique<char[]>(n + 1);
  std::memcpy(out.get(), text, n + 1);
  return out;
}

// "file://" and the path for an absolute spec, else the path alone; every
// '\' turned into '/'.
std::unique_ptr<char[]> buildIdentifier(const HVFileSpec& spec) {
  std::string id = spec.isAbsolute() ? "file://" : "";
  id += spec.path();
  auto out = copyText(id.c_str());
  toForwardSlashes(out.get());
  return out;
}

// One read(2), repeated on EINTR: bytes read, 0 at the end, -1 on failure.
ssize_t readOnce(int fd, uint8_t* out, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, out, count);
    // A read interrupted by a signal before it delivered anything is not an error, so it is tried
    // again.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads until `count` bytes arrived, the end is met or a read fails.
// `failed` tells the last two apart.
size_t readFully(int fd, uint8_t* out, size_t count, bool& failed) {
  failed = false;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = readOnce(fd, out + done, count - done);
    if (n < 0) {
      failed = true;
      break;
    }
    // Zero bytes means the end of the file; a short but positive count does not, so the loop asks
    // again for the remainder.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes until everything is accepted or a write fails. There is no failure flag: a result below
// `count` is how the caller learns of it.
size_t writeFully(int fd, const uint8_t* in, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, in + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

// ---- HVFile64Stream ------------------------------------------------------------

HVFile64Stream::~HVFile64Stream() { (void)close(); }  // best effort

HVStatus HVFile64Stream::initialize(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  HVFileSpec spec;
  // A refused path returns here, before the old target is closed, so the stream keeps what it had.
  HV_RETURN_IF_ERROR(spec.setAnsi(path));
  return initialize(spec, mode);
}

HVStatus HVFile64Stream::initialize(const HVFileSpec& spec, const char* mode) {
  if (spec.path() == nullptr || mode == nullptr) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  // The spec may be our own; copy it before the old target goes.
  HVFileSpec newSpec(spec);
  // Copied before mode_ is replaced, because `mode` may point into it. If this allocation throws,
  // the old target is still open and unchanged.
  auto newMode = copyText(mode);
  (void)close();  // the old target is let go either way
  spec_ = newSpec;
  mode_ = std::move(newMode);
  id_ = buildIdentifier(spec_);
  eof_ = false;
  return HV_STATUS_SUCCESS;
}

HVStatus HVFile64Stream::open() {
  if (fd_ >= 0) return HV_STATUS_STREAM_INVALID_STATE;
  if (spec_.path() == nullptr || !mode_) return HV_STATUS_STREAM_NOT_INITIALIZED;
  eof_ = false;
  const char* mode = mode_.get();
  const bool update = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC;
  // 'r' is tested first, so "rw" opens read-only, while "w+" gives read and write access with
  // creation and truncation. Other letters, such as 'b', are ignored when 'r' or 'w' is present.
  if (std::strchr(mode, 'r') != nullptr) {
    flags |= update ? O_RDWR : O_RDONLY;
  } else if (std::strchr(mode, 'w') != nullptr) {
    flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
  } else {
    return HV_STATUS_FAILURE;
  }
  int fd = -1;
  do {
    fd = ::open(spec_.ansiPath(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return HV_STATUS_FAILURE;
  // open(2) accepts a directory for reading; a stream never stands on one.
  struct stat st;
  // The descriptor is stored in fd_ after this check, so a failure must close the local one or it
  // would leak.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return HV_STATUS_FAILURE;
  }
  fd_ = fd;
  // A newly opened descriptor stands at offset 0, so the position is known without asking the
  // kernel.
  kernelPos_ = 0;
  direction_ = HV_DIRECTION_NONE;
  dropBuffer();
  return HV_STATUS_SUCCESS;
}

HVStatus HVFile64Stream::close() {
  if (fd_ < 0) return HV_STATUS_SUCCESS;
  const int rc = ::close(fd_);
  // Cleared whatever close(2) answered, so that a second close, or the destructor, cannot close a
  // descriptor number that has since been reused.
  fd_ = -1;
  kernelPos_ = -1;
  direction_ = HV_DIRECTION_NONE;
  // The read-ahead memory stays for the next open.
  dropBuffer();
  // Linux releases the descriptor even when close(2) is interrupted.
  return (rc == 0 || errno == EINTR) ? HV_STATUS_SUCCESS : HV_STATUS_FAILURE;
}

// Returns the tracked offset and asks the kernel when it is unknown. This is the offset behind the
// read-ahead, not the caller's position; tell() makes that correction.
int64_t HVFile64Stream::kernelPosition() {
  if (kernelPos_ < 0 && fd_ >= 0) kernelPos_ = ::lseek(fd_, 0, SEEK_CUR);
  return kernelPos_;
}

// Serves the reads that the inline read() cannot take from the buffer alone. A count of 0 also
// arrives here, because count - 1 wraps to the largest 32-bit value there.
uint32_t HVFile64Stream::readSlow(uint8_t* out, uint32_t count) {
  if (fd_ < 0) return 0;
  if (direction_ == HV_DIRECTION_WRITING) {
    if (seek(0, HV_SEEK_CUR) != HV_STATUS_SUCCESS) return 0;
  }
  direction_ = HV_DIRECTION_READING;
  if (count == 0) return 0;
  // Failure to get the buffer is tolerated: without it, the loop below reads directly into the
  // caller's memory for any size.
  if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);

  // Buffered bytes come first, as they precede the kernel offset in the file. With 100 buffered
  // and 300 wanted, 100 are copied here and 200 remain for the loop.
  uint32_t done = bufferedCount() < count ? bufferedCount() : count;
  if (done != 0) {
    std::memcpy(out, next_, done);
    next_ += done;
  }
  bool failed = false;
  bool atEnd = false;
  while (done < count) {
    const uint32_t left = count - done;
    if (!buffer_ || left >= kDirectReadSize) {
      // Large reads go straight into the caller's memory.
      const size_t n = readFully(fd_, out + done, left, failed);
      if (kernelPos_ >= 0) kernelPos_ += static_cast<int64_t>(n);
      done += static_cast<uint32_t>(n);
      atEnd = !failed && n < left;
      break;
    }
    // Asks for a whole buffer although fewer bytes are wanted. If 200 are missing and 131072
    // arrive, 200 are copied out and next_ is set to byte 200, leaving 130872 for later reads.
    const ssize_t n = readOnce(fd_, buffer_.get(), kBufferSize);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) {
      atEnd = true;
      break;
    }
    if (kernelPos_ >= 0) kernelPos_ += n;
    const uint32_t got = static_cast<uint32_t>(n);
    const uint32_t take = got < left ? got : left;
    std::memcpy(out + done, buffer_.get(), take);
    next_ = buffer_.get() + take;
    end_ = buffer_.get() + got;
    done += take;
  }
  // A failed read with nothing delivered leaves the flag as it was; a read
  // cut short by a failure is not the end.
  if (done == 0 && failed) return 0;
  // Set when a read met the end before `count` was reached. Reading exactly the last bytes of a
  // file leaves it false; the next non-empty read returns 0 and sets it.
  eof_ = atEnd;
  return done;
}

uint32_t HVFile64Stream::write(const void* buffer, uint32_t count) {
  if (fd_ < 0) return 0;
  eof_ = false;
  // Read-ahead leaves the kernel offset beyond the caller's position, so a write without this seek
  // would land too far on. The end_ test is needed as well: a failed seek resets direction_ but
  // keeps the buffer.
  if (direction_ == HV_DIRECTION_READING || end_ != nullptr) {
    if (seek(0, HV_SEEK_CUR) != HV_STATUS_SUCCESS) return 0;
  }
  direction_ = HV_DIRECTION_WRITING;
  if (count == 0) return 0;
  const size_t n = writeFully(fd_, static_cast<const uint8_t*>(buffer), count);
  if (kernelPos_ >= 0) kernelPos_ += static_cast<int64_t>(n);
  return static_cast<uint32_t>(n);
}

HVStatus HVFile64Stream::seek(int64_t offset, HVSeekDir origin) {
  eof_ = false;
  direction_ = HV_DIRECTION_NONE;
  if (fd_ < 0) return HV_STATUS_FAILURE;
  int64_t result = -1;
  switch (origin) {
    case HV_SEEK_BEGIN:
      if (offset < 0) return HV_STATUS_FAILURE;
      // The kernel's offset already there (a read window going on where its
      // last read ended): no system call.
      result = offset == kernelPos_ ? offset : ::lseek(fd_, offset, SEEK_SET);
      break;
    case HV_SEEK_CUR: {
      // The target is counted from tell(), not with SEEK_CUR, which would start behind the
      // read-ahead. With the kernel at 131072 and 131062 bytes unread, a seek by 5 goes to 15.
      const int64_t here = tell();
      int64_t target = 0;
      if (here < 0 || __builtin_add_overflow(here, offset, &target) || target < 0) {
        return HV_STATUS_FAILURE;
      }
      result = ::lseek(fd_, target, SEEK_SET);
      break;
    }
    case HV_SEEK_END:
      result = ::lseek(fd_, offset, SEEK_END);
      break;
    default:
      return HV_STATUS_FAILURE;
  }
  // The buffer is dropped after success alone, so a failed seek leaves the caller's position and
  // the unread bytes intact.
  if (result < 0) return HV_STATUS_FAILURE;
  dropBuffer();
  kernelPos_ = result;
  return HV_STATUS_SUCCESS;
}

int64_t HVFile64Stream::tell() {
  if (fd_ < 0) return -1;
  const int64_t kernel = kernelPosition();
  if (kernel < 0) return -1;
  // Unread buffered bytes are taken off: kernel offset 131072 with 131062 bytes left answers 10.
  return kernel - static_cast<int64_t>(bufferedCount());
}

uint32_t HVFile64Stream::readAt(int64_t position, void* buffer, uint32_t count) {
  if (fd_ < 0 || position < 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    // A short result is continued from position + done, until the count is met, the end is reached
    // or an error occurs.
    const ssize_t n = ::pread(fd_, out + done, count - done, position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

HVStatus HVFile64Stream::copyRangeTo(HVFile64Stream& out, int64_t position, uint64_t count,
                                     uint64_t& copied) {
  copied = 0;
  if (fd_ < 0 || out.fd_ < 0 || position < 0) return HV_STATUS_FAILURE;
  const int64_t start = out.tell();
  if (start < 0) return HV_STATUS_FAILURE;
  loff_t from = position;
  loff_t to = start;
  while (copied < count) {
    const uint64_t left = count - copied;
    // Each request is capped at 1 GiB; a copy of 2.5 GiB asks for 1, 1 and 0.5 GiB if each request
    // is met in full.
    const size_t part = left < (size_t{1} << 30) ? static_cast<size_t>(left) : size_t{1} << 30;
    // With explicit offsets the kernel advances `from` and `to` and leaves both descriptors' own
    // offsets alone, so a partial copy continues correctly.
    const ssize_t n = ::copy_file_range(fd_, &from, out.fd_, &to, part, 0);
    if (n < 0 && errno == EINTR) continue;
    // Not supported between these files, or the end of this one: the caller
    // copies what is left.
    if (n <= 0) break;
    copied += static_cast<uint64_t>(n);
  }
  // The output's own offset has not moved, so it is set here: starting at 100 with 4096 copied, it
  // goes to 4196. Success does not mean the full count was copied; the caller must compare
  // `copied`.
  return out.seek(start + static_cast<int64_t>(copied), HV_SEEK_BEGIN);
}

// The copy is initialized but closed, with its own descriptor and position once opened. Null means
// this stream was not initialized or the copy could not be set up.
std::unique_ptr<HVStream> HVFile64Stream::duplicate() {
  if (spec_.path() == nullptr || !mode_) return nullptr;
  auto copy = std::unique_ptr<HVFile64Stream>(new (std::nothrow) HVFile64Stream());
  if (!copy || copy->initialize(spec_, mode_.get()) != HV_STATUS_SUCCESS) return nullptr;
  return copy;
}

// ---- HVFileStream --------------------------------------------------------------

HVFileStream::~HVFileStream() { (void)close(); }  // best effort

HVStatus HVFileStream::initialize(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  HVFileSpec spec;
  HV_RETURN_IF_ERROR(spec.setAnsi(path));
  return initialize(spec, mode);
}

HVStatus HVFileStream::initialize(const char8_t* utf8Path, const char* mode) {
  if (utf8Path == nullptr || mode == nullptr) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  HVFileSpec spec;
  HV_RETURN_IF_ERROR(spec.set(reinterpret_cast<const char*>(utf8Path)));
  return initialize(spec, mode);
}

HVStatus HVFileStream::initialize(const char16_t* widePath, const char16_t* wideMode) {
  if (widePath == nullptr || wideMode == nullptr) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  HVFileSpec spec;
  HV_RETURN_IF_ERROR(spec.setWide(widePath));
  std::string mode;
  // The narrow mode is a local string; the initialize called below makes its own copy, so it need
  // not outlive this call.
  if (utf16ToUtf8String(wideMode, mode) != HV_STATUS_SUCCESS) {
    return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  }
  return initialize(spec, mode.c_str());
}

HVStatus HVFileStream::initialize(const HVFileSpec& spec, const char* mode) {
  if (spec.path() == nullptr || mode == nullptr) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  HVFileSpec newSpec(spec);
  auto newMode = copyText(mode);
  (void)close();  // the old target is let go either way
  spec_ = newSpec;
  mode_ = std::move(newMode);
  id_ = buildIdentifier(spec_);
  return HV_STATUS_SUCCESS;
}

HVStatus HVFileStream::open() {
  if (file_ != nullptr) return HV_STATUS_STREAM_INVALID_STATE;
  if (spec_.path() == nullptr || !mode_) return HV_STATUS_STREAM_NOT_INITIALIZED;
  // "e": the descriptor is not inherited by child processes.
  std::string mode = mode_.get();
  // Added when missing, so a mode that already carries 'e' is passed on as it is.
  if (mode.find('e') == std::string::npos) mode += 'e';
  // Cleared so that an old error number is not reported for this open.
  errno = 0;
  file_ = spec_.openFile(mode.c_str());
  if (file_ == nullptr) {
    const int err = errno;
    return err != 0 ? static_cast<HVStatus>(err) : HV_STATUS_FAILURE;
  }
  direction_ = HV_DIRECTION_NONE;
  return HV_STATUS_SUCCESS;
}

HVStatus HVFileStream::close() {
  if (file_ == nullptr) return HV_STATUS_SUCCESS;
  // fclose writes out data still held by standard I/O, so a failure here can mean that earlier
  // writes, though counted as accepted, did not reach the file.
  const int rc = std::fclose(file_);
  file_ = nullptr;
  direction_ = HV_DIRECTION_NONE;
  return rc == 0 ? HV_STATUS_SUCCESS : HV_STATUS_FAILURE;
}

bool HVFileStream::isEOF() { return file_ != nullptr && std::feof(file_) != 0; }

uint32_t HVFileStream::read(void* buffer, uint32_t count) {
  if (file_ == nullptr) return 0;
  if (direction_ == HV_DIRECTION_WRITING) {
    // The seek resets direction_, which is then set to reading below; if it fails, nothing is
    // read.
    if (seek(0, HV_SEEK_CUR) != HV_STATUS_SUCCESS) return 0;
  }
  direction_ = HV_DIRECTION_READING;
  if (count == 0) return 0;
  return static_cast<uint32_t>(std::fread(buffer, 1, count, file_));
}

uint32_t HVFileStream::write(const void* buffer, uint32_t count) {
  if (file_ == nullptr) return 0;
  if (direction_ == HV_DIRECTION_READING) {
    if (seek(0, HV_SEEK_CUR) != HV_STATUS_SUCCESS) return 0;
  }
  direction_ = HV_DIRECTION_WRITING;
  if (count == 0) return 0;
  return static_cast<uint32_t>(std::fwrite(buffer, 1, count, file_));
}

HVStatus HVFileStream::seek(int64_t offset, HVSeekDir origin) {
  if (offset < kInt32Min || offset > kInt32Max) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  int whence = SEEK_SET;
  switch (origin) {
    case HV_SEEK_BEGIN: whence = SEEK_SET; break;
    case HV_SEEK_CUR: whence = SEEK_CUR; break;
    case HV_SEEK_END: whence = SEEK_END; break;
    default: return HV_STATUS_FAILURE;
  }
  if (file_ == nullptr) return HV_STATUS_FAILURE;
  direction_ = HV_DIRECTION_NONE;
  // Remembered so that a move beyond the limit can be undone. From 2000000000, a relative seek by
  // 1000000000 has a valid offset but ends at 3000000000, above 2147483647, so the old position is
  // restored.
  const off_t before = ::ftello(file_);
  if (::fseeko(file_, static_cast<off_t>(offset), whence) != 0) return HV_STATUS_FAILURE;
  // Positions stay within signed 32 bits, as the offsets do.
  const off_t after = ::ftello(file_);
  if (after < 0 || after > kInt32Max) {
    if (before >= 0) ::fseeko(file_, before, SEEK_SET);
    return HV_STATUS_FAILURE;
  }
  return HV_STATUS_SUCCESS;
}

int64_t HVFileStream::tell() {
  if (file_ == nullptr) return -1;
  const off_t pos = ::ftello(file_);
  if (pos < 0 || pos > kInt32Max) return -1;
  return static_cast<int64_t>(pos);
}

// Like the other stream's duplicate, this carries over spec and mode but not the open file or its
// position.
std::unique_ptr<HVStream> HVFileStream::duplicate() {
  if (spec_.path() == nullptr || !mode_) return nullptr;
  auto copy = std::unique_ptr<HVFileStream>(new (std::nothrow) HVFileStream());
  if (!copy || copy->initialize(spec_, mode_.get()) != HV_STATUS_SUCCESS) return nullptr;
  return copy;
}

}  // namespace Halvern
