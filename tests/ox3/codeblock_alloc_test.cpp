// The code-block coders' working memory: a decoder or encoder pointed at one
// block after another allocates nothing of its own once it has met the
// largest block; the encoder allocates only the bytes of the packets it
// hands out. Counted through the global allocation functions of this test
// program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "tests/ox3/codeblock_testutil.h"

#include "tests/support/counting_allocator.h"

namespace Halvern {
namespace {

using cbtest::BlockPackets;
using cbtest::Planes;

// Every block of the run with its coefficients, packets and output planes,
// made before anything is counted.
struct CodedRun {
  cbtest::BlockSequence seq = cbtest::blockSequence();
  std::vector<HVOX3BlockGeometry> geometries;
  std::vector<Planes> planes;
  std::vector<std::vector<const int32_t*>> planePointers;
  std::vector<std::unique_ptr<BlockPackets>> packets;
  std::vector<std::vector<HVOX3Packet*>> bandPointers;
  std::vector<Planes> out;
  std::vector<std::vector<int32_t*>> outPointers;
  uint64_t loadedWithBytes = 0;  // packets holding bytes, over the run

  CodedRun() {
    std::mt19937 rng(31);
    for (const cbtest::SequenceBlock& b : seq.blocks) {
      geometries.push_back(seq.geometry(b));
      const HVOX3BlockGeometry& g = geometries.back();
      planes.push_back(cbtest::randomBlockPlanes(rng, g, 0.8, 40000));
      planePointers.push_back(cbtest::constPointers(planes.back()));
      packets.push_back(std::make_unique<BlockPackets>(g.bandCount));
      EXPECT_EQ(cbtest::encodeBlock(seq.descs[b.desc], b.code, b.index, planes.back(),
                                    *packets.back()),
                HV_STATUS_SUCCESS);
      bandPointers.push_back(packets.back()->bandPointers());
      for (const HVOX3Packet& p : packets.back()->packets) {
        if (p.isLoaded() && p.length != 0) ++loadedWithBytes;
      }
      out.emplace_back(g.bandCount, std::vector<int32_t>(size_t{g.blockWidth} * g.blockHeight));
      outPointers.push_back(cbtest::pointers(out.back()));
    }
  }
};

// Allocations of decoding every block of the run with `decoder`, or with a
// fresh decoder per block when it is null.
uint64_t allocationsOfDecodes(CodedRun& run, HVOX3CodeBlockDecoder* decoder) {
  const uint64_t before = gAllocations.load();
  for (size_t i = 0; i < run.geometries.size(); ++i) {
    const HVOX3Packet* entries = run.packets[i]->packets.data();
    if (decoder == nullptr) {
      HVOX3CodeBlockDecoder fresh(run.geometries[i]);
      EXPECT_EQ(fresh.decode(entries, run.outPointers[i].data()), HV_STATUS_SUCCESS);
      continue;
    }
    decoder->reset(run.geometries[i]);
    EXPECT_EQ(decoder->decode(entries, run.outPointers[i].data()), HV_STATUS_SUCCESS);
  }
  return gAllocations.load() - before;
}

// Allocations of encoding every block of the run into its packets, less the
// packet bytes handed out.
uint64_t allocationsOfEncodes(CodedRun& run, HVOX3CodeBlockEncoder* encoder) {
  HVDistortionTables tables(7);
  const uint64_t before = gAllocations.load();
  for (size_t i = 0; i < run.geometries.size(); ++i) {
    tables.weight = subbandEnergyFactor(run.geometries[i].subbandCode);
    if (encoder == nullptr) {
      HVOX3CodeBlockEncoder fresh(run.geometries[i], run.planePointers[i].data(),
                                  run.bandPointers[i].data());
      EXPECT_EQ(fresh.encode(tables, false, false), HV_STATUS_SUCCESS);
      continue;
    }
    EXPECT_EQ(encoder->reset(run.geometries[i], run.planePointers[i].data(),
                             run.bandPointers[i].data()),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(encoder->encode(tables, false, false), HV_STATUS_SUCCESS);
  }
  const uint64_t count = gAllocations.load() - before;
  EXPECT_GE(count, run.loadedWithBytes);
  return count - run.loadedWithBytes;
}

TEST(CodeBlockMemory, AReusedDecoderAllocatesNothingPerBlock) {
  CodedRun run;
  HVOX3CodeBlockDecoder decoder;
  allocationsOfDecodes(run, &decoder);  // grows to the largest block
  const uint64_t reused = allocationsOfDecodes(run, &decoder);
  const uint64_t fresh = allocationsOfDecodes(run, nullptr);
  testing::Test::RecordProperty("blocks", static_cast<int>(run.geometries.size()));
  testing::Test::RecordProperty("freshDecoderAllocations", static_cast<int>(fresh));
  EXPECT_EQ(reused, 0u) << "fresh decoders: " << fresh;
  EXPECT_GT(fresh, 0u);
  // The decodes are exact.
  for (size_t i = 0; i < run.geometries.size(); ++i) {
    const HVOX3BlockExtent e = clipBlockToRegion(run.geometries[i]);
    const uint32_t width = run.geometries[i].blockWidth;
    for (size_t b = 0; b < run.out[i].size(); ++b) {
      for (uint32_t y = e.y0; y <= e.y1; ++y) {
        for (uint32_t x = e.x0; x <= e.x1; ++x) {
          ASSERT_EQ(run.out[i][b][size_t{y} * width + x], run.planes[i][b][size_t{y} * width + x]);
        }
      }
    }
  }
}

TEST(CodeBlockMemory, AReusedEncoderAllocatesOnlyThePacketBytes) {
  CodedRun run;
  HVOX3CodeBlockEncoder encoder;
  allocationsOfEncodes(run, &encoder);  // grows to the largest block
  const uint64_t reused = allocationsOfEncodes(run, &encoder);
  const uint64_t fresh = allocationsOfEncodes(run, nullptr);
  testing::Test::RecordProperty("freshEncoderAllocations", static_cast<int>(fresh));
  EXPECT_EQ(reused, 0u) << "fresh encoders: " << fresh;
  EXPECT_GT(fresh, 0u);
}

}  // namespace
}  // namespace Halvern
