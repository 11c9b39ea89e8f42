#include "support/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Halvern {

namespace {

// Symbolic links followed in one path before the rest is taken as it stands
// (the kernel's own limit).
constexpr int kMaxLinks = 40;

// The components of a path, empty ones and "." left out.
void splitPath(const std::string& path, std::vector<std::string>& parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
}

std::string joinPath(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string joined;
  for (const std::string& part : parts) {
    joined += '/';
    joined += part;
  }
  return joined;
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// The target of a symbolic link; false when it cannot be read.
bool readLink(const std::string& path, std::string& target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    if (buffer.size() > (1u << 16)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string normalisedPath(const char* path) {
  if (path == nullptr || *path == '\0') return std::string();
  const std::string given(path);
  std::vector<std::string> pending;
  splitPath(given[0] == '/' ? given : currentDirectory() + "/" + given, pending);
  // Taken from the front; kept reversed so that a link's target can be put
  // in front of what remains.
  std::vector<std::string> todo(pending.rbegin(), pending.rend());
  std::vector<std::string> done;
  int links = 0;
  bool exists = true;  // every component so far exists
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    if (!exists || links >= kMaxLinks) continue;
    const std::string sofar = joinPath(done);
    struct stat st {};
    if (::lstat(sofar.c_str(), &st) != 0) {
      exists = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::string target;
    if (!readLink(sofar, target) || target.empty()) continue;
    ++links;
    done.pop_back();
    if (target[0] == '/') done.clear();
    std::vector<std::string> linkParts;
    splitPath(target, linkParts);
    for (auto it = linkParts.rbegin(); it != linkParts.rend(); ++it) todo.push_back(*it);
  }
  return joinPath(done);
}

bool isSameFilePath(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  struct stat sa {};
  struct stat sb {};
  if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return normalisedPath(a) == normalisedPath(b);
}

void HVOwnedFileGuard::beforeOpen(const char* path) {
  path_ = path != nullptr ? path : "";
  noted_ = path != nullptr;
  owned_ = false;
  struct stat st {};
  existed_ = ::lstat(path_.c_str(), &st) == 0;
  wasRegular_ = existed_ && S_ISREG(st.st_mode);
  device_ = existed_ ? st.st_dev : 0;
  inode_ = existed_ ? st.st_ino : 0;
}

void HVOwnedFileGuard::afterOpen() {
  owned_ = false;
  if (!noted_) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A name that held a link, a device or anything else before is not the
  // run's, nor is a file that took the place of the one that was there.
  if (existed_ && (!wasRegular_ || st.st_dev != device_ || st.st_ino != inode_)) return;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  owned_ = true;
}

bool HVOwnedFileGuard::removeIfOwned() {
  if (!owned_) return false;
  owned_ = false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_dev != device_ || st.st_ino != inode_) return false;
  return ::unlink(path_.c_str()) == 0;
}

}  // namespace Halvern
