// The block coder on the subbands of a photograph-like picture (smooth
// shading, texture, edges, grain, 8 bits, analysed by the reversible 5/3 as
// the image encoder does): every block decodes to its coefficients exactly,
// from the packets as coded and after a decoder has met every other block.
// Such blocks hold what random ones seldom do: long zero runs beside dense
// significance, refinement-led low planes and raw tails.
#include <gtest/gtest.h>

#include <vector>

#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "tests/ox3/codeblock_testutil.h"
#include "tools/forward_wavelet.h"

namespace Halvern {
namespace {

using cbtest::BlockPackets;
using cbtest::Planes;

TEST(CodeBlockCoder, PhotographLikeSubbandsRoundTrip) {
  constexpr uint32_t kWidth = 200, kHeight = 136;
  constexpr uint8_t kLevels = 3;
  constexpr uint16_t kBands = 3;
  for (const uint16_t blockSize : {uint16_t{64}, uint16_t{32}}) {
    SCOPED_TRACE(blockSize);
    const Planes picture = cbtest::photographLike(kWidth, kHeight, kBands);
    const auto pictures = cbtest::constPointers(picture);
    HVSubbandPlanes coefficients;
    ASSERT_EQ(forwardWavelet53(pictures.data(), kWidth, kWidth, kHeight, kLevels, kBands,
                               coefficients),
              HV_STATUS_SUCCESS);
    const HVOX3ImageDesc desc = cbtest::makeDesc(kWidth, kHeight, kLevels, kBands, blockSize);
    HVOX3CodeBlockDecoder reused;
    uint32_t rawPasses = 0;
    for (uint8_t code = 0; code < desc.subbandCount; ++code) {
      const uint32_t stride = desc.subbandWidth(code);
      for (uint32_t index = 0; index < desc.blockCount(code); ++index) {
        SCOPED_TRACE(::testing::Message() << "subband " << int{code} << " block " << index);
        const HVRect r = desc.blockRect(code, index);
        const HVOX3BlockGeometry g(desc, code, index);
        Planes block(kBands);
        for (uint16_t b = 0; b < kBands; ++b) {
          const int32_t* plane = coefficients.plane(code, b);
          for (uint32_t y = 0; y < g.blockHeight; ++y) {
            const int32_t* row = plane + size_t(r.y0 + y) * stride + r.x0;
            block[b].insert(block[b].end(), row, row + g.blockWidth);
          }
        }
        BlockPackets packets(kBands);
        ASSERT_EQ(cbtest::encodeBlock(desc, code, index, block, packets), HV_STATUS_SUCCESS);
        for (const HVOX3Packet& p : packets.packets) rawPasses += p.isLoaded() && p.isRaw();
        Planes out;
        ASSERT_EQ(cbtest::decodeBlock(desc, code, index, packets, out), HV_STATUS_SUCCESS);
        EXPECT_EQ(out, block);
        Planes again(kBands, std::vector<int32_t>(block[0].size(), 0x5A5A5A5A));
        auto ptrs = cbtest::pointers(again);
        reused.reset(g);
        ASSERT_EQ(reused.decode(packets.packets.data(), ptrs.data()), HV_STATUS_SUCCESS);
        EXPECT_EQ(again, block);
      }
    }
    // The low planes of such a picture are stored raw.
    EXPECT_GT(rawPasses, 0u);
  }
}

}  // namespace
}  // namespace Halvern
