// Which file a path names, and which files a run may remove again.
//
// Two paths name the same file when both exist and share device and inode
// (hard links and symbolic links included); when either does not exist, when
// their normalised absolute paths are equal ("." and ".." taken out, repeated
// '/' joined, symbolic links resolved as far as they lead).
//
// HVOwnedFileGuard tells whether a file that a run opened for writing is its
// own to remove after a failure: only a regular file that the run created or
// truncated, reached through a name that was no symbolic link, and still the
// file that the name holds. Devices, FIFOs, sockets and files reached through
// a symbolic link are never removed.
#pragma once

#include <sys/types.h>

#include <string>

namespace Halvern {

// The normalised absolute form of a path (see above); empty for a null or
// empty path.
std::string normalisedPath(const char* path);

// Whether the two paths name the same file; false when either is null.
bool isSameFilePath(const char* a, const char* b);

class HVOwnedFileGuard {
 public:
  // Notes what the path holds before it is opened for writing. The text is
  // copied.
  void beforeOpen(const char* path);
  // Notes the file that the path holds once it was opened. Without a call to
  // beforeOpen it owns nothing.
  void afterOpen();
  // Whether the file is the run's own: a regular file that the run created or
  // truncated.
  bool owned() const { return owned_; }
  // Removes the file when it is owned and the path still holds it; true when
  // it was removed. Afterwards nothing is owned.
  bool removeIfOwned();

 private:
  std::string path_;
  bool noted_ = false;
  bool existed_ = false;     // the path held something before the open
  bool wasRegular_ = false;  // ... and that was a regular file, not a link
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool owned_ = false;
};

}  // namespace Halvern
