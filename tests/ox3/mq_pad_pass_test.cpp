// The padded copy of a pass's bytes: the bytes kept, then the end sequence
// (0x7F after a 0xFF, else 0xFF) written out plainly, for every length,
// keep and padding up to a few words, words ending in 0xFF or not, and no
// bytes at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ox3/mq_coder.h"

namespace Halvern {
namespace {

std::vector<uint8_t> plainPadded(const std::vector<uint8_t>& word, uint32_t keep,
                                 uint32_t padding) {
  std::vector<uint8_t> out(word.begin(), word.begin() + std::min<size_t>(word.size(), keep));
  for (uint32_t i = 0; i < padding; ++i) {
    const bool afterFF = !out.empty() && out.back() == 0xFF;
    out.push_back(afterFF ? 0x7F : 0xFF);
  }
  return out;
}

TEST(MQPadPass, KeptBytesThenTheEndSequence) {
  for (const uint8_t last : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
    for (uint32_t length = 0; length <= 12; ++length) {
      std::vector<uint8_t> word(length);
      for (uint32_t i = 0; i < length; ++i) word[i] = static_cast<uint8_t>(i * 37 + 1);
      if (length != 0) word.back() = last;
      for (uint32_t keep = 0; keep <= length + 1; ++keep) {
        for (uint32_t padding = 0; padding <= 27; ++padding) {
          const std::vector<uint8_t> want = plainPadded(word, keep, padding);
          std::vector<uint8_t> got(want.size() + 8, 0xA5);
          const uint32_t copied =
              mqPadPass(length == 0 ? nullptr : word.data(), length, keep, padding, got.data());
          ASSERT_EQ(copied, std::min(length, keep));
          // Nothing is written past the padding.
          for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xA5);
          got.resize(want.size());
          ASSERT_EQ(got, want) << "last " << int{last} << " length " << length << " keep "
                               << keep << " padding " << padding;
        }
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
