/*
 * Random packet tables are run through the single-pass, two-pass and keep-all rate controllers,
 * and the bytes that reach a sink are checked. Image holds a table with the sizes and distortions
 * of its records; runController feeds it through a controller into a CountingSink, and
 * writtenSelection turns the received packets back into one truncation point per record. The
 * results are held against oracleChoice, whole-stream counts from selectionBytes, or the
 * controller's prediction. Record index x 32 + pass numbers the slots throughout, so records
 * without packets keep their place. A byte target of 0 means no limit.
 */
#include "optimizer/rate_controllers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "optimizer/progress_stepper.h"
#include "optimizer/subband_weights.h"
#include "ox3/packet_writer.h"
#include "tests/optimizer/rate_control_testutil.h"
#include "tests/ox3/packet_testutil.h"

namespace Halvern {
namespace {

using rctest::CountingSink;
using rctest::makeDesc;
using rctest::PacketTable;
using rctest::RecordView;
using rctest::TestSource;

// ---- key order -----------------------------------------------------------------

TEST(SlopeKeyOrder, IsAStrictTotalOrderWithNaNLast) {
  // The keys read as the upper 16 bits of a float: both zeros, 1 and -1, the largest finite
  // values, both infinities, the smallest subnormals of each sign and several NaN patterns. These
  // are the values where a plain float comparison would call different keys equal or unordered.
  const std::vector<uint16_t> sample = {0x0000, 0x8000, 0x3F80, 0xBF80, 0x7F7F, 0xFF7F, 0x7F80,
                                        0xFF80, 0x7F81, 0x7FC0, 0xFFC0, 0xFFFF, 0x0001, 0x8001};
  for (uint16_t a : sample) {
    EXPECT_FALSE(compareSlopeKeys(a, a)) << a;
    for (uint16_t b : sample) {
      if (a != b) {
        // Exactly one direction must hold for two different patterns. This also forces an order
        // between +0 and -0 and between two NaNs, which float comparison cannot give.
        EXPECT_NE(compareSlopeKeys(a, b), compareSlopeKeys(b, a)) << a << " " << b;
      }
      // Transitivity over every triple of the sample; without it a sort by this comparison would
      // have undefined behaviour.
      for (uint16_t c : sample) {
        if (compareSlopeKeys(a, b) && compareSlopeKeys(b, c)) {
          EXPECT_TRUE(compareSlopeKeys(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
  const uint16_t* sorted = sortedSlopeKeys();
  const uint16_t* rank = slopeKeyRanks();
  EXPECT_EQ(sorted[0], 0x7F80);  // +infinity, the steepest
  std::set<uint16_t> seen;
  // Both tables must be inverses of each other: the key at position i has rank i. Together with
  // the count of 65536 distinct keys this proves that sorted is a permutation, with no key lost or
  // doubled.
  for (uint32_t i = 0; i < 65536; ++i) {
    seen.insert(sorted[i]);
    EXPECT_EQ(rank[sorted[i]], i);
  }
  EXPECT_EQ(seen.size(), 65536u);
  // 2 x 127 NaN patterns close the order.
  for (uint32_t i = 65536 - 254; i < 65536; ++i) {
    const uint16_t k = sorted[i];
    EXPECT_TRUE((k & 0x7F80) == 0x7F80 && (k & 0x7F) != 0) << i;
  }
  // A lower rank means a steeper slope: 1.0 comes before 0, and 0 before -1.0.
  EXPECT_LT(rank[0x3F80], rank[0x0000]);
  EXPECT_LT(rank[0x0000], rank[0xBF80]);
}

// ---- fixtures ------------------------------------------------------------------

// An image, its packets and what selection sees of its records, in stream
// order.
struct Image {
  // The seed fixes the whole table, so a failing case can be repeated from its seed. The table has
  // to exist before build() runs, since the views, distortions and byte totals are all derived
  // from it.
  Image(uint32_t width, uint32_t height, uint8_t levels, uint16_t bands, uint16_t block,
        uint32_t seed, rctest::TableShape shape = {})
      : desc(makeDesc(width, height, levels, bands, block)) {
    std::mt19937 rng(seed);
    table = rctest::makeRandomTable(desc, shape, rng);
    build();
  }
  // Stored distortion of one pass, or 0 for a pass without a packet, so callers can sum over
  // passes without checking for presence first.
  double distortion(size_t record, uint32_t pass) const {
    auto it = distortions.find(record * 32 + pass);
    return it == distortions.end() ? 0.0 : it->second;
  }
  // Derives everything but desc and table. It clears its results first, so it can be run again
  // after the table has changed.
  void build() {
    views.clear();
    distortions.clear();
    fullBytes = 0;
    for (const auto& address : rctest::streamBlocks(desc)) {
      const auto& block = table.blocks[address.subband][address.block];
      for (uint32_t b = 0; b < desc.bandCount; ++b) {
        RecordView v;
        for (uint32_t p = 0; p < 32; ++p) {
          // Packets of a block lie band by band, 32 passes each: band 1, pass 3 is entry 35.
          const auto& t = block[b * 32 + p];
          if (!t.present) continue;
          v.exists = true;
          v.keyed |= 1u << p;
          const uint32_t length = static_cast<uint32_t>(t.bytes.size());
          // A kept pass costs its payload, a header whose size depends on the payload length, and
          // 2 further bytes. The sum is 64-bit to match the byte totals built from it.
          v.passBytes[p] = int64_t{length} + headerLength(length) + 2;
          distortions[views.size() * 32 + p] = keyDistortion(t.key);
        }
        // Pushed even when no pass was present, so that a view's index stays block position x
        // bandCount + band and matches the slot numbers in the sink.
        views.push_back(v);
      }
    }
    // Truncation at pass 31 keeps all 32 passes of a record, which gives the size of the unreduced
    // stream.
    std::vector<int32_t> all(views.size(), 31);
    fullBytes = rctest::selectionBytes(views, all, 32);
    // With nothing kept, the stream is a single run of empty packets, so it costs one header that
    // carries the number of slots. No budget can push a stream below this size.
    emptyBytes = headerLength(uint64_t{views.size()} * 32);
  }
  HVOX3ImageDesc desc;
  PacketTable table;
  std::vector<RecordView> views;
  std::map<size_t, double> distortions;  // record x 32 + pass
  int64_t fullBytes = 0;
  int64_t emptyBytes = 0;
};

// The kept pass of every record from what a sink received: the last written
// pass per record (-1 when none), and whether the written passes are the
// record's keyed passes up to it.
struct Written {
  std::vector<int32_t> trunc;
  bool prefixes = true;
  double distortion = 0;  // summed stored distortion of the written passes
};

// Rebuilds the selection from the sink's events alone, independent of what the controller reports
// about itself. It needs a sink that recorded its events.
Written writtenSelection(const Image& image, const CountingSink& sink) {
  Written w;
  w.trunc.assign(image.views.size(), -1);
  std::vector<uint32_t> mask(image.views.size(), 0);
  for (const auto& e : sink.events) {
    const size_t r = e.slot / 32;
    const int32_t p = static_cast<int32_t>(e.slot % 32);
    w.trunc[r] = std::max(w.trunc[r], p);
    mask[r] |= 1u << p;
    // With 0 as the first argument, std::max gives 0 for a negative distortion and also for NaN,
    // because the comparison with NaN is false. One odd key therefore cannot spoil the sum.
    w.distortion += std::max(0.0f, keyDistortion(e.key));
  }
  for (size_t r = 0; r < image.views.size(); ++r) {
    // Mask of passes 0 to trunc: for trunc 3 it is (2 << 3) - 1 = 15, for trunc 31 all 32 bits.
    // Masked with keyed it gives the passes a prefix has to contain, so a gap or a skipped pass
    // shows as a difference.
    const uint32_t upTo = w.trunc[r] < 0 ? 0u : static_cast<uint32_t>((uint64_t{2} << w.trunc[r]) - 1);
    if (mask[r] != (image.views[r].keyed & upTo)) w.prefixes = false;
  }
  return w;
}

// Outcome of one run. The allocation and trunc members are filled for the single-pass modes and
// stay empty for two-pass.
struct Run {
  HVStatus status = HV_STATUS_SUCCESS;
  CountingSink sink{true};
  HVSinglePassRateController::Allocation allocation;
  std::vector<int16_t> trunc;
  uint64_t fetches = 0;
};

enum class Mode { kSingle, kSingleKeepingBodies, kTwo };

// Runs one image through a controller from feeding to the sink's finish. The default ratio of
// -INFINITY leaves the byte target as the limit, and a target of 0 lifts that too. A failure is
// returned in the status and not asserted here, so each caller decides what it expects.
std::unique_ptr<Run> runController(const Image& image, Mode mode, uint64_t target,
                                   float ratio = -INFINITY) {
  auto run = std::make_unique<Run>();
  TestSource source(&image.desc, &image.table);
  std::unique_ptr<HVRateController> controller;
  HVSinglePassRateController* single = nullptr;
  if (mode == Mode::kTwo) {
    controller = std::make_unique<HVTwoPassRateController>(&image.desc, &image.desc, &run->sink,
                                                           target, ratio);
  } else {
    // The source decides how packets are written after selection: with one, the controller fetches
    // the chosen blocks a second time; with nullptr it has nothing to fetch from and must hold the
    // bodies from the first walk.
    auto s = std::make_unique<HVSinglePassRateController>(
        &image.desc, &image.desc, &run->sink, mode == Mode::kSingle ? &source : nullptr, target,
        ratio, -1.0f);
    single = s.get();
    // Asked for before the feeder runs, because truncationPoints() is read after it.
    single->keepTruncationPoints(true);
    controller = std::move(s);
  }
  std::unique_ptr<HVCodeBlockFeeder> feeder =
      mode == Mode::kSingleKeepingBodies
          ? std::make_unique<HVCodeBlockFeeder>(1, 2, &run->sink, controller.get(), &source,
                                                nullptr)
          : controller->createFeeder(1, 2, &source, nullptr);
  run->status = feeder->run();
  // The sink is finished only after a successful feed, so an earlier failure is not overwritten by
  // the result of finish().
  if (run->status == HV_STATUS_SUCCESS) run->status = run->sink.finish();
  if (single != nullptr) {
    run->allocation = single->allocation();
    run->trunc = single->truncationPoints();
  }
  run->fetches = source.fetches;
  return run;
}

// ---- single pass ---------------------------------------------------------------

// The oracle: the same greedy choice by slope, with every cost found by
// counting the bytes of the whole stream before and after.
struct OracleResult {
  std::vector<int32_t> trunc;
  int64_t bytes = 0;
};

// Picks by slope like the controller, but recounts the whole stream for every trial, which is slow
// and leaves no room for mistakes in incremental cost keeping. First the steepest pending
// candidate is taken or shrunk until none is left, then a sweep fills the remaining space.
OracleResult oracleChoice(const Image& image, int64_t target) {
  // Records as the controller sees them, made over a controller without
  // weighting (the stored distortions), in stream order.
  CountingSink unused(true);
  HVKeepAllRateController host(&image.desc, &image.desc, &unused);
  TestSource source(&image.desc, &image.table, true);
  std::vector<std::unique_ptr<HVCodeBlockRecord>> records;
  std::vector<HVOX3Packet> work;
  HVPacketTable table;
  for (const auto& address : rctest::streamBlocks(image.desc)) {
    EXPECT_EQ(fetchBlockPackets(&source, address, image.desc.bandCount, 32, work, table),
              HV_STATUS_SUCCESS);
    for (uint16_t b = 0; b < image.desc.bandCount; ++b) {
      if (table[b] == nullptr) {
        // A null record holds the place of a band without packets, so index i means the same
        // record here, in image.views and in the controller's truncation points.
        records.emplace_back();
        continue;
      }
      HVOX3PacketSlot a = address;
      a.band = b;
      records.push_back(
          std::make_unique<HVCodeBlockRecord>(image.desc, a, std::move(table[b]), &host));
      EXPECT_EQ(records.back()->initialize(), HV_STATUS_SUCCESS);
    }
  }
  const size_t n = records.size();
  OracleResult out;
  out.trunc.assign(n, -1);
  // Candidates are searched with a limit, but their own byte count does not include how runs of
  // empty packets change around them. The slack widens that limit so no candidate is left out on
  // this ground; selectionBytes then decides whether it really fits.
  const int64_t slack = image.emptyBytes + 1;
  std::vector<std::optional<HVTruncationCandidate>> pending(n);
  for (size_t i = 0; i < n; ++i) {
    HVTruncationCandidate c;
    if (records[i] && records[i]->nextCandidateFromEnd(saturatingAdd(target, 1), c)) pending[i] = c;
  }
  int64_t current = rctest::selectionBytes(image.views, out.trunc, 32);
  while (true) {
    size_t best = n;
    for (size_t i = 0; i < n; ++i) {
      // The strict comparison gives equal slopes to the record that comes first in the stream.
      if (pending[i] && (best == n || pending[i]->slope > pending[best]->slope)) best = i;
    }
    if (best == n) break;
    const HVTruncationCandidate c = *pending[best];
    // Taken out before it is tried. The record comes back only if it offers a further candidate,
    // so each record has at most one pending and the loop ends when all have run dry.
    pending[best].reset();
    std::vector<int32_t> trial = out.trunc;
    trial[best] = c.end;
    const int64_t after = rctest::selectionBytes(image.views, trial, 32);
    HVTruncationCandidate next;
    if (after <= target) {
      out.trunc = trial;
      current = after;
      if (records[best]->nextCandidateFromEnd(saturatingAdd(target - current, slack), next)) {
        pending[best] = next;
      }
    } else if (records[best]->retryCandidate(c.bytes - 1, next)) {
      pending[best] = next;
    }
  }
  // The sweep that follows: candidates turned down earlier that fit now.
  bool changed = true;
  // Each acceptance changes the free space and the runs of empty packets, which can make room for
  // a record refused before. The sweep therefore repeats until one full round accepts nothing.
  while (changed) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      if (!records[i]) continue;
      HVTruncationCandidate c;
      bool have = records[i]->retryCandidate(saturatingAdd(target - current, slack), c);
      while (have) {
        std::vector<int32_t> trial = out.trunc;
        trial[i] = c.end;
        const int64_t after = rctest::selectionBytes(image.views, trial, 32);
        if (after <= target) {
          out.trunc = trial;
          current = after;
          // The record has to learn its new end before retryCandidate is asked for more. The
          // greedy loop above has no such call; it moves on with nextCandidateFromEnd.
          records[i]->setTruncationPoint(c.end);
          changed = true;
          have = records[i]->retryCandidate(saturatingAdd(target - current, slack), c);
        } else {
          have = records[i]->retryCandidate(c.bytes - 1, c);
        }
      }
    }
  }
  out.bytes = current;
  return out;
}

// The run succeeded and wrote prefixes of the oracle's choice: the same
// truncation of every record that exists, the same bytes, as it predicted.
void expectOracleChoice(const Image& image, const Run& run, const OracleResult& oracle) {
  // A fatal assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well. The size check below likewise guards the indexing in the loop.
  ASSERT_EQ(run.status, HV_STATUS_SUCCESS);
  EXPECT_TRUE(writtenSelection(image, run.sink).prefixes);
  ASSERT_EQ(run.trunc.size(), oracle.trunc.size());
  for (size_t i = 0; i < oracle.trunc.size(); ++i) {
    // For a record without packets the controller's value has no effect on the stream, so it is
    // replaced by the -1 that the oracle holds there.
    const int32_t got = image.views[i].exists ? run.trunc[i] : -1;
    EXPECT_EQ(got, oracle.trunc[i]) << "record " << i;
  }
  EXPECT_EQ(run.sink.totalBytes(), oracle.bytes);
  EXPECT_EQ(run.allocation.predictedBytes, run.sink.totalBytes());
}

TEST(SinglePass, AgreesWithTheOracleOnSmallImages) {
  // 16 x 16, one level, blocks of 8: five blocks; with two bands ten records.
  int compared = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    rctest::TableShape shape;
    shape.maxLength = 30;
    shape.negativeChance = 0.0;  // no slope-0 groups, whose ties the heap orders
    shape.longPackets = (seed % 3) == 0;
    Image image(16, 16, 1, 1 + seed % 2, 8, seed, shape);
    std::mt19937 rng(seed * 77);
    for (int t = 0; t < 6; ++t) {
      const int64_t span = std::max<int64_t>(image.fullBytes - image.emptyBytes, 1);
      // Covers the edges on both sides, from one byte below the empty stream to one byte above the
      // full one. With 3 empty and 103 full bytes the span is 100, rng() % 103 gives 0 to 102, and
      // the targets run from 2 to 104.
      const int64_t target = image.emptyBytes - 1 + static_cast<int64_t>(rng() % (span + 3));
      SCOPED_TRACE(testing::Message() << "seed " << seed << " target " << target);
      const OracleResult oracle = oracleChoice(image, std::max<int64_t>(target, 1));
      // Raised to at least 1 for the controller and the oracle alike, since 0 would switch the
      // limit off in the controller.
      auto run = runController(image, Mode::kSingle, static_cast<uint64_t>(std::max<int64_t>(target, 1)));
      ASSERT_NO_FATAL_FAILURE(expectOracleChoice(image, *run, oracle));
      ++compared;
    }
  }
  // 40 seeds x 6 targets; guards against the loops silently comparing less.
  EXPECT_EQ(compared, 240);
}

// Packets of 64 KiB and more are held apart from the short ones; selection
// and writing see them at their full length.
TEST(SinglePass, AgreesWithTheOracleWithPacketsOfAnyLength) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    rctest::TableShape shape;
    // Lengths up to 140000 put packets on both sides of the 65536 boundary, some of them beyond
    // twice that size.
    shape.maxLength = 140000;
    shape.negativeChance = 0.0;
    shape.longPackets = false;
    shape.blockDensity = 0.6;
    Image image(16, 16, 1, 1, 8, seed, shape);
    std::mt19937 rng(seed * 31);
    for (int t = 0; t < 3; ++t) {
      const int64_t span = std::max<int64_t>(image.fullBytes - image.emptyBytes, 1);
      // Stays below fullBytes, so at least one pass has to be dropped and selection is really
      // exercised.
      const int64_t target = image.emptyBytes + static_cast<int64_t>(rng() % span);
      SCOPED_TRACE(testing::Message() << "seed " << seed << " target " << target);
      const OracleResult oracle = oracleChoice(image, std::max<int64_t>(target, 1));
      for (Mode mode : {Mode::kSingle, Mode::kSingleKeepingBodies}) {
        auto run = runController(image, mode, static_cast<uint64_t>(std::max<int64_t>(target, 1)));
        ASSERT_NO_FATAL_FAILURE(expectOracleChoice(image, *run, oracle));
      }
    }
  }
}

// Budget properties of single-pass selection over random images and targets.
TEST(SinglePass, PredictsItsBytesStaysInBudgetAndLeavesNothingThatFits) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Image image(100 + seed * 7, 90, 2, 1 + seed % 3, 16, seed);
    std::mt19937 rng(seed);
    // The shares run from nothing, where the target becomes 1, to well above the full size, where
    // every pass must be kept.
    for (double share : {0.0, 0.02, 0.1, 0.3, 0.6, 0.95, 1.5}) {
      const int64_t target =
          std::max<int64_t>(1, static_cast<int64_t>(share * static_cast<double>(image.fullBytes)));
      SCOPED_TRACE(testing::Message() << "seed " << seed << " target " << target);
      auto run = runController(image, Mode::kSingle, static_cast<uint64_t>(target));
      ASSERT_EQ(run->status, HV_STATUS_SUCCESS);
      const int64_t written = run->sink.totalBytes();
      EXPECT_EQ(run->allocation.predictedBytes, written);
      // A stream that keeps nothing still costs emptyBytes, so for smaller targets that size is
      // the bound.
      EXPECT_LE(written, std::max(target, image.emptyBytes));
      // Every slot has to be accounted for, as a packet or as an empty one, however little is
      // kept.
      EXPECT_EQ(run->sink.slots(), image.views.size() * 32);
      const Written w = writtenSelection(image, run->sink);
      EXPECT_TRUE(w.prefixes);
      EXPECT_EQ(rctest::selectionBytes(image.views, w.trunc, 32), written);
      // No record's next group of passes that lowers the error would still
      // have fitted (passes that only add error are not worth keeping alone).
      for (size_t r = 0; r < image.views.size(); ++r) {
        const uint64_t keptMask = w.trunc[r] < 0 ? 0 : (uint64_t{2} << w.trunc[r]) - 1;
        const uint64_t rest = image.views[r].keyed & ~keptMask;
        if (rest == 0) continue;
        double gain = 0;
        int32_t end = -1;
        // Walks the dropped passes until their summed distortion turns positive. With gains of -3
        // and then 5 the sum is -3, then 2, so the group ends at the second pass and must be kept
        // or left as a whole.
        for (int32_t p = w.trunc[r] + 1; p < 32 && end < 0; ++p) {
          if ((rest & (uint64_t{1} << p)) == 0) continue;
          gain += image.distortion(r, static_cast<uint32_t>(p));
          if (gain > 0) end = p;
        }
        if (end < 0) continue;
        std::vector<int32_t> trial = w.trunc;
        trial[r] = end;
        EXPECT_GT(rctest::selectionBytes(image.views, trial, 32), target) << "record " << r;
      }
      if (share >= 1.5) {
        EXPECT_EQ(written, image.fullBytes);
      }
    }
  }
}

TEST(SinglePass, KeepingBodiesWritesTheSameBytesAsFetchingAgain) {
  Image image(120, 100, 2, 2, 16, 99);
  for (double share : {0.1, 0.5}) {
    const auto target = static_cast<uint64_t>(share * static_cast<double>(image.fullBytes));
    auto fetching = runController(image, Mode::kSingle, target);
    auto keeping = runController(image, Mode::kSingleKeepingBodies, target);
    ASSERT_EQ(fetching->status, HV_STATUS_SUCCESS);
    ASSERT_EQ(keeping->status, HV_STATUS_SUCCESS);
    ASSERT_EQ(fetching->sink.events.size(), keeping->sink.events.size());
    for (size_t i = 0; i < fetching->sink.events.size(); ++i) {
      EXPECT_EQ(fetching->sink.events[i].slot, keeping->sink.events[i].slot);
      EXPECT_EQ(fetching->sink.events[i].bytes, keeping->sink.events[i].bytes);
      EXPECT_EQ(fetching->sink.events[i].key, keeping->sink.events[i].key);
    }
    EXPECT_EQ(fetching->sink.totalBytes(), keeping->sink.totalBytes());
    // Fetching again reads only blocks that keep something.
    EXPECT_GT(fetching->fetches, keeping->fetches);
    EXPECT_LE(fetching->fetches, 2 * keeping->fetches);
  }
}

TEST(SinglePass, ThroughThePacketWriterTheStreamHasThePredictedSize) {
  Image image(90, 70, 2, 1, 16, 5);
  auto out = newTestMemoryStream();
  std::unique_ptr<HVOX3StreamPacketWriter> writer(
      newPacketWriter(1, 2, out.get(), nullptr, 1));
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(writer->start(), HV_STATUS_SUCCESS);
  // Measured after start(), so it holds the bytes already in the stream ahead of the packets. They
  // are added to the target and handed over as base offset, which takes them off again: budget
  // 3000 and head 100 give 3100 - 100 = 3000.
  const int64_t head = out->tell();
  const int64_t budget = image.fullBytes / 3;
  TestSource source(&image.desc, &image.table);
  HVSinglePassRateController controller(&image.desc, &image.desc, writer.get(), &source,
                                        static_cast<uint64_t>(budget + head), -INFINITY, -1.0f);
  controller.setBaseOffset(static_cast<uint64_t>(head));
  EXPECT_EQ(controller.byteTarget(), budget);
  auto feeder = controller.createFeeder(1, 2, &source, nullptr);
  ASSERT_EQ(feeder->run(), HV_STATUS_SUCCESS);
  // The size is comparable only once the writer has finished, since it may still hold output
  // before that.
  ASSERT_EQ(writer->finish(), HV_STATUS_SUCCESS);
  const int64_t size = static_cast<int64_t>(streamBytes(*out).size());
  EXPECT_EQ(size - head, controller.allocation().predictedBytes);
  EXPECT_LE(size - head, budget);
}

// ---- two pass ------------------------------------------------------------------

TEST(TwoPass, NeverExceedsTheBudget) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Image image(100 + seed * 5, 80 + seed, 2, 1 + seed % 3, 16, seed + 100);
    for (double share : {0.0, 0.01, 0.05, 0.2, 0.4, 0.7, 0.9, 0.99}) {
      const int64_t target =
          std::max<int64_t>(1, static_cast<int64_t>(share * static_cast<double>(image.fullBytes)));
      SCOPED_TRACE(testing::Message() << "seed " << seed << " target " << target);
      auto run = runController(image, Mode::kTwo, static_cast<uint64_t>(target));
      ASSERT_EQ(run->status, HV_STATUS_SUCCESS);
      EXPECT_LE(run->sink.totalBytes(), std::max(target, image.emptyBytes));
      EXPECT_EQ(run->sink.slots(), image.views.size() * 32);
      const Written w = writtenSelection(image, run->sink);
      EXPECT_TRUE(w.prefixes);
      // Both walks read every block, whatever the threshold drops; single pass with a source
      // differs in this.
      EXPECT_EQ(run->fetches, 2 * image.desc.totalBlocks);
    }
  }
}

TEST(TwoPass, WithABudgetThatAllBinsFitKeepsEveryPass) {
  Image image(120, 96, 2, 2, 16, 3);
  // No limit and a limit equal to the full size must behave alike; the second catches a comparison
  // that is off by one.
  for (uint64_t target : {uint64_t{0}, static_cast<uint64_t>(image.fullBytes)}) {
    CountingSink sink(true);
    TestSource source(&image.desc, &image.table);
    HVTwoPassRateController controller(&image.desc, &image.desc, &sink, target, -INFINITY);
    auto feeder = controller.createFeeder(1, 2, &source, nullptr);
    ASSERT_EQ(feeder->run(), HV_STATUS_SUCCESS);
    // The last key of the order, so no key sorts behind the threshold and nothing is cut.
    EXPECT_EQ(controller.thresholdKey(), sortedSlopeKeys()[65535]);
    EXPECT_EQ(sink.totalBytes(), image.fullBytes);
    // The bins predicted the whole stream exactly.
    EXPECT_EQ(controller.bytesBeforeThreshold(), image.fullBytes);
  }
}

// ---- all controllers -----------------------------------------------------------

TEST(RateControllers, KeptDistortionGrowsWithTheBudget) {
  for (Mode mode : {Mode::kSingle, Mode::kTwo}) {
    for (uint32_t seed : {11u, 12u, 13u}) {
      Image image(128, 128, 3, 1, 16, seed);
      // Starts below any possible result, because the smallest budget may keep nothing and give 0.
      // The image stays the same across the shares, so the differences come from the budget alone.
      double previous = -1;
      int64_t previousBytes = -1;
      for (double share : {0.02, 0.05, 0.1, 0.2, 0.4, 0.8, 1.0}) {
        const auto target = static_cast<uint64_t>(share * static_cast<double>(image.fullBytes));
        auto run = runController(image, mode, target);
        ASSERT_EQ(run->status, HV_STATUS_SUCCESS);
        const Written w = writtenSelection(image, run->sink);
        EXPECT_GE(w.distortion, previous) << "share " << share;
        EXPECT_GE(run->sink.totalBytes(), previousBytes);
        previous = w.distortion;
        previousBytes = run->sink.totalBytes();
      }
    }
  }
}

TEST(RateControllers, ABudgetOfOneByteKeepsNothing) {
  Image image(64, 64, 2, 1, 16, 21);
  for (Mode mode : {Mode::kSingle, Mode::kTwo}) {
    CountingSink sink(true);
    TestSource source(&image.desc, &image.table);
    std::unique_ptr<HVRateController> controller;
    if (mode == Mode::kTwo) {
      controller = std::make_unique<HVTwoPassRateController>(&image.desc, &image.desc, &sink,
                                                             1000, -INFINITY);
    } else {
      controller = std::make_unique<HVSinglePassRateController>(
          &image.desc, &image.desc, &sink, &source, 1000, -INFINITY, -1.0f);
    }
    // 1000 - 5000 would be negative, and a result of 0 would mean no limit, so the budget stops at
    // 1. That is less than any packet needs.
    controller->setBaseOffset(5000);  // past the target: a budget of 1
    EXPECT_EQ(controller->byteTarget(), 1);
    auto feeder = controller->createFeeder(1, 2, &source, nullptr);
    ASSERT_EQ(feeder->run(), HV_STATUS_SUCCESS);
    EXPECT_EQ(sink.packets, 0u);
    EXPECT_EQ(sink.totalBytes(), image.emptyBytes);
  }
}

TEST(RateControllers, HostileKeysNeverCarryUncountedBytes) {
  // Keys of every kind: NaN patterns, infinities, the largest floats, zeros.
  const std::vector<uint16_t> keys = {0x7FC0, 0xFFC0, 0x7F81, 0x7F80, 0xFF80, 0x7F7F,
                                      0xFF7F, 0x0000, 0x8000, 0x3F80, 0x0001};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    rctest::TableShape shape;
    shape.passZeroChance = 0.3;
    Image image(96, 96, 2, 1, 16, seed + 300, shape);
    std::mt19937 rng(seed);
    for (auto& subband : image.table.blocks) {
      for (auto& block : subband) {
        for (auto& t : block) {
          // Changes keys but no payloads, so image.fullBytes still holds and the targets below
          // stay right. The stored distortions are out of date from here on, and this test does
          // not use them.
          if (t.present && (rng() % 2) == 0) t.key = keys[rng() % keys.size()];
        }
      }
    }
    for (Mode mode : {Mode::kSingle, Mode::kTwo}) {
      for (double share : {0.05, 0.3, 0.8}) {
        const int64_t target = static_cast<int64_t>(share * static_cast<double>(image.fullBytes));
        auto run = runController(image, mode, static_cast<uint64_t>(target));
        ASSERT_EQ(run->status, HV_STATUS_SUCCESS);
        // Compared with the target itself, without emptyBytes as a lower bound, so even the
        // smallest share has to leave room for the empty runs.
        EXPECT_LE(run->sink.totalBytes(), target);
        if (mode == Mode::kSingle) {
          EXPECT_EQ(run->allocation.predictedBytes, run->sink.totalBytes());
        }
      }
    }
  }
}

TEST(RateControllers, ARatioStopsSelectionEarly) {
  Image image(128, 96, 2, 1, 16, 31);
  for (Mode mode : {Mode::kSingle, Mode::kTwo}) {
    auto unlimited = runController(image, mode, 0);
    // The byte limit is off in all three runs, so the ratio alone ends selection. A ratio of 0
    // counts as not set and keeps everything, while 0.5 must stop after something was kept but
    // before the end.
    auto stopped = runController(image, mode, 0, 0.5f);
    auto unset = runController(image, mode, 0, 0.0f);
    EXPECT_EQ(unlimited->sink.totalBytes(), image.fullBytes);
    EXPECT_EQ(unset->sink.totalBytes(), image.fullBytes);
    EXPECT_LT(stopped->sink.totalBytes(), image.fullBytes);
    EXPECT_GT(stopped->sink.packets, 0u);
  }
}

TEST(RateControllers, TheWrongNumberOfRecordsIsAFailure) {
  const HVOX3ImageDesc desc = makeDesc(32, 32, 1, 1, 16);
  const uint64_t n = uint64_t{desc.totalBlocks} * desc.bandCount;
  for (Mode mode : {Mode::kSingle, Mode::kTwo}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto make = [&](CountingSink& sink) -> std::unique_ptr<HVRateController> {
      if (mode == Mode::kTwo) {
        return std::make_unique<HVTwoPassRateController>(&desc, &desc, &sink, 100, -INFINITY);
      }
      return std::make_unique<HVSinglePassRateController>(&desc, &desc, &sink, nullptr, 100,
                                                          -INFINITY, -1.0f);
    };
    // Two-pass sees every record twice, once to measure and once to write, so it expects 2n calls
    // where single pass expects n. A null record counts like any other.
    const uint64_t walks = mode == Mode::kTwo ? 2 : 1;
    {
      CountingSink sink(true);
      auto controller = make(sink);
      for (uint64_t i = 0; i < n * walks; ++i) {
        ASSERT_EQ(controller->addBlock(nullptr), HV_STATUS_SUCCESS);
      }
      EXPECT_EQ(controller->finishWalk(), HV_STATUS_SUCCESS);
      // One record too many is refused even after a successful walk. The slot count below is n x
      // 32 for both modes, which shows that the measuring walk sends nothing to the sink.
      EXPECT_EQ(controller->addBlock(nullptr), HV_STATUS_OX3_BAD_ARGUMENT);
      EXPECT_EQ(sink.slots(), n * 32);
    }
    {
      CountingSink sink(true);
      auto controller = make(sink);
      // Stops one record short, so finishWalk has to notice the gap.
      for (uint64_t i = 0; i + 1 < n * walks; ++i) {
        ASSERT_EQ(controller->addBlock(nullptr), HV_STATUS_SUCCESS);
      }
      EXPECT_EQ(controller->finishWalk(), HV_STATUS_OX3_BAD_ARGUMENT);
    }
  }
}

TEST(SinglePass, ASourceThatChangesBeforeWritingIsCaught) {
  Image image(64, 64, 1, 1, 16, 41);
  CountingSink sink(true);
  TestSource source(&image.desc, &image.table);
  // Selection uses up the first totalBlocks fetches, one per block, so growth starts exactly with
  // the second round. The target of 0 keeps everything, which makes the controller fetch again; a
  // length that differs from the selected one must end in an error, not in a stream of another
  // size than predicted.
  source.growFrom = image.desc.totalBlocks;  // the fetches for writing see longer packets
  HVSinglePassRateController controller(&image.desc, &image.desc, &sink, &source, 0, -INFINITY,
                                        -1.0f);
  auto feeder = controller.createFeeder(1, 2, &source, nullptr);
  EXPECT_EQ(feeder->run(), HV_STATUS_OX3_NOTREACHED);
}

TEST(RateControllers, SinkFailuresAreReturned) {
  Image image(64, 64, 1, 1, 16, 43);
  for (Mode mode : {Mode::kSingle, Mode::kTwo}) {
    CountingSink sink(true);
    sink.writesBeforeFailure = 3;
    TestSource source(&image.desc, &image.table);
    std::unique_ptr<HVRateController> controller;
    if (mode == Mode::kTwo) {
      controller =
          std::make_unique<HVTwoPassRateController>(&image.desc, &image.desc, &sink, 0, -INFINITY);
    } else {
      controller = std::make_unique<HVSinglePassRateController>(&image.desc, &image.desc, &sink,
                                                                &source, 0, -INFINITY, -1.0f);
    }
    auto feeder = controller->createFeeder(1, 2, &source, nullptr);
    EXPECT_EQ(feeder->run(), HV_STATUS_OX3_WRITE_ERROR);
    // The count stays at the three accepted packets: the error ends the run and nothing more is
    // written after it.
    EXPECT_EQ(sink.packets, 3u);
  }
}

TEST(KeepAll, WritesEveryPassThroughRecordsToo) {
  Image image(64, 48, 2, 2, 16, 51);
  CountingSink sink(true);
  HVKeepAllRateController controller(&image.desc, &image.desc, &sink);
  // Records handed over directly (as a combined controller does).
  TestSource source(&image.desc, &image.table);
  std::vector<HVOX3Packet> work;
  HVPacketTable table;
  for (const auto& address : rctest::streamBlocks(image.desc)) {
    ASSERT_EQ(fetchBlockPackets(&source, address, image.desc.bandCount, 32, work, table),
              HV_STATUS_SUCCESS);
    // Called without a feeder, so the caller supplies the blocks in stream order and hands over
    // each block's packet table itself.
    ASSERT_EQ(controller.processBlock(address, table, false), HV_STATUS_SUCCESS);
  }
  EXPECT_EQ(sink.totalBytes(), image.fullBytes);
  EXPECT_EQ(sink.slots(), image.views.size() * 32);
}

}  // namespace
}  // namespace Halvern
