// The image info and the decoder state over files of the fixture encoder:
// the view's geometry and auxiliary record, the memory estimate and model
// choice, the packet sources, and damaged files.
#include "ox3/image_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ox3/container.h"
#include "ox3/item.h"
#include "ox3/packet_source.h"
#include "ox3/packet_store.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

using test::OpenedContainer;

// Sets HV_OX3_MEMORY_MODEL for one scope and restores the earlier state.
class ScopedMemoryModel {
 public:
  // Copies the old value before changing anything, because setenv and unsetenv may invalidate the
  // pointer that getenv returned. A null value removes the variable for the scope. The environment
  // is shared by the whole process, so nested objects must end in reverse order of creation, as
  // locals do.
  explicit ScopedMemoryModel(const char* value) {
    const char* old = std::getenv(HV_OX3_MEMORY_MODEL_VARIABLE);
    if (old != nullptr) saved_ = old;
    hadValue_ = old != nullptr;
    if (value == nullptr) {
      unsetenv(HV_OX3_MEMORY_MODEL_VARIABLE);
    } else {
      // The last argument makes setenv replace a value that is already present.
      setenv(HV_OX3_MEMORY_MODEL_VARIABLE, value, 1);
    }
  }
  // Also runs when a failed ASSERT returns from the test early, so the next test does not inherit
  // this scope's value.
  ~ScopedMemoryModel() {
    if (hadValue_) {
      setenv(HV_OX3_MEMORY_MODEL_VARIABLE, saved_.c_str(), 1);
    } else {
      unsetenv(HV_OX3_MEMORY_MODEL_VARIABLE);
    }
  }

 private:
  std::string saved_;
  // Tells a variable that was unset from one that was set but empty; saved_ looks the same in both
  // cases.
  bool hadValue_ = false;
};

// Any band count other than 3 gets the greyscale colour space. The memory tests overwrite
// totalBlocks and bandCount in the returned description, so those two need not agree with the 256
// x 256 size given here.
HVOX3ImageDesc smallDesc(uint16_t bands) {
  HVOX3ImageDesc desc(1, 256, 256, 3, bands, 32, 64, HV_OX3_DATATYPE_UINT8, 0, 255,
                      bands == 3 ? HV_OX3_COLOURSPACE_RGB : HV_OX3_COLOURSPACE_GREYSCALE, 0,
                      HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, true, 1, 2);
  return desc;
}

// Builds the item in memory with no container behind it, setting just what the estimate and the
// model choice are tested on. The image number 1 is the key's index2, and flagA travels in the key
// rather than in a field of the item.
std::unique_ptr<HVOX3PacketStreamItem> makeStreamItem(uint32_t order, uint32_t layout,
                                                      uint64_t packets, uint8_t flagA = 0) {
  auto item = std::make_unique<HVOX3PacketStreamItem>(
      HVOX3ItemKey(HV_OX3_ITEM_PACKET_STREAM, 0, 0, 1, flagA, 1));
  item->packetOrder = order;
  item->packetLayout = layout;
  item->packetCount = packets;
  return item;
}

// The slots are 1000 blocks x 32 x 3 bands = 96000. The sum is 836480.67 and the expected value is
// 836480, so the fraction is dropped and not rounded.
TEST(DecodeMemory, EstimateOfTheKnownCase) {
  HVOX3ImageDesc desc = smallDesc(3);
  desc.totalBlocks = 1000;
  // 96000 slots x 8 + 50000 x 3.4 / 3 = 824666.67, plus 11814.
  EXPECT_EQ(estimateDecodeMemory(desc, *makeStreamItem(1, 2, 50000)), 836480u);
}

TEST(DecodeMemory, EstimateDoesNotWrapOrDivideByZero) {
  HVOX3ImageDesc desc = smallDesc(1);
  // 32 x 2^32 x 1 slots would wrap to 0 in 32 bits.
  desc.totalBlocks = 0xFFFFFFFFu;
  desc.bandCount = 1;
  // The first factor is widened before the multiplication; with 32-bit operands the high bits
  // would be lost before the result reached the 64-bit variable.
  const uint64_t slots = uint64_t{32} * 0xFFFFFFFFu;
  EXPECT_EQ(estimateDecodeMemory(desc, *makeStreamItem(1, 2, 0)), slots * 8 + 11814);
  EXPECT_GE(estimateDecodeMemory(desc, *makeStreamItem(1, 2, 0)), HV_OX3_PARTIAL_MODEL_THRESHOLD);

  // With no bands there are no slots, and the packet term, which divides by the band count, must
  // drop out too: 1000 packets still leave just the constant 11814.
  desc.bandCount = 0;
  EXPECT_EQ(estimateDecodeMemory(desc, *makeStreamItem(1, 2, 1000)), 11814u);

  // Beyond 64 bits the estimate saturates.
  desc.bandCount = 1;
  // With one band the packet term alone is 3.4 times UINT64_MAX, which no uint64_t can hold, so
  // the result has to be clamped before it is converted.
  EXPECT_EQ(estimateDecodeMemory(desc, *makeStreamItem(1, 2, UINT64_MAX)), UINT64_MAX);
}

// Code 4 leaves the choice to the estimate: 268435455 gives model 2 and 268435456 gives model 3.
// Model 3 also needs a fitting stream, so packet order 5, layout 0 or a flagA of 1 brings the
// result back to 2. An explicit 3 ignores the estimate but still falls back to 2 for layout 3.
// Codes 1, 2 and even the unknown 9 come back unchanged.
TEST(DecodeMemory, ModelByThresholdAndStream) {
  struct Case {
    uint32_t code;
    uint64_t estimate;
    uint32_t order, layout;
    uint8_t flagA;
    uint32_t expected;
  };
  const Case cases[] = {
      {4, 268435455, 1, 2, 0, 2}, {4, 268435456, 1, 2, 0, 3}, {4, 268435456, 1, 0, 0, 2},
      {4, 268435456, 5, 2, 0, 2}, {4, 268435456, 1, 2, 1, 2}, {3, 10, 1, 2, 0, 3},
      {3, 10, 1, 3, 0, 2},        {1, 1u << 30, 1, 2, 0, 1},  {2, 1u << 30, 1, 2, 0, 2},
      {9, 10, 1, 2, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.estimate << " " << c.order << " "
                                    << c.layout << " " << int{c.flagA});
    EXPECT_EQ(selectMemoryModel(c.code, c.estimate, *makeStreamItem(c.order, c.layout, 0, c.flagA)),
              c.expected);
  }
}

// Names match by a case-sensitive prefix whose length differs by name: six characters are enough
// for "partial", while "full", "old" and "default" are needed whole. Text after the prefix is
// ignored. The fallback 7 is a number that no name maps to, so a result of 7 proves that nothing
// matched.
TEST(DecodeMemory, EnvironmentValuesByPrefix) {
  struct Case {
    const char* value;
    uint32_t expected;
  };
  const Case cases[] = {
      {nullptr, 7},    {"partial", 3},  {"partia", 3},    {"partiaXYZ", 3}, {"parti", 7},
      {"full", 2},     {"fullest", 2},  {"ful", 7},       {"old", 1},       {"oldish", 1},
      {"default", 4},  {"defaul", 7},   {"Partial", 7},   {"FULL", 7},      {"", 7},
      {"none", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(memoryModelFromValue(c.value, 7), c.expected);
    // Lives for one pass of the loop, so each case starts from the environment the test began
    // with. Both lookups must agree on the same value.
    ScopedMemoryModel env(c.value);
    EXPECT_EQ(memoryModelFromEnvironment(7), c.expected);
  }
}

// The image infos take a raw pointer from opened, so a Fixture is declared before them and
// outlives them.
struct Fixture {
  HVPnmImage image;
  std::vector<uint8_t> bytes;
  OpenedContainer opened;
};

// Fills the caller's fixture instead of returning one, since gtest's ASSERT macros can only be
// used in functions that return void.
void makeFixture(Fixture& f, const HVOX3EncodeOptions& options, uint32_t width = 150,
                 uint32_t height = 100, uint16_t bands = 3) {
  f.image = test::syntheticImage(width, height, bands);
  f.bytes = test::encodeImage(f.image, options);
  ASSERT_EQ(test::openContainer(f.bytes, f.opened), HV_STATUS_SUCCESS);
}

TEST(ImageInfo, ViewOfAnUncroppedImage) {
  HVOX3EncodeOptions options;
  options.levels = 5;
  options.worldTransform = true;
  // These four numbers are exact in binary floating point, so the checks below can compare with
  // EXPECT_EQ and need no tolerance.
  options.xOrigin = 1000.0;
  options.yOrigin = 2000.0;
  options.xResolution = 0.5;
  options.yResolution = -0.25;
  Fixture f;
  makeFixture(f, options);
  HVOX3FileImageInfo info(f.opened.container.get(), 1);
  ASSERT_EQ(info.initialize(), HV_STATUS_SUCCESS);
  // A second call is refused, and the view read by the first call must stay usable, as the checks
  // that follow show.
  EXPECT_EQ(info.initialize(), HV_STATUS_OX3_BAD_CONTEXT);
  EXPECT_FALSE(info.isCropped());
  EXPECT_EQ(info.getLevelCount(), 5u);
  EXPECT_EQ(info.getBandCount(), 3u);
  EXPECT_EQ(info.getWidth(), 150u);
  EXPECT_EQ(info.getHeight(), 100u);
  EXPECT_EQ(info.bytesPerSample(), 1u);
  ASSERT_TRUE(info.hasGeo());
  EXPECT_EQ(info.getXOrigin(), 1000.0);
  EXPECT_EQ(info.getYOrigin(), 2000.0);
  EXPECT_EQ(info.getXResolution(), 0.5);
  EXPECT_EQ(info.getYResolution(), -0.25);

  uint32_t w = 0;
  uint32_t h = 0;
  ASSERT_EQ(info.getDimsAtLevel(0, w, h), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 150u);
  EXPECT_EQ(h, 100u);
  // Level sizes round up: 150 / 4 = 37.5 gives 38, and 100 / 4 gives 25.
  ASSERT_EQ(info.getDimsAtLevel(2, w, h), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 38u);
  EXPECT_EQ(h, 25u);
  HVRect out;
  ASSERT_EQ(info.regionAtLevel(HVRect(0, 0, 149, 99), 0, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(0, 0, 149, 99));
  // Rectangles include their right and bottom edges. Halving each coordinate and rounding down
  // turns 10..49 into 5..24 and 20..59 into 10..29.
  ASSERT_EQ(info.regionAtLevel(HVRect(10, 20, 49, 59), 1, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(5, 10, 24, 29));
}

TEST(ImageInfo, ViewOfACroppedImage) {
  HVOX3EncodeOptions options;
  options.levels = 5;
  Fixture f;
  makeFixture(f, options, 256, 256, 1);
  // Two levels removed and a window of the level image kept.
  std::vector<uint8_t> cropped;
  // Level 2 of the 256 x 256 image is 64 x 64. The inclusive window 8..39 by 4..27 in that grid is
  // 32 wide and 24 high, and 5 - 2 = 3 levels remain.
  ASSERT_EQ(test::withRegion(f.bytes, 1, HVRect(8, 4, 39, 27), 2, cropped), HV_STATUS_SUCCESS);
  OpenedContainer opened;
  ASSERT_EQ(test::openContainer(cropped, opened), HV_STATUS_SUCCESS);
  HVOX3FileImageInfo info(opened.container.get(), 1);
  ASSERT_EQ(info.initialize(), HV_STATUS_SUCCESS);
  EXPECT_TRUE(info.isCropped());
  EXPECT_EQ(info.getLevelCount(), 3u);
  EXPECT_EQ(info.getWidth(), 32u);
  EXPECT_EQ(info.getHeight(), 24u);
  EXPECT_FALSE(info.hasGeo());
  EXPECT_EQ(info.getNoDataPixel(), nullptr);
  uint32_t w = 0;
  uint32_t h = 0;
  ASSERT_EQ(info.getDimsAtLevel(0, w, h), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 24u);
  // The whole valid region at level 0 starts at the level image's origin.
  HVRect out;
  // Input coordinates are relative to the view, and the window's offset of (8, 4) does not appear
  // in the result.
  ASSERT_EQ(info.regionAtLevel(HVRect(0, 0, 31, 23), 0, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(0, 0, 31, 23));
}

TEST(ImageInfo, MissingItems) {
  Fixture f;
  makeFixture(f, HVOX3EncodeOptions());
  HVOX3FileImageInfo missing(f.opened.container.get(), 9);
  EXPECT_EQ(missing.initialize(), HV_STATUS_OX3_BAD_CONTEXT);
  HVOX3FileImageInfo noContainer(nullptr, 1);
  EXPECT_EQ(noContainer.initialize(), HV_STATUS_OX3_BAD_CONTEXT);
  // Starts at a nonzero value to show that a failed estimate still writes 0 to its output.
  uint64_t bytes = 1;
  EXPECT_EQ(estimateImageDecodeMemory(f.opened.container.get(), 9, bytes),
            HV_STATUS_OX3_BAD_CONTEXT);
  EXPECT_EQ(bytes, 0u);
  ASSERT_EQ(estimateImageDecodeMemory(f.opened.container.get(), 1, bytes), HV_STATUS_SUCCESS);
  // 11814 is the constant part of the estimate, so a real image has to come out above it.
  EXPECT_GT(bytes, 11814u);
}

// Every packet of every block of the image through a source of the state,
// against a store filled directly.
void expectSourceServesStoredPackets(HVOX3DecoderState& state) {
  // The state must already be initialised. The check is a count: the loaded packets over all
  // subbands and blocks must add up to the packetCount of the stream item.
  std::unique_ptr<HVOX3ReaderPacketSource> source;
  ASSERT_EQ(state.createBlockSource(source), HV_STATUS_SUCCESS);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(source->begin(), HV_STATUS_SUCCESS);
  const HVOX3ImageDesc& desc = *state.desc();
  // One buffer serves every block. A slot without a packet must therefore come back unloaded, or a
  // packet left from the previous block would be counted again.
  std::vector<HVOX3Packet> packets(source->slotsPerBlock());
  uint64_t loaded = 0;
  for (uint32_t c = 0; c < desc.subbandCount; ++c) {
    for (uint32_t b = 0; b < desc.blockCount(c); ++b) {
      ASSERT_EQ(source->getPackets(static_cast<uint8_t>(c), b, packets.data()), HV_STATUS_SUCCESS);
      for (const HVOX3Packet& p : packets) loaded += p.isLoaded() ? 1 : 0;
    }
  }
  EXPECT_EQ(loaded, state.packetStreamItem()->packetCount);
  EXPECT_EQ(source->end(), HV_STATUS_SUCCESS);
}

TEST(DecoderState, DefaultModelServesEveryPacket) {
  Fixture f;
  makeFixture(f, HVOX3EncodeOptions());
  ScopedMemoryModel env(nullptr);
  HVOX3FileImageInfo info(f.opened.container.get(), 1);
  ASSERT_EQ(info.initialize(), HV_STATUS_SUCCESS);
  HVOX3DecoderState state(&info, HV_OX3_PACKET_MEMORY_DEFAULT);
  std::unique_ptr<HVOX3ReaderPacketSource> source;
  // A source can be made only after initialize(), and initialize() itself works only once.
  EXPECT_EQ(state.createBlockSource(source), HV_STATUS_OX3_BAD_CONTEXT);
  ASSERT_EQ(state.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(state.initialize(), HV_STATUS_OX3_BAD_CONTEXT);
  // With the variable unset the estimate decides, and an image this small stays below the
  // threshold for the partial model.
  EXPECT_EQ(state.memoryModel(), HV_OX3_PACKET_MEMORY_FULL);
  ASSERT_NE(state.packetStore(), nullptr);
  EXPECT_EQ(state.packetStore()->memoryModel(), HV_OX3_PACKET_MEMORY_FULL);
  EXPECT_EQ(state.desc()->packetOrder, 1u);
  EXPECT_EQ(state.desc()->packetLayout, 2u);
  expectSourceServesStoredPackets(state);
  // A second source reads through its own reader.
  expectSourceServesStoredPackets(state);
}

// The constructor asks for the default model each time, so any other outcome comes from the
// variable. "partial" with layout 0 falls back to 2, and an unknown name leaves the default
// choice, also 2 here. Every model must deliver the full number of packets.
TEST(DecoderState, EnvironmentChoosesTheModel) {
  struct Case {
    uint32_t layout;
    const char* value;
    uint32_t expected;
  };
  const Case cases[] = {
      {2, "old", 1}, {2, "partial", 3}, {0, "partial", 2}, {2, "full", 2}, {0, "bogus", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout << " " << c.value);
    HVOX3EncodeOptions options;
    options.packetLayout = c.layout;
    Fixture f;
    makeFixture(f, options);
    ScopedMemoryModel env(c.value);
    HVOX3FileImageInfo info(f.opened.container.get(), 1);
    ASSERT_EQ(info.initialize(), HV_STATUS_SUCCESS);
    HVOX3DecoderState state(&info, HV_OX3_PACKET_MEMORY_DEFAULT);
    ASSERT_EQ(state.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(state.memoryModel(), c.expected);
    expectSourceServesStoredPackets(state);
  }
}

// Offset of the packet-layout byte of image 1's packet stream in the file.
size_t layoutByteOffset(const OpenedContainer& opened) {
  for (const auto& node : opened.container->itemTree()->nodes()) {
    if (node->key().type == HV_OX3_ITEM_PACKET_STREAM) {
      // The layout is the second byte of the payload, hence the 1 added.
      return static_cast<size_t>(node->payloadPosition()) + 1;
    }
  }
  // Zero can stand for not found, because a match yields at least 1.
  return 0;
}

TEST(DecoderState, UnknownLayoutIsAStatus) {
  Fixture f;
  makeFixture(f, HVOX3EncodeOptions());
  std::vector<uint8_t> damaged = f.bytes;
  const size_t at = layoutByteOffset(f.opened);
  ASSERT_NE(at, 0u);
  // Confirms that the offset really hits the layout byte, which is 2 with the default options,
  // before it is overwritten.
  ASSERT_EQ(damaged[at], 2);
  damaged[at] = 7;
  OpenedContainer opened;
  // The container and the image info still accept the file; the bad layout is noticed only when
  // the decoder state initialises.
  ASSERT_EQ(test::openContainer(damaged, opened), HV_STATUS_SUCCESS);
  HVOX3FileImageInfo info(opened.container.get(), 1);
  ASSERT_EQ(info.initialize(), HV_STATUS_SUCCESS);
  HVOX3DecoderState state(&info, HV_OX3_PACKET_MEMORY_DEFAULT);
  EXPECT_EQ(state.initialize(), HV_STATUS_OX3_FORMAT_ERROR);
  std::unique_ptr<HVOX3ReaderPacketSource> source;
  EXPECT_NE(state.createBlockSource(source), HV_STATUS_SUCCESS);
  EXPECT_EQ(source, nullptr);
}

TEST(DecoderState, DamagedFilesGiveAStatus) {
  HVOX3EncodeOptions options;
  options.levels = 2;
  const HVPnmImage image = test::syntheticImage(40, 30, 1);
  const std::vector<uint8_t> bytes = test::encodeImage(image, options);
  ASSERT_FALSE(bytes.empty());
  // Cut at every byte and flip every byte; whatever opens must initialise
  // with a status and serve its blocks without a crash.
  for (size_t i = 0; i < 2 * bytes.size(); ++i) {
    // The first half of the passes keeps the first i bytes, from none up to all but one. The
    // second half keeps the full length and changes the byte at i - bytes.size(). The tiny image
    // matters, as each added byte costs two more passes.
    std::vector<uint8_t> damaged = bytes;
    if (i < bytes.size()) {
      damaged.resize(i);
    } else {
      // XOR with a nonzero mask changes the byte whatever it held.
      damaged[i - bytes.size()] ^= 0xA5;
    }
    OpenedContainer opened;
    if (test::openContainer(damaged, opened) != HV_STATUS_SUCCESS) continue;
    HVOX3FileImageInfo info(opened.container.get(), 1);
    if (info.initialize() != HV_STATUS_SUCCESS) continue;
    HVOX3DecoderState state(&info, HV_OX3_PACKET_MEMORY_DEFAULT);
    if (state.initialize() != HV_STATUS_SUCCESS) continue;
    std::unique_ptr<HVOX3ReaderPacketSource> source;
    if (state.createBlockSource(source) != HV_STATUS_SUCCESS) continue;
    if (source->begin() != HV_STATUS_SUCCESS) continue;
    const HVOX3ImageDesc& desc = *state.desc();
    // Sized from the source, since the damaged description may give another slot count than the
    // intact file.
    std::vector<HVOX3Packet> packets(source->slotsPerBlock());
    for (uint32_t c = 0; c < desc.subbandCount; ++c) {
      for (uint32_t b = 0; b < desc.blockCount(c); ++b) {
        (void)source->getPackets(static_cast<uint8_t>(c), b, packets.data());
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
