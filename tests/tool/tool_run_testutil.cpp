/*
 * Runs a program as a child process and returns its exit code and printed text, and takes
 * snapshots of a directory that can be compared before and after a run. The child's output goes to
 * two files instead of pipes, so the parent can simply wait and read them afterwards, however much
 * was printed. Those files have fixed names, so runs that share a capture directory must follow
 * one another, and each replaces the text of the last.
 */
#include "tests/tool/tool_run_testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace Halvern::test {

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& words,
                      const std::string& captureDir,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  ProgramRun result;
  const std::string outPath = captureDir + "/stdout.txt";
  const std::string errPath = captureDir + "/stderr.txt";
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), words.begin(), words.end());
  // execv needs writable pointers ended by a null one. They point into `storage`, which must not
  // change from here on.
  std::vector<char*> argv;
  for (std::string& w : storage) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    // Cleared before `env` is applied, so a caller can still set it on purpose.
    unsetenv("HV_NO_SETLOCALE");
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // A failed fork or wait leaves the exit code at -1, which no finished child can give.
  if (pid < 0) return result;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = fileText(outPath);
  result.err = fileText(errPath);
  return result;
}

// A directory that can't be opened gives an empty map, just as an empty one does.
std::map<std::string, std::string> directoryState(const std::string& dir) {
  std::map<std::string, std::string> state;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return state;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes a link itself, not what it points to.
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string what;
    if (S_ISREG(st.st_mode)) {
      // The inode makes a file that was replaced by one with the same bytes count as changed.
      what = "file " + std::to_string(st.st_ino) + " " + fileText(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminating null, so the length must come from its result; a failure
      // gives an empty target.
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      what = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      what = std::string(S_ISCHR(st.st_mode) ? "char " : "block ") +
             std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    } else if (S_ISFIFO(st.st_mode)) {
      what = "fifo";
    } else if (S_ISDIR(st.st_mode)) {
      what = "directory";
    } else {
      what = "other";
    }
    state[name] = what;
  }
  closedir(d);
  return state;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace Halvern::test
