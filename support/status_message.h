// The one status message table shared by every library of the system, and
// the lookup of a status's message template in it.
//
// The rows stand in a fixed, unsorted order (grouped by library, each group
// between its BASE and MAX marker rows); a lookup takes the first row whose
// code matches, so a code listed twice always shows its first text.
#pragma once

#include <cstdint>

#include "support/status.h"

namespace Halvern {

struct HVStatusMessage {
  uint32_t code;
  const char* message;
};

// The rows, in table order (status_table.cpp). Nothing writes to them.
extern const HVStatusMessage kHVStatusMessages[];
extern const uint32_t kHVStatusMessageCount;

// Message template of a code: the text of the first matching row, or
// "unknown status" when no row matches. Placeholders are left unfilled.
const char* lookupStatusMessage(HVStatus code);

}  // namespace Halvern
