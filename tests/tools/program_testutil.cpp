/*
 * Runs a program in a scratch directory, keeping only its exit code and error text, and counts
 * lines in such text.
 */
#include "tests/tools/program_testutil.h"

#include <algorithm>

#include "tests/tool/tool_run_testutil.h"

namespace Halvern::test {

ProgramResult runProgram(const ScratchDir& dir, const std::string& path,
                         const std::vector<std::string>& words) {
  const ProgramRun run = runProgram(path, words, dir.path());
  return {run.exitCode, run.err};
}

// Counts newlines, so an unterminated last line is left out: "a\nb" gives 1.
size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace Halvern::test
