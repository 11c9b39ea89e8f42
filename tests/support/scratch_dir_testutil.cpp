/*
 * Creates a uniquely named directory with mkdtemp and deletes its tree on destruction. If creation
 * fails, the running test is marked as failed and paths fall back to /tmp itself.
 */
#include "tests/support/scratch_dir_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace Halvern::test {

ScratchDir::ScratchDir() {
  std::string name = "hv_scratch";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "_" + info->name();
  }
  // Parameterized tests have slashes in their names, which mkdtemp would take as missing parent
  // directories.
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  std::string pattern = "/tmp/" + name + "_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  EXPECT_NE(made, nullptr);
  path_ = made != nullptr ? std::string(made) : std::string("/tmp");
}

ScratchDir::~ScratchDir() {
  // The fallback directory is shared and must not be deleted.
  if (path_ == "/tmp") return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string& name) const { return path_ + "/" + name; }

}  // namespace Halvern::test
