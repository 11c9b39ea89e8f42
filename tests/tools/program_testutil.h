// Runs the project's programs (the tool, the fixture encoder and decoder) as
// a user does: a child process with its words, its exit code and what it
// wrote to standard error.
#pragma once

#include <string>
#include <vector>

#include "tests/support/scratch_dir_testutil.h"

namespace Halvern::test {

struct ProgramResult {
  int exitCode = -1;
  std::string err;
};

#ifdef HV_TEST_BINARY_DIR
// The program's path under the build directory, e.g. "tool/ovrinoptimize".
inline std::string programPath(const std::string& relative) {
  return std::string(HV_TEST_BINARY_DIR) + "/" + relative;
}
#endif

// Runs the program at `path` with the words after its name; standard output
// and error go to files of the scratch directory.
ProgramResult runProgram(const ScratchDir& dir, const std::string& path,
                         const std::vector<std::string>& words);

// The number of lines of a text.
size_t lineCount(const std::string& text);

}  // namespace Halvern::test
