// Test helper: switches the C library to a locale whose decimal point is a
// comma, so that tests can check that printed numbers do not follow it.
#pragma once

#include <string>

namespace Halvern {

// Sets LC_ALL to a comma-decimal locale for its lifetime (building one with
// localedef into a temporary directory when none is installed). active() is
// false when none can be had; the caller then skips.
class CommaLocale {
 public:
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::string previous_;
};

}  // namespace Halvern
