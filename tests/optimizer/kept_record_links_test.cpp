#include "optimizer/kept_record_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace Halvern {
namespace {

// The answers by a linear scan over a plain set of kept records.
struct LinearKept {
  std::vector<bool> kept;

  int64_t atOrBelow(int64_t s) const {
    for (int64_t x = s; x >= 0; --x) {
      if (kept[static_cast<size_t>(x)]) return x;
    }
    return -1;
  }
  int64_t above(int64_t p) const {
    for (int64_t x = p + 1; x < static_cast<int64_t>(kept.size()); ++x) {
      if (kept[static_cast<size_t>(x)]) return x;
    }
    return static_cast<int64_t>(kept.size());
  }
};

template <typename Link>
void checkAllRecords(const HVKeptRecordLinks<Link>& links, const LinearKept& linear) {
  const int64_t n = static_cast<int64_t>(linear.kept.size());
  ASSERT_EQ(links.keptAbove(-1), linear.above(-1));
  for (int64_t s = 0; s < n; ++s) {
    const int64_t p = links.keptAtOrBelow(s);
    ASSERT_EQ(p, linear.atOrBelow(s)) << "record " << s;
    ASSERT_EQ(links.keptAbove(p), linear.above(p)) << "record " << s;
  }
}

// Records kept in a random order (as selection keeps them, each once, and
// some asked about again once kept), every answer compared after each step.
template <typename Link>
void keepInRandomOrder(uint32_t seed) {
  std::mt19937 rng(seed);
  const int64_t sizes[] = {0, 1, 2, 3, 7, 8, 9, 64, 100, 257, 1000};
  for (const int64_t n : sizes) {
    SCOPED_TRACE(testing::Message() << "records " << n << " seed " << seed);
    HVKeptRecordLinks<Link> links;
    ASSERT_EQ(links.reset(n), HV_STATUS_SUCCESS);
    LinearKept linear{std::vector<bool>(static_cast<size_t>(n), false)};
    checkAllRecords(links, linear);
    if (n == 0) continue;
    std::uniform_int_distribution<int64_t> pick(0, n - 1);
    // Some records are asked for more often than others, so that runs of
    // neighbours are kept as well as scattered ones.
    const int64_t steps = n * 3 / 2;
    for (int64_t step = 0; step < steps; ++step) {
      int64_t s = pick(rng);
      if (step % 3 == 0 && s + 1 < n) s = std::min<int64_t>(n - 1, s | 1);
      const int64_t p = links.keptAtOrBelow(s);
      const int64_t q = links.keptAbove(p);
      ASSERT_EQ(p, linear.atOrBelow(s));
      ASSERT_EQ(q, linear.above(p));
      if (p < s) {
        links.keep(s, p, q);
        linear.kept[static_cast<size_t>(s)] = true;
      }
      if (n <= 257 || step % 64 == 0) checkAllRecords(links, linear);
    }
    checkAllRecords(links, linear);
  }
}

TEST(KeptRecordLinks, AnswerAsALinearScanWhileRecordsAreKeptAtRandom) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    keepInRandomOrder<int32_t>(seed);
    keepInRandomOrder<int64_t>(seed);
  }
}

// Kept from the top down and from the bottom up: the walks stay short and
// the answers right at both ends of the image.
TEST(KeptRecordLinks, AnswerAsALinearScanWhenKeptInOrder) {
  const int64_t n = 513;
  for (const bool upwards : {true, false}) {
    SCOPED_TRACE(upwards ? "upwards" : "downwards");
    HVKeptRecordLinks<int32_t> links;
    ASSERT_EQ(links.reset(n), HV_STATUS_SUCCESS);
    LinearKept linear{std::vector<bool>(static_cast<size_t>(n), false)};
    for (int64_t k = 0; k < n; ++k) {
      const int64_t s = upwards ? k : n - 1 - k;
      const int64_t p = links.keptAtOrBelow(s);
      links.keep(s, p, links.keptAbove(p));
      linear.kept[static_cast<size_t>(s)] = true;
      checkAllRecords(links, linear);
    }
  }
}

}  // namespace
}  // namespace Halvern
