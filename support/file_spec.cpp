#include "support/file_spec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "support/exception.h"
#include "support/lock.h"
#include "support/utf.h"

namespace Halvern {
namespace {

constexpr char kSeparator = '/';
const char kEmptyExtension[] = "";

// Holds the file-spec mutex for one scope. Lock and unlock statuses are not
// examined: a closed mutex (after the static destructors ran) degrades to no
// locking, which the single-threaded system never notices.
class FileSpecLock {
 public:
  FileSpecLock() { static_cast<void>(fileSpecMutex().lock()); }
  ~FileSpecLock() { static_cast<void>(fileSpecMutex().unlock()); }
  FileSpecLock(const FileSpecLock&) = delete;
  FileSpecLock& operator=(const FileSpecLock&) = delete;
};

// The mutex exists before the entry point runs: this reference is bound
// during static initialisation.
[[maybe_unused]] HVMutex& gFileSpecMutexAtStartup = fileSpecMutex();

template <typename T>
std::unique_ptr<T[]> allocateArray(size_t count) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[count]);
  if (p == nullptr) throw HVUtilException(HV_STATUS_NO_MEMORY);
  return p;
}

// Adds lengths, failing like an allocation when the sum would not fit.
size_t checkedAdd(size_t a, size_t b) {
  if (a > std::numeric_limits<size_t>::max() - b) throw HVUtilException(HV_STATUS_NO_MEMORY);
  return a + b;
}

std::unique_ptr<char[]> copyText(const char* text) {
  const size_t n = std::strlen(text);
  std::unique_ptr<char[]> copy = allocateArray<char>(checkedAdd(n, 1));
  std::memcpy(copy.get(), text, n + 1);
  return copy;
}

// Unix seconds from a time stamp counted in 100-nanosecond ticks truncated
// toward zero, as the file times are reported everywhere in the system: a
// time before 1970 with a fraction of at least one tick moves up by one
// second. The low 32 bits form the value.
uint32_t unixSeconds(int64_t seconds, uint32_t nanoseconds) {
  int64_t q = seconds;
  if (seconds < 0 && nanoseconds >= 100) q += 1;
  return static_cast<uint32_t>(static_cast<uint64_t>(q));
}

struct OsAttributes {
  int64_t size = 0;
  int64_t accessSec = 0, writeSec = 0, creationSec = 0;
  uint32_t accessNsec = 0, writeNsec = 0, creationNsec = 0;
  bool directory = false;
};

// stat of a path; errno on failure. The creation time is the birth time where
// the file system keeps one, else the status-change time.
int statPath(const char* path, OsAttributes& out) {
#ifdef STATX_BTIME
  struct statx sx;
  if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    out.size = static_cast<int64_t>(sx.stx_size);
    out.accessSec = sx.stx_atime.tv_sec;
    out.accessNsec = sx.stx_atime.tv_nsec;
    out.writeSec = sx.stx_mtime.tv_sec;
    out.writeNsec = sx.stx_mtime.tv_nsec;
    const bool birth = (sx.stx_mask & STATX_BTIME) != 0;
    out.creationSec = birth ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    out.creationNsec = birth ? sx.stx_btime.tv_nsec : sx.stx_ctime.tv_nsec;
    out.directory = S_ISDIR(sx.stx_mode);
    return 0;
  }
  if (errno != ENOSYS) return errno;
#endif
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  out.size = static_cast<int64_t>(st.st_size);
  out.accessSec = st.st_atim.tv_sec;
  out.accessNsec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  out.writeSec = st.st_mtim.tv_sec;
  out.writeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  out.creationSec = st.st_ctim.tv_sec;
  out.creationNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  out.directory = S_ISDIR(st.st_mode);
  return 0;
}

// Where the last path component begins.
const char* lastComponent(const char* path) {
  const char* slash = std::strrchr(path, kSeparator);
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

HVMutex& fileSpecMutex() {
  static HVMutex mutex;
  return mutex;
}

uint32_t windowsVersion() { return HV_WINDOWS_VERSION_NT; }

void toForwardSlashes(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text == '\\') *text = '/';
  }
}

HVFileSpec::HVFileSpec() = default;

HVFileSpec::HVFileSpec(const char* part1, const char* part2, const char* part3) {
  static_cast<void>(setAnsi(part1, part2, part3));
}

HVFileSpec::HVFileSpec(const char16_t* part1, const char16_t* part2, const char16_t* part3) {
  static_cast<void>(setWide(part1, part2, part3));
}

HVFileSpec::HVFileSpec(const HVFileSpec& other) {
  if (other.path_ != nullptr) path_ = copyText(other.path_.get());
}

HVFileSpec& HVFileSpec::operator=(const HVFileSpec& other) {
  if (&other == this) return *this;
  FileSpecLock lock;
  // Copy first: on allocation failure this spec keeps its path.
  std::unique_ptr<char[]> copy;
  if (other.path_ != nullptr) copy = copyText(other.path_.get());
  ansi_.reset();
  wide_.reset();
  path_ = std::move(copy);
  return *this;
}

HVFileSpec::~HVFileSpec() = default;

void HVFileSpec::clearLocked() {
  ansi_.reset();
  wide_.reset();
  path_.reset();
}

HVStatus HVFileSpec::set(const char* part1, const char* part2, const char* part3) {
  FileSpecLock lock;
  if (part1 == nullptr) {
    clearLocked();
    return HV_STATUS_UTILS_NULL_POINTER;
  }
  if (part2 == nullptr) part3 = nullptr;  // a null second part ends the join
  const char* parts[3] = {part1, part2, part3};
  size_t lengths[3] = {0, 0, 0};
  size_t total = 3;  // two separators and the terminator
  for (int i = 0; i < 3; ++i) {
    if (parts[i] == nullptr) continue;
    if (!isLegalUtf8Text(parts[i])) {
      clearLocked();
      return HV_STATUS_UTILS_INVALID_FILESPEC;
    }
    lengths[i] = std::strlen(parts[i]);
    total = checkedAdd(total, lengths[i]);
  }

  // Build the new path before the old one goes: a part may point into it.
  std::unique_ptr<char[]> joined = allocateArray<char>(total);
  size_t n = lengths[0];
  std::memcpy(joined.get(), part1, n);
  for (int i = 1; i < 3; ++i) {
    if (parts[i] == nullptr) continue;
    while (n > 0 && joined[n - 1] == kSeparator) --n;
    joined[n++] = kSeparator;
    std::memcpy(joined.get() + n, parts[i], lengths[i]);
    n += lengths[i];
  }
  joined[n] = '\0';

  ansi_.reset();
  wide_.reset();
  path_ = std::move(joined);
  return HV_STATUS_SUCCESS;
}

HVStatus HVFileSpec::setAnsi(const char* part1, const char* part2, const char* part3) {
  // The ANSI code page of this platform is UTF-8; set checks the bytes.
  return set(part1, part2, part3);
}

HVStatus HVFileSpec::setWide(const char16_t* part1, const char16_t* part2,
                             const char16_t* part3) {
  if (part1 == nullptr) return set(nullptr);
  const char16_t* wideParts[3] = {part1, part2, part3};
  std::string converted[3];
  for (int i = 0; i < 3; ++i) {
    if (wideParts[i] == nullptr) continue;
    if (utf16ToUtf8String(wideParts[i], converted[i]) != HV_STATUS_SUCCESS) {
      FileSpecLock lock;
      clearLocked();
      return HV_STATUS_UTILS_INVALID_FILESPEC;
    }
  }
  return set(converted[0].c_str(), part2 == nullptr ? nullptr : converted[1].c_str(),
             part3 == nullptr ? nullptr : converted[2].c_str());
}

HVStatus HVFileSpec::replaceExtension(const char* extension) {
  if (extension == nullptr) extension = "";
  if (!isLegalUtf8Text(extension)) return HV_STATUS_UTILS_INVALID_FILESPEC;
  std::string replaced;
  {
    FileSpecLock lock;
    const char* path = path_ != nullptr ? path_.get() : "";
    const char* dot = std::strrchr(lastComponent(path), '.');
    if (dot != nullptr) {
      replaced.assign(path, static_cast<size_t>(dot - path) + 1);
    } else {
      replaced.assign(path);
      replaced += '.';
    }
    replaced += extension;
  }
  return set(replaced.c_str());
}

const char* HVFileSpec::ansiPath() const {
  if (ansi_ != nullptr) return ansi_.get();
  FileSpecLock lock;
  if (ansi_ != nullptr) return ansi_.get();
  if (path_ == nullptr) return nullptr;
  // The path is legal UTF-8, which is this platform's ANSI code page.
  ansi_ = copyText(path_.get());
  return ansi_.get();
}

const char16_t* HVFileSpec::widePath() const {
  if (wide_ != nullptr) return wide_.get();
  FileSpecLock lock;
  if (wide_ != nullptr) return wide_.get();
  if (path_ == nullptr) return nullptr;
  std::u16string wide;
  if (utf8ToUtf16String(path_.get(), wide) != HV_STATUS_SUCCESS) {
    // Cannot happen for a path that set accepted; answer no form rather than
    // a cut one.
    return nullptr;
  }
  std::unique_ptr<char16_t[]> form = allocateArray<char16_t>(checkedAdd(wide.size(), 1));
  std::memcpy(form.get(), wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  wide_ = std::move(form);
  return wide_.get();
}

bool HVFileSpec::isAbsolute() const { return path_ != nullptr && path_[0] == kSeparator; }

const char* HVFileSpec::extension() const {
  if (path_ == nullptr) return kEmptyExtension;
  const char* dot = std::strrchr(lastComponent(path_.get()), '.');
  return dot == nullptr ? kEmptyExtension : dot + 1;
}

bool HVFileSpec::exists() const {
  HVFileAttributes attributes;
  return getAttributes(attributes) == HV_STATUS_SUCCESS;
}

HVStatus HVFileSpec::getAttributes(HVFileAttributes& out) const {
  const char* path = ansiPath();
  if (path == nullptr) return HV_STATUS_UTILS_INVALID_FILESPEC;
  OsAttributes os;
  const int error = statPath(path, os);
  if (error != 0) return static_cast<HVStatus>(error);
  out.size = os.size;
  out.accessTime = unixSeconds(os.accessSec, os.accessNsec);
  out.writeTime = unixSeconds(os.writeSec, os.writeNsec);
  out.creationTime = unixSeconds(os.creationSec, os.creationNsec);
  out.directory = os.directory;
  return HV_STATUS_SUCCESS;
}

int64_t HVFileSpec::size() const {
  HVFileAttributes attributes;
  if (getAttributes(attributes) != HV_STATUS_SUCCESS) return -1;
  return attributes.size;
}

bool HVFileSpec::isDirectory() const {
  HVFileAttributes attributes;
  if (getAttributes(attributes) != HV_STATUS_SUCCESS) return false;
  return attributes.directory;
}

HVStatus HVFileSpec::remove() const {
  const char* path = ansiPath();
  if (path == nullptr) return HV_STATUS_UTILS_DELETE_ERROR;
  if (unlink(path) != 0) return HV_STATUS_UTILS_DELETE_ERROR;
  return HV_STATUS_SUCCESS;
}

FILE* HVFileSpec::openFile(const char* mode) const {
  if (mode == nullptr) return nullptr;
  const char* path = ansiPath();
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* file = std::fopen(path, mode);
  if (file == nullptr) return nullptr;
  // A directory opens for reading here; elsewhere it never opens as a file.
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  return file;
}

}  // namespace Halvern
