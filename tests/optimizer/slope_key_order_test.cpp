// The slope-key order the controllers share is exactly the order of the key
// comparison: every key comes before the next one in it.
#include <gtest/gtest.h>

#include <cstdint>

#include "optimizer/rate_controllers.h"

namespace Halvern {
namespace {

TEST(SlopeKeyOrder, EveryKeyPrecedesTheNextInTheComparison) {
  const uint16_t* sorted = sortedSlopeKeys();
  for (uint32_t i = 0; i + 1 < 65536; ++i) {
    ASSERT_TRUE(compareSlopeKeys(sorted[i], sorted[i + 1]))
        << i << ": " << sorted[i] << " then " << sorted[i + 1];
  }
  // Equal values (the two zeros) keep the smaller pattern first.
  const uint16_t* rank = slopeKeyRanks();
  EXPECT_EQ(rank[0x8000], rank[0x0000] + 1);
}

}  // namespace
}  // namespace Halvern
