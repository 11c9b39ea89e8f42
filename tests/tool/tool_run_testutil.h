// Running the project's programs the way a user does: a program with its
// words as a child process, its exit code and what it printed; and the state
// of every file of a directory, to show that a run left them alone.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Halvern::test {

struct ProgramRun {
  int exitCode = -1;  // 128 + the signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs `program` with `words` and the extra environment variables `env`;
// standard output and error are gathered in files of `captureDir`, which must
// be another directory than the one whose files a test watches.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& words,
                      const std::string& captureDir,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// Every entry of a directory, by name, with what it is: a regular file's
// bytes and inode, a link's target, a device's number, a FIFO, a directory.
std::map<std::string, std::string> directoryState(const std::string& dir);

// Whether `part` occurs in `text`.
bool contains(const std::string& text, const std::string& part);

}  // namespace Halvern::test
