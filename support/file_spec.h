// HVFileSpec: a file name, held in UTF-8, with the forms the operating system
// takes built on demand.
//
// On this platform the "ANSI" form is the UTF-8 path itself, handed to the
// operating system as bytes; the UTF-16 form is kept for callers that want
// one. Parts are joined with '/', and a path is absolute when it begins with
// '/'. A path is always legal UTF-8: a part that is not (or a UTF-16 part with
// an unpaired surrogate) is refused with HV_STATUS_UTILS_INVALID_FILESPEC and
// leaves the spec empty, so that a bad name can never silently turn into
// another file's name.
//
// Every change of a path and every filling of a cached form holds one
// process-wide recursive mutex; copies, the read-only queries and the
// operating-system calls run without it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "support/status.h"

namespace Halvern {

class HVMutex;

// What getAttributes reports. Times are Unix seconds, truncated toward zero,
// reduced to their low 32 bits (so a time before 1970 wraps).
struct HVFileAttributes {
  int64_t size = 0;
  uint32_t accessTime = 0;
  uint32_t writeTime = 0;
  uint32_t creationTime = 0;
  bool directory = false;
};

// Operating-system codes answered by windowsVersion(). Codes 2 to 4 would
// select the ANSI file functions, all others the wide ones.
constexpr uint32_t HV_WINDOWS_VERSION_OTHER = 0;
constexpr uint32_t HV_WINDOWS_VERSION_WIN32S = 1;
constexpr uint32_t HV_WINDOWS_VERSION_95 = 2;
constexpr uint32_t HV_WINDOWS_VERSION_98 = 3;
constexpr uint32_t HV_WINDOWS_VERSION_ME = 4;
constexpr uint32_t HV_WINDOWS_VERSION_NT = 5;

class HVFileSpec {
 public:
  // An empty spec: no path, no cached forms.
  HVFileSpec();
  // From up to three parts (see set); a refused part gives an empty spec.
  // On this platform the ANSI code page is UTF-8.
  explicit HVFileSpec(const char* part1, const char* part2 = nullptr,
                      const char* part3 = nullptr);
  explicit HVFileSpec(const char16_t* part1, const char16_t* part2 = nullptr,
                      const char16_t* part3 = nullptr);
  // Copies the path only; the copy builds its own cached forms.
  HVFileSpec(const HVFileSpec& other);
  HVFileSpec& operator=(const HVFileSpec& other);
  ~HVFileSpec();

  // Joins UTF-8 parts: part1 unchanged; when part2 is given, the trailing '/'
  // of what has been built are removed, one '/' and part2 appended; then the
  // same with part3 when it is given. A null part2 ends the join (part3 is
  // ignored). Parts may point into this spec's own path.
  // HV_STATUS_UTILS_NULL_POINTER for a null part1 and
  // HV_STATUS_UTILS_INVALID_FILESPEC for a part that is not legal UTF-8; both
  // leave the spec empty. Allocation failure throws HVUtilException with
  // HV_STATUS_NO_MEMORY and keeps the old path.
  HV_MUST_USE HVStatus set(const char* part1, const char* part2 = nullptr, const char* part3 = nullptr);
  // As set, from parts in the ANSI code page (UTF-8 here).
  HV_MUST_USE HVStatus setAnsi(const char* part1, const char* part2 = nullptr, const char* part3 = nullptr);
  // As set, from UTF-16 parts; an unpaired surrogate is refused.
  HV_MUST_USE HVStatus setWide(const char16_t* part1, const char16_t* part2 = nullptr,
                   const char16_t* part3 = nullptr);
  // Replaces the extension of the last path component (the text behind its
  // last '.'), adding the '.' when the component has none. `extension` comes
  // without the dot; null means empty. An extension that is not legal UTF-8 is
  // refused with HV_STATUS_UTILS_INVALID_FILESPEC and changes nothing.
  HV_MUST_USE HVStatus replaceExtension(const char* extension);

  // The UTF-8 path; null for an empty spec.
  const char* path() const { return path_.get(); }
  bool isEmpty() const { return path_ == nullptr; }
  // The form in the ANSI code page, built on first call and kept; null for an
  // empty spec. Valid until the path changes.
  const char* ansiPath() const;
  // The UTF-16 form, built on first call and kept; null for an empty spec.
  const char16_t* widePath() const;
  // Whether the path begins with '/'.
  bool isAbsolute() const;
  // The text behind the last '.' of the last path component, pointing into
  // the path; a constant empty text when that component has no '.'.
  const char* extension() const;

  // True when the path names an existing file or directory.
  bool exists() const;
  // Fills `out` and returns 0; on failure returns the operating system's error
  // number itself (for example 2, no such file) and leaves `out` untouched.
  // An empty spec answers HV_STATUS_UTILS_INVALID_FILESPEC.
  HV_MUST_USE HVStatus getAttributes(HVFileAttributes& out) const;
  // The size in bytes; -1 when the attributes cannot be read.
  int64_t size() const;
  // Whether the path names a directory; false when the attributes cannot be read.
  bool isDirectory() const;
  // Deletes the file: 0, or HV_STATUS_UTILS_DELETE_ERROR (also for a
  // directory and for an empty spec).
  HV_MUST_USE HVStatus remove() const;
  // Opens the path as a standard-I/O file with `mode`; null when the mode is
  // null, the spec is empty, the open fails or the path names a directory
  // (errno then tells why).
  FILE* openFile(const char* mode) const;

 private:
  // Empties the spec; the caller holds the mutex.
  void clearLocked();

  std::unique_ptr<char[]> path_;                // UTF-8
  mutable std::unique_ptr<char[]> ansi_;        // cached ANSI form
  mutable std::unique_ptr<char16_t[]> wide_;    // cached UTF-16 form
};

// The process-wide mutex that guards every change of a file spec. It is built
// before the entry point runs and may be taken again by the thread holding it.
HVMutex& fileSpecMutex();

// Which operating system runs the process; asked on every call. This platform
// has no ANSI/wide split and answers HV_WINDOWS_VERSION_NT.
uint32_t windowsVersion();

// Replaces every '\' of a NUL-terminated text by '/', in place (null is ignored).
void toForwardSlashes(char* text);

}  // namespace Halvern
