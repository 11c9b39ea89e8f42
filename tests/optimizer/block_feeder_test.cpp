/*
 * Tests how a code block's passes become truncation candidates and how blocks travel from a packet
 * source to a rate controller. The candidate tests build records from keys and lengths, without
 * packet bytes, and ask for groups of passes within a byte budget; the truncation point moves to a
 * group's end only when the following candidate is requested. The feeder tests walk a random
 * packet table, where each block is fetched, handed to the controller and followed by a poll of
 * the interrupt. Counts taken from the table itself are the reference for what arrives.
 */
#include "optimizer/block_feeder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "optimizer/progress_stepper.h"
#include "optimizer/rate_controllers.h"
#include "optimizer/subband_weights.h"
#include "ox3/packet_writer.h"
#include "tests/optimizer/rate_control_testutil.h"
#include "tests/support/delegate_fakes_testutil.h"

namespace Halvern {
namespace {

using rctest::CountingSink;
using rctest::makeDesc;
using rctest::TestSource;

// The values come in pairs around 2^5, 2^12 and 2^19, so the predicted length is compared with the
// encoder's on both sides of each power. Candidate costs include this length, and a wrong one
// would make a group miss its budget.
TEST(HeaderLength, MatchesTheWrittenCodes) {
  for (uint64_t n : {0ull, 1ull, 31ull, 32ull, 4095ull, 4096ull, 524287ull, 524288ull,
                     (1ull << 40) + 3, (1ull << 54) - 1}) {
    uint8_t out[HV_OX3_MAX_CODE_BYTES];
    EXPECT_EQ(headerLength(n), encodeHeaderCode(n, 0, out)) << n;
  }
  EXPECT_EQ(runCodeLength(0), 0u);
  EXPECT_EQ(runCodeLength(-5), 0u);
  EXPECT_EQ(runCodeLength(31), 1u);
  EXPECT_EQ(runCodeLength(32), 2u);
}

// Signed overflow is undefined behaviour in C++, so the sum has to stop at the limit it would
// cross.
TEST(SaturatingAdd, HoldsToTheRange) {
  EXPECT_EQ(saturatingAdd(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(saturatingAdd(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(saturatingAdd(5, -7), -2);
}

// One keyed pass of a record under test.
struct PassSpec {
  uint32_t pass;
  uint32_t length;
  float distortion;
};

// Records made over a keep-all controller without weighting, so that a
// pass's weighted distortion is the float of its key.
class RecordFixture {
 public:
  explicit RecordFixture(bool optimizable = true)
      : desc_(makeDesc(64, 64, 1, 1, 32, optimizable)),
        sink_(optimizable),
        controller_(&desc_, &desc_, &sink_) {}

  // Fills the 32 pass slots of one band. Passes not listed stay without the key flag and count as
  // skipped; a pass number of 32 or more would write outside the array. The record is built with
  // the address of the fixture's controller, so the fixture has to outlive it.
  std::unique_ptr<HVCodeBlockRecord> make(const std::vector<PassSpec>& passes) {
    HVBandPackets packets(new HVOX3Packet[32]);
    for (const PassSpec& p : passes) {
      packets[p.pass].key = rctest::keyOf(p.distortion);
      packets[p.pass].length = p.length;
      packets[p.pass].flags = HV_OX3_PACKET_KEY_PRESENT;
    }
    auto record = std::make_unique<HVCodeBlockRecord>(desc_, HVOX3PacketSlot{0, 0, 1, 0},
                                                      std::move(packets), &controller_);
    // EXPECT and not ASSERT, because the fatal form contains a plain return and does not compile
    // in a function that returns a value.
    EXPECT_EQ(record->initialize(), HV_STATUS_SUCCESS);
    return record;
  }

 private:
  // The declaration order matters: the controller receives the addresses of the description and
  // the sink, so both are built before it and destroyed after it.
  HVOX3ImageDesc desc_;
  CountingSink sink_;
  HVKeepAllRateController controller_;
};

// The float a key stands for.
float keyValue(float d) {
  // The key is the upper half of the float's bits and the lower half becomes zero: 13.0f is
  // 0x41500000, so key 0x4150 gives back exactly 13.
  const uint32_t bits = uint32_t{rctest::keyOf(d)} << 16;
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

struct CandidateCase {
  const char* name;
  std::vector<PassSpec> passes;
  int64_t budget;
  bool found;
  int64_t bytes;
  int16_t end;
  bool zeroSlope;  // the slope-0 group of passes that only add error
};

// A pass costs its length, its header, two key bytes and, if passes were skipped before it, one
// byte for the run: length 10 at pass 3 is 10 + 1 + 2 + 1 = 14. A later pass joins if it raises
// the slope, as when 10/24 = 0.42 grows to 110/47 = 2.34, or if the lower slope keeps the same
// key, as when 33.25/33 = 1.0076 falls to 66.25/66 = 1.0038. With 32.5 the joint slope is 0.9962,
// and the pass stays out.
TEST(TruncationCandidate, Table) {
  const std::vector<CandidateCase> cases = {
      {"one pass after a skip", {{3, 10, 13}}, 1000, true, 14, 3, false},
      {"pass 0 costs no skip byte", {{0, 10, 13}}, 1000, true, 13, 0, false},
      {"flatter second pass stays out", {{1, 20, 100}, {2, 20, 50}}, 1000, true, 24, 1, false},
      {"steeper second pass joins", {{1, 20, 10}, {2, 20, 100}}, 1000, true, 47, 2, false},
      {"skips inside the band cost one byte", {{2, 5, 1}, {5, 5, 100}}, 1000, true, 18, 5, false},
      {"slightly flatter with the same key joins",
       {{1, 29, 33.25f}, {2, 30, 33.0f}}, 1000, true, 66, 2, false},
      {"flatter with another key stays out",
       {{1, 29, 33.25f}, {2, 30, 32.5f}}, 1000, true, 33, 1, false},
      {"negative tail is taken whole at slope 0", {{1, 10, -5}, {2, 10, -1}}, 1000, true, 27, 2,
       true},
      {"negative tail that does not fit gives none", {{1, 10, -5}, {2, 10, -1}}, 26, false, 0, 0,
       false},
      {"length 31 has a one-byte header", {{1, 31, 7}}, 1000, true, 35, 1, false},
      {"length 32 has a two-byte header", {{1, 32, 7}}, 1000, true, 37, 1, false},
      {"budget equal to the cost", {{1, 10, 7}}, 14, true, 14, 1, false},
      {"budget one below the cost", {{1, 10, 7}}, 13, false, 0, 0, false},
      {"second pass beyond the budget", {{1, 10, 7}, {2, 10, 100}}, 20, true, 14, 1, false},
      {"no keyed pass", {}, 1000, false, 0, 0, false},
  };
  RecordFixture fixture;
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = fixture.make(c.passes);
    HVTruncationCandidate out;
    ASSERT_EQ(record->nextCandidateFromEnd(c.budget, out), c.found);
    if (!c.found) continue;
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(record->candidateEnd(), c.end);
    EXPECT_EQ(out.record, record.get());
    // The sum of such passes is negative, but the group is reported with slope 0 and key 0, so the
    // quotient below does not apply to it.
    if (c.zeroSlope) {
      EXPECT_EQ(out.slope, 0.0);
      EXPECT_EQ(out.key, 0);
      continue;
    }
    double d = 0;
    for (const PassSpec& p : c.passes) {
      if (static_cast<int16_t>(p.pass) <= c.end) d += keyValue(p.distortion);
    }
    EXPECT_DOUBLE_EQ(out.slope, d / static_cast<double>(c.bytes));
    EXPECT_EQ(out.key, slopeKey(out.slope));
  }
}

TEST(TruncationCandidate, WithoutKeysInTheOutputNoKeyBytes) {
  RecordFixture fixture(false);
  auto record = fixture.make({{1, 10, 7}});
  HVTruncationCandidate out;
  ASSERT_TRUE(record->nextCandidateFromEnd(1000, out));
  // With keys the same pass costs 14 bytes; without the two key bytes it is 10 + 1 + 1.
  EXPECT_EQ(out.bytes, 12);
}

TEST(TruncationCandidate, SuccessiveCandidatesWalkTheBand) {
  RecordFixture fixture;
  // A steep pair, then a flatter pass, then two passes that only add error.
  auto record = fixture.make({{1, 10, 500}, {2, 10, 600}, {4, 8, 20}, {5, 8, -3}, {7, 8, -1}});
  HVTruncationCandidate c;
  // 500/14 = 35.7 rises to 1100/27 = 40.7 with pass 2, so the two go together; pass 4 at 20/12 =
  // 1.7 would flatten the slope and has to wait.
  ASSERT_TRUE(record->nextCandidateFromEnd(1000, c));
  EXPECT_EQ(c.end, 2);
  EXPECT_EQ(c.bytes, 14 + 13);
  const double first = c.slope;
  // Asking for the next candidate accepts the previous one, so the truncation point moves to its
  // end, 2. The call that finds nothing further down does the same and leaves it at 7.
  ASSERT_TRUE(record->nextCandidateFromEnd(1000, c));
  EXPECT_EQ(record->truncationPoint(), 2);
  EXPECT_EQ(c.end, 4);
  EXPECT_EQ(c.bytes, 12);  // 8 + 1 + 2 + the skip of pass 3
  EXPECT_LT(c.slope, first);
  ASSERT_TRUE(record->nextCandidateFromEnd(1000, c));
  EXPECT_EQ(c.end, 7);  // the last keyed pass, not the band's last slot
  EXPECT_EQ(c.bytes, 11 + 12);
  EXPECT_EQ(c.key, 0);
  EXPECT_FALSE(record->nextCandidateFromEnd(1000, c));
  EXPECT_EQ(record->truncationPoint(), 7);
  // A retry starts at the truncation point again.
  EXPECT_FALSE(record->retryCandidate(1000, c));
}

// A weighting whose factor has no exact single-precision product (a
// frequency balance of 3 on the finer level): slopes and keys are those of the
// weighted distortions as the weighting answers them, in double precision.
TEST(TruncationCandidate, SlopesUseTheUnroundedWeightedDistortions) {
  const HVOX3ImageDesc desc = makeDesc(64, 64, 2, 1, 16);
  CountingSink sink(true);
  HVKeepAllRateController controller(&desc, &desc, &sink);
  auto weights = std::make_unique<HVSubbandWeights>(&desc);
  weights->setFactors(3.0f, 2.0f, 2.0f, 0.0f, nullptr);
  controller.setWeighting(std::move(weights));

  const std::vector<PassSpec> passes = {{1, 20, 1.1f}, {2, 20, 0.3f}, {3, 20, 0.2f}};
  HVBandPackets packets(new HVOX3Packet[32]);
  for (const PassSpec& p : passes) {
    packets[p.pass].key = rctest::keyOf(p.distortion);
    packets[p.pass].length = p.length;
    packets[p.pass].flags = HV_OX3_PACKET_KEY_PRESENT;
  }
  const HVOX3PacketSlot address{0, 0, 5, 0};  // a band of the finer level
  HVCodeBlockRecord record(desc, address, std::move(packets), &controller);
  ASSERT_EQ(record.initialize(), HV_STATUS_SUCCESS);

  // The first pass alone (the later ones are flatter) as the controller
  // weighs it; the float of that value differs from it.
  HVOX3PacketSlot at = address;
  at.pass = 1;
  const double d = controller.weightedDistortion(rctest::keyOf(1.1f), at);
  // If the value fitted a float exactly, the comparisons below could not tell a slope computed in
  // single precision from one in double.
  ASSERT_NE(static_cast<double>(static_cast<float>(d)), d);
  HVTruncationCandidate c;
  ASSERT_TRUE(record.nextCandidateFromEnd(1000, c));
  EXPECT_EQ(c.end, 1);
  EXPECT_EQ(c.bytes, 20 + 1 + 2 + 1);
  EXPECT_EQ(c.slope, d / 24.0);
  EXPECT_EQ(c.key, slopeKey(d / 24.0));
}

// The whole group costs 14 + 13 + 13 = 40 bytes. A retry with 39 ends at pass 2 for 27 bytes, one
// with 26 ends at pass 1 for 14, and 13 buys nothing. Unlike a request for the next candidate, a
// retry accepts nothing, so the truncation point is still -1, before pass 0.
TEST(TruncationCandidate, RetryWithASmallerBudgetGivesAShorterGroup) {
  RecordFixture fixture;
  auto record = fixture.make({{1, 10, 10}, {2, 10, 100}, {3, 10, 1000}});
  HVTruncationCandidate c;
  ASSERT_TRUE(record->nextCandidateFromEnd(1000, c));
  EXPECT_EQ(c.end, 3);
  const int64_t whole = c.bytes;
  ASSERT_TRUE(record->retryCandidate(whole - 1, c));
  EXPECT_EQ(c.end, 2);
  ASSERT_TRUE(record->retryCandidate(c.bytes - 1, c));
  EXPECT_EQ(c.end, 1);
  EXPECT_FALSE(record->retryCandidate(c.bytes - 1, c));
  EXPECT_EQ(record->truncationPoint(), -1);
}

TEST(CodeBlockRecord, SummedDistortionAndFirstKeyedPass) {
  RecordFixture fixture;
  auto record = fixture.make({{4, 1, 8}, {6, 1, 2}, {9, 1, -1}});
  EXPECT_EQ(record->firstKeyedPass(), 4);
  EXPECT_EQ(record->lastKeyedPass(), 9);
  // Passes that add error lower the sum, 8 + 2 - 1 = 9; only a total below zero is reported as 0,
  // as the second record shows.
  EXPECT_FLOAT_EQ(record->summedDistortion(), 9.0f);
  bool skipped = false;
  EXPECT_EQ(record->nextKeyedPass(4, skipped), 6u);
  EXPECT_TRUE(skipped);
  // The result 32, the number of slots in a band, means that no keyed pass follows, and the empty
  // slots up to there are not reported as skipped.
  EXPECT_EQ(record->nextKeyedPass(9, skipped), 32u);
  EXPECT_FALSE(skipped);

  auto negative = fixture.make({{2, 5, -8}, {3, 5, -2}});
  EXPECT_EQ(negative->summedDistortion(), 0.0f);
  HVTruncationCandidate c;
  ASSERT_TRUE(negative->nextCandidateFromEnd(1000, c));
  EXPECT_EQ(c.key, 0);
  EXPECT_EQ(c.end, 3);
}

// A NaN would spread through the sum and the slopes built on it, so such a key has to count as
// zero distortion.
TEST(CodeBlockRecord, NaNKeysWeighNothing) {
  RecordFixture fixture;
  auto record = fixture.make({{1, 10, std::nanf("")}, {2, 10, 5}});
  EXPECT_FLOAT_EQ(record->summedDistortion(), 5.0f);
  HVTruncationCandidate c;
  ASSERT_TRUE(record->nextCandidateFromEnd(1000, c));
  EXPECT_FALSE(std::isnan(c.slope));
  EXPECT_EQ(c.bytes, 27);  // the NaN pass is counted with the pass it leads to
}

// ---- feeders -------------------------------------------------------------------

// A controller that notes what the feeder hands it and writes nothing.
class RecordingController final : public HVRateController {
 public:
  RecordingController(const HVOX3ImageDesc* desc, HVOX3PacketSink* sink, uint8_t passes)
      : HVRateController(desc, desc, sink, 0, 0.0f, -1.0f, passes) {}
  std::unique_ptr<HVCodeBlockFeeder> createFeeder(uint32_t order, uint32_t layout,
                                                  HVOX3PacketSource* source,
                                                  HVProgressStepper* stepper) override {
    return std::make_unique<HVCodeBlockFeeder>(order, layout, sink(), this, source, stepper);
  }
  HV_MUST_USE HVStatus processBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                        bool transcode) override {
    // Noted before the base class does its work, so a block whose processing fails is listed too.
    blocks.push_back(address);
    return HVRateController::processBlock(address, table, transcode);
  }
  // The record is freed on return, so whatever the tests need from it is counted here. A null
  // record stands for a band without a keyed pass.
  HV_MUST_USE HVStatus addBlock(std::unique_ptr<HVCodeBlockRecord> record) override {
    if (record == nullptr) {
      ++nullRecords;
    } else {
      keyedPasses += static_cast<uint64_t>(__builtin_popcount(record->keyedMask()));
    }
    return HV_STATUS_SUCCESS;
  }
  std::vector<HVOX3PacketSlot> blocks;
  uint64_t nullRecords = 0;
  uint64_t keyedPasses = 0;
};

// Counts the present passes and empty bands straight from the table, without the code under test.
// The seed is fixed, so each instance holds the same table.
struct FeederImage {
  FeederImage() : desc(makeDesc(96, 80, 2, 2, 16)) {
    std::mt19937 rng(7);
    rctest::TableShape shape;
    shape.blockDensity = 0.7;
    table = rctest::makeRandomTable(desc, shape, rng);
    for (const auto& subband : table.blocks) {
      for (const auto& block : subband) {
        for (size_t b = 0; b < desc.bandCount; ++b) {
          bool any = false;
          for (uint32_t p = 0; p < 32; ++p) {
            // A block's slots lie band after band, 32 to a band: pass 3 of band 1 is at index 35.
            if (block[b * 32 + p].present) {
              any = true;
              ++presentPasses;
            }
          }
          if (!any) ++emptyBands;
        }
      }
    }
  }
  HVOX3ImageDesc desc;
  rctest::PacketTable table;
  uint64_t presentPasses = 0;
  uint64_t emptyBands = 0;
};

// A controller that asks for two passes gets the whole stream twice, in the same order and with
// each block fetched again, so the expected counts are multiplied by the number of walks.
TEST(CodeBlockFeeder, WalksEveryBlockInStreamOrderOncePerWalk) {
  FeederImage image;
  const auto order = rctest::streamBlocks(image.desc);
  ASSERT_EQ(order.size(), image.desc.totalBlocks);
  for (uint8_t walks : {1, 2}) {
    SCOPED_TRACE(walks);
    CountingSink sink(true);
    TestSource source(&image.desc, &image.table);
    test::RecordingProgress progress;
    test::CountingInterrupt interrupt;
    HVProgressStepper stepper(&progress, &interrupt);
    RecordingController controller(&image.desc, &sink, walks);
    auto feeder = controller.createFeeder(1, 2, &source, &stepper);
    ASSERT_EQ(feeder->run(), HV_STATUS_SUCCESS);
    ASSERT_EQ(controller.blocks.size(), order.size() * walks);
    for (size_t i = 0; i < controller.blocks.size(); ++i) {
      EXPECT_EQ(controller.blocks[i], order[i % order.size()]) << i;
    }
    EXPECT_EQ(interrupt.calls, order.size() * walks);
    // Fewer than 16,384 blocks: every call reports, the last one the whole.
    EXPECT_EQ(progress.fractions.size(), interrupt.calls);
    ASSERT_FALSE(progress.fractions.empty());
    EXPECT_NEAR(progress.fractions.back(), 1.0f, 1e-5);
    EXPECT_EQ(controller.nullRecords, image.emptyBands * walks);
    EXPECT_EQ(controller.keyedPasses, image.presentPasses * walks);
    EXPECT_EQ(source.fetches, order.size() * walks);
  }
}

// The block counts show the order of steps: an interrupt at the fifth poll leaves five blocks
// handed over, so the poll comes after the block, while a source that fails after three fetches
// leaves three. An order without a cursor is refused before a block reaches the controller.
TEST(CodeBlockFeeder, FailuresEndTheWalk) {
  FeederImage image;
  struct Case {
    const char* name;
    uint64_t stopAt;     // interrupt at this call (0: never)
    uint64_t failAfter;  // source fails after this many fetches
    uint32_t order;
    HVStatus expected;
    size_t blocks;  // blocks handed to the controller
  };
  const std::vector<Case> cases = {
      {"interrupt", 5, UINT64_MAX, 1, HV_STATUS_OX3_INTERRUPT, 5},
      {"source failure", 0, 3, 1, HV_STATUS_OX3_READ_ERROR, 3},
      {"no cursor for the order", 0, UINT64_MAX, 7, HV_STATUS_OX3_BAD_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSink sink(true);
    TestSource source(&image.desc, &image.table);
    source.failAfter = c.failAfter;
    source.failWith = HV_STATUS_OX3_READ_ERROR;
    test::InterruptAtCalls interrupt({c.stopAt});
    HVProgressStepper stepper(nullptr, &interrupt);
    RecordingController controller(&image.desc, &sink, 1);
    auto feeder = controller.createFeeder(c.order, 2, &source, &stepper);
    EXPECT_EQ(feeder->run(), c.expected);
    EXPECT_EQ(controller.blocks.size(), c.blocks);
  }
}

TEST(KeepAllFeeder, WritesEveryPassInStreamOrder) {
  FeederImage image;
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned);
    CountingSink sink(true);
    TestSource source(&image.desc, &image.table, owned);
    HVKeepAllRateController controller(&image.desc, &image.desc, &sink);
    // The stepper is optional; a null one must not stop the walk.
    auto feeder = controller.createFeeder(1, 2, &source, nullptr);
    ASSERT_EQ(feeder->run(), HV_STATUS_SUCCESS);
    ASSERT_EQ(sink.finish(), HV_STATUS_SUCCESS);
    EXPECT_EQ(sink.slots(), uint64_t{image.desc.totalBlocks} * image.desc.bandCount * 32);
    // Every present packet, in slot order, with its bytes.
    size_t e = 0;
    uint64_t slot = 0;
    for (const auto& address : rctest::streamBlocks(image.desc)) {
      const auto& block = image.table.blocks[address.subband][address.block];
      for (const auto& t : block) {
        if (t.present) {
          ASSERT_LT(e, sink.events.size());
          EXPECT_EQ(sink.events[e].slot, slot);
          EXPECT_EQ(sink.events[e].key, t.key);
          EXPECT_EQ(sink.events[e].raw, t.raw);
          EXPECT_EQ(sink.events[e].bytes, t.bytes);
          ++e;
        }
        // Advances for absent packets too, since an event's slot is its position in the whole
        // stream and not among the packets written.
        ++slot;
      }
    }
    EXPECT_EQ(e, sink.events.size());
  }
}

}  // namespace
}  // namespace Halvern
