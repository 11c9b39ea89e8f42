#include "ox3/mq_coder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encodeAll(const std::vector<uint8_t>& decisions, const std::vector<uint8_t>& contexts) {
  HVMQCoder coder;
  HVMQEncoderRegisters regs;
  HVMQOutputBuffer out;
  mqEncoderStart(coder, regs, static_cast<uint32_t>(decisions.size()), out);
  mqEncode(regs, static_cast<uint32_t>(decisions.size()), decisions.data(), contexts.data());
  EXPECT_TRUE(mqFlush(regs));
  return Bytes(out.data(), out.data() + out.size());
}

template <typename Decoder>
std::vector<uint8_t> decodeAll(const Bytes& word, const std::vector<uint8_t>& contexts) {
  Decoder dec;
  dec.start(word.data(), static_cast<uint32_t>(word.size()));
  std::vector<uint8_t> got;
  got.reserve(contexts.size());
  for (uint8_t cx : contexts) got.push_back(static_cast<uint8_t>(dec.decode(cx)));
  return got;
}

// The wide registers over a padded copy of the word, rewound at every
// decision as the block decoder rewinds them at every row.
std::vector<uint8_t> decodeWide(const Bytes& word, const std::vector<uint8_t>& contexts) {
  constexpr uint32_t kPadding = 64;
  std::vector<uint8_t> padded(word.size() + kPadding);
  const uint32_t copied = mqPadPass(word.data(), static_cast<uint32_t>(word.size()),
                                    static_cast<uint32_t>(word.size()), kPadding, padded.data());
  HVMQContext cx[HV_MQ_CONTEXT_COUNT];
  mqResetContexts(cx);
  HVMQWideDecoderRegisters r;
  r.next = padded.data();
  r.begin();
  std::vector<uint8_t> got;
  got.reserve(contexts.size());
  for (uint8_t context : contexts) {
    r.rewindInEndSequence(padded.data() + copied);
    got.push_back(static_cast<uint8_t>(r.decodeBalanced(cx[context])));
  }
  return got;
}

// Decodes with every decoder and requires that they agree.
std::vector<uint8_t> decodeBoth(const Bytes& word, const std::vector<uint8_t>& contexts) {
  const auto fast = decodeAll<HVMQDecoder>(word, contexts);
  const auto serial = decodeAll<HVMQBitSerialDecoder>(word, contexts);
  EXPECT_EQ(fast, serial);
  EXPECT_EQ(decodeWide(word, contexts), serial);
  return fast;
}

bool endsInEndSequence(const Bytes& word) {
  if (word.empty()) return false;
  const uint8_t last = word.back();
  return last == 0xFF || (last == 0x7F && word.size() >= 2 && word[word.size() - 2] == 0xFF);
}

// Context patterns for the exhaustive sequences: one context (a fresh state
// 0, the skewed state 4 and the uniform state 46), and mixtures.
struct ContextPattern {
  const char* name;
  std::vector<uint8_t> cycle;
};
const ContextPattern kPatterns[] = {
    {"context 0", {0}},
    {"context 5", {5}},
    {"context 18", {18}},
    {"alternating 0/9", {0, 9}},
    {"mixed", {0, 3, 0, 14, 9, 16, 0, 7}},
};

TEST(MQCoder, ExhaustiveShortSequencesRoundTrip) {
  for (const auto& pattern : kPatterns) {
    SCOPED_TRACE(pattern.name);
    for (uint32_t n = 1; n <= 12; ++n) {
      std::vector<uint8_t> contexts(n);
      for (uint32_t i = 0; i < n; ++i) contexts[i] = pattern.cycle[i % pattern.cycle.size()];
      for (uint32_t bits = 0; bits < (1u << n); ++bits) {
        std::vector<uint8_t> decisions(n);
        for (uint32_t i = 0; i < n; ++i) decisions[i] = (bits >> i) & 1;
        const Bytes word = encodeAll(decisions, contexts);
        ASSERT_FALSE(word.empty());
        // Trimmed: a tail the decoder reads past the end is never stored,
        // except the two-byte word that stands for an empty one.
        if (!(word.size() == 2 && word[0] == 0xFF && word[1] == 0x7F)) {
          ASSERT_FALSE(endsInEndSequence(word)) << "n " << n << " bits " << bits;
        }
        ASSERT_EQ(decodeBoth(word, contexts), decisions) << "n " << n << " bits " << bits;
      }
    }
  }
}

TEST(MQCoder, LongRandomSequencesRoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = 1 + rng() % 5000;
    // Skew from almost always 0 to fair, so that both long MPS runs and
    // LPS-heavy stretches (long code words, 0xFF bytes, carries) occur.
    const uint32_t p = rng() % 1000;
    std::vector<uint8_t> decisions(n), contexts(n);
    for (uint32_t i = 0; i < n; ++i) {
      decisions[i] = (rng() % 1000) < p ? 1 : 0;
      contexts[i] = static_cast<uint8_t>(rng() % 17);
    }
    const Bytes word = encodeAll(decisions, contexts);
    ASSERT_EQ(decodeBoth(word, contexts), decisions) << "round " << round;
  }
}

TEST(MQCoder, TailsOfTheEndSequenceDecodeTheSame) {
  std::mt19937 rng(11);
  const Bytes tails[] = {{0xFF}, {0xFF, 0x7F}, {0xFF, 0x7F, 0xFF}, {0xFF, 0x7F, 0xFF, 0x7F}};
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = 1 + rng() % 300;
    std::vector<uint8_t> decisions(n), contexts(n);
    for (uint32_t i = 0; i < n; ++i) {
      decisions[i] = (rng() % 8) == 0 ? 1 : 0;
      contexts[i] = static_cast<uint8_t>(rng() % 3);
    }
    const Bytes word = encodeAll(decisions, contexts);
    for (const Bytes& tail : tails) {
      Bytes longer = word;
      // A 0xFF already ending the word (the empty stand-in) is followed by 0x7F.
      if (longer.back() == 0xFF) longer.push_back(0x7F);
      longer.insert(longer.end(), tail.begin(), tail.end());
      ASSERT_EQ(decodeBoth(longer, contexts), decisions);
    }
  }
}

// The register form must decide as the bit-serial form on any bytes at all:
// random ones, ones rich in 0xFF, 0x7F and 0x80-0x8F, and the short and
// empty ones.
TEST(MQCoder, RegisterFormMatchesBitSerialOnGarbage) {
  std::mt19937 rng(3);
  const uint8_t specials[] = {0xFF, 0xFF, 0x7F, 0x80, 0x8F, 0x90, 0x00, 0x01, 0xFE};
  for (int round = 0; round < 3000; ++round) {
    const uint32_t len = rng() % 24;
    Bytes bytes(len);
    const bool rich = (round % 2) == 0;
    for (auto& b : bytes) {
      b = rich && (rng() % 2) ? specials[rng() % sizeof(specials)] : static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> contexts(400);
    for (auto& cx : contexts) cx = static_cast<uint8_t>(rng() % HV_MQ_CONTEXT_COUNT);
    decodeBoth(bytes, contexts);
  }
}

TEST(MQCoder, RegisterFormMatchesBitSerialOnEdgeWords) {
  const Bytes words[] = {{},           {0xFF},       {0x7F},       {0x00},
                         {0xFF, 0xFF}, {0xFF, 0x7F}, {0xFF, 0x80}, {0xFF, 0xFF, 0xFF},
                         {0xFE, 0xFF}, {0x80, 0xFF, 0x8F, 0xFF}};
  for (const Bytes& w : words) {
    SCOPED_TRACE(testing::PrintToString(w));
    for (uint8_t cx : {0, 5, 9, 18}) {
      decodeBoth(w, std::vector<uint8_t>(300, cx));
    }
  }
}

// A byte of 0x80 or more after 0xFF carries into the 0xFF when its first bit
// is due, not before: with this word and these contexts a decoder that adds
// the carry early decides otherwise.
TEST(MQCoder, CarryAfterFFIsAddedWhenDue) {
  const Bytes word = {0x35, 0x80, 0xFF, 0xFE, 0x8D, 0xF2, 0x2F, 0x7F, 0x38, 0x06};
  const std::vector<uint8_t> contexts = {
      10, 9,  10, 7,  10, 10, 9,  10, 11, 10, 10, 13, 15, 10, 4,  10, 10, 10, 10, 10,
      10, 14, 10, 10, 10, 10, 10, 6,  10, 4,  12, 10, 10, 10, 10, 15, 10, 10, 10, 5,
      10, 1,  10, 10, 10, 10, 10, 10, 10, 8,  10, 17, 10, 9,  10, 10, 10, 10, 10, 16};
  decodeBoth(word, contexts);
}

// A 256-decision sequence coded in one context from state 0, with its
// published code word (the well-known MQ coder test sequence); the
// terminated form ends where the published word's end marker begins.
TEST(MQCoder, PublishedTestSequence) {
  const Bytes input = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                       0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                       0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
  const Bytes expected = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                          0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                          0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF};
  std::vector<uint8_t> decisions;
  for (uint8_t byte : input) {
    for (int bit = 7; bit >= 0; --bit) decisions.push_back((byte >> bit) & 1);
  }
  const std::vector<uint8_t> contexts(decisions.size(), 1);  // state 0, MPS 0
  EXPECT_EQ(encodeAll(decisions, contexts), expected);
  EXPECT_EQ(decodeBoth(expected, contexts), decisions);
}

TEST(MQCoder, PinnedTerminations) {
  // One zero decision in context 0: trimming leaves nothing and no byte was
  // formed, so the word is the first byte of the code register.
  EXPECT_EQ(encodeAll({0}, {0}), Bytes({0x0A}));
  // Every empty-after-trimming word decodes its decisions; the one formed
  // after a non-zero byte is 0xFF 0x7F.
  bool sawFF7F = false;
  for (uint32_t n = 1; n <= 16 && !sawFF7F; ++n) {
    for (uint32_t bits = 0; bits < (1u << n); ++bits) {
      std::vector<uint8_t> decisions(n), contexts(n, 18);
      for (uint32_t i = 0; i < n; ++i) decisions[i] = (bits >> i) & 1;
      const Bytes word = encodeAll(decisions, contexts);
      if (word == Bytes({0xFF, 0x7F})) {
        sawFF7F = true;
        EXPECT_EQ(decodeBoth(word, contexts), decisions);
        EXPECT_EQ(decodeBoth(Bytes(), contexts), decisions);
        break;
      }
    }
  }
  EXPECT_TRUE(sawFF7F);
}

TEST(MQCoder, OneByteWordsReadTheEndSequence) {
  // A one-byte word decodes like the word followed by its end sequence.
  for (uint32_t b = 0; b < 256; ++b) {
    const Bytes one = {static_cast<uint8_t>(b)};
    const Bytes withEnd = b == 0xFF ? Bytes({0xFF, 0x7F, 0xFF, 0x7F}) : Bytes({one[0], 0xFF, 0x7F});
    const std::vector<uint8_t> contexts(64, 18);
    EXPECT_EQ(decodeBoth(one, contexts), decodeBoth(withEnd, contexts)) << b;
  }
}

TEST(MQCoder, WordStartingWithFF) {
  // 0xFF first: the second byte's top bit is the carry into it, its other
  // seven bits follow; the register form and the reference agree, and an
  // encoder word beginning with 0xFF round-trips.
  bool found = false;
  std::mt19937 rng(5);
  for (int round = 0; round < 20000 && !found; ++round) {
    const uint32_t n = 1 + rng() % 40;
    std::vector<uint8_t> decisions(n), contexts(n, 18);
    for (auto& d : decisions) d = rng() & 1;
    const Bytes word = encodeAll(decisions, contexts);
    if (word.size() >= 2 && word[0] == 0xFF && word[1] != 0x7F) {
      found = true;
      EXPECT_EQ(decodeBoth(word, contexts), decisions);
    }
  }
  EXPECT_TRUE(found);
}

TEST(MQCoder, UnusedContextsKeepTheirStates) {
  HVMQCoder coder;
  HVMQEncoderRegisters regs;
  HVMQOutputBuffer out;
  std::mt19937 rng(9);
  for (int pass = 0; pass < 5; ++pass) {
    mqEncoderStart(coder, regs, 100, out);
    for (int i = 0; i < 100; ++i) mqEncodeDecision(regs, rng() & 1, rng() % 17);
    ASSERT_TRUE(mqFlush(regs));
  }
  EXPECT_EQ(coder.contexts[17].state, 3);
  EXPECT_EQ(coder.contexts[17].qe, 0x0AC1);
  EXPECT_EQ(coder.contexts[18].state, 46);
  EXPECT_EQ(coder.contexts[18].qe, 0x5601);
}

TEST(MQCoder, ContextsCarryOverPassesOfABand) {
  // Several passes with one coder and one decoder: each pass a word of its
  // own, the contexts shared.
  std::mt19937 rng(13);
  HVMQCoder coder;
  HVMQEncoderRegisters regs;
  HVMQOutputBuffer out;
  std::vector<Bytes> words;
  std::vector<std::vector<uint8_t>> decisions(6), contexts(6);
  for (int pass = 0; pass < 6; ++pass) {
    const uint32_t n = 1 + rng() % 500;
    decisions[pass].resize(n);
    contexts[pass].resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      decisions[pass][i] = (rng() % 5) == 0;
      contexts[pass][i] = static_cast<uint8_t>(rng() % 17);
    }
    mqEncoderStart(coder, regs, n, out);
    mqEncode(regs, n, decisions[pass].data(), contexts[pass].data());
    ASSERT_TRUE(mqFlush(regs));
    words.emplace_back(out.data(), out.data() + out.size());
  }
  HVMQDecoder dec;
  for (int pass = 0; pass < 6; ++pass) {
    mqDecoderStart(dec, words[pass].data(), static_cast<uint32_t>(words[pass].size()));
    for (size_t i = 0; i < decisions[pass].size(); ++i) {
      ASSERT_EQ(mqDecodeDecision(dec, contexts[pass][i]), decisions[pass][i]);
    }
    dec.finish();
  }
}

TEST(MQCoder, OutputGrowsPastItsFirstSize) {
  // Started for 0 decisions, the output grows as the word does.
  std::mt19937 rng(17);
  std::vector<uint8_t> decisions(20000), contexts(20000);
  for (size_t i = 0; i < decisions.size(); ++i) {
    decisions[i] = rng() & 1;
    contexts[i] = static_cast<uint8_t>(rng() % 17);
  }
  HVMQCoder coder;
  HVMQEncoderRegisters regs;
  HVMQOutputBuffer out;
  mqEncoderStart(coder, regs, 0, out);
  const uint32_t firstCapacity = out.capacity();
  mqEncode(regs, static_cast<uint32_t>(decisions.size()), decisions.data(), contexts.data());
  ASSERT_TRUE(mqFlush(regs));
  EXPECT_GT(out.size(), firstCapacity);
  EXPECT_EQ(decodeBoth(Bytes(out.data(), out.data() + out.size()), contexts), decisions);
}

TEST(MQCoder, RefillAtEnd) {
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  mqRefillAtEnd(p, len, 0x12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 0xFF);
  EXPECT_EQ(len, 1u);
  mqRefillAtEnd(p, len, 0xFF);
  EXPECT_EQ(*p, 0x7F);
}

}  // namespace
}  // namespace Halvern
