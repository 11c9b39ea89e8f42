/*
 * Scans the status table row by row, so an unlisted code costs a full pass.
 */
#include "support/status_message.h"

namespace Halvern {

const char* lookupStatusMessage(HVStatus code) {
  for (uint32_t i = 0; i < kHVStatusMessageCount; ++i) {
    if (kHVStatusMessages[i].code == code) return kHVStatusMessages[i].message;
  }
  return "unknown status";
}

}  // namespace Halvern
