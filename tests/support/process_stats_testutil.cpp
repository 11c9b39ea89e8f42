/*
 * Tries the installed comma-decimal locales in turn and builds one with localedef only when none
 * of them loads. The constructor records the current locale name before its first attempt, and the
 * destructor restores it only after a successful switch.
 */
#include "tests/support/process_stats_testutil.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace Halvern {
namespace {

bool commaDecimal() {
  const std::lconv* conv = std::localeconv();
  return conv != nullptr && std::strcmp(conv->decimal_point, ",") == 0;
}

// A name that loads but prints no comma counts as a failure, although the locale has changed by
// then.
bool trySet(const char* name) {
  return std::setlocale(LC_ALL, name) != nullptr && commaDecimal();
}

}  // namespace

CommaLocale::CommaLocale() {
  const char* current = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because later setlocale calls may overwrite the string returned here.
  previous_ = current != nullptr ? current : "C";
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
  for (const char* name : names) {
    if (trySet(name)) {
      active_ = true;
      return;
    }
  }
  // None installed: build one for this process.
  char dir[] = "/tmp/hv_locale_XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                              "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    setenv("LOCPATH", dir, 1);
    active_ = trySet("de_DE.UTF-8");
  }
  // The loaded locale stays mapped; its files are no longer needed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!active_) std::setlocale(LC_ALL, previous_.c_str());
}

CommaLocale::~CommaLocale() {
  if (active_) std::setlocale(LC_ALL, previous_.c_str());
}

}  // namespace Halvern
