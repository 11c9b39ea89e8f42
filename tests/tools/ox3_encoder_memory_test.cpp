// The encoder's memory: tile after tile, it holds a row of tiles at most,
// so a taller image needs no more memory than a short one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "support/stream.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace {

// Live bytes from operator new and the most of them since the last reset.
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

// The size rides in front of every block, so that delete can take it off.
constexpr size_t kPrefix = 16;

void* allocate(std::size_t size) noexcept {
  void* raw = std::malloc(size + kPrefix);
  if (raw == nullptr) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  const int64_t live = gLive += static_cast<int64_t>(size);
  int64_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + kPrefix;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kPrefix;
  gLive -= static_cast<int64_t>(*static_cast<std::size_t*>(raw));
  std::free(raw);
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace Halvern {
namespace {

// An output that keeps nothing but its position and size.
class DiscardingStream final : public HVStream {
 public:
  bool isEOF() override { return false; }
  bool isOpen() override { return true; }
  HV_MUST_USE HVStatus open() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus close() override { return HV_STATUS_SUCCESS; }
  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void*, uint32_t count) override {
    pos_ += count;
    if (pos_ > size_) size_ = pos_;
    return count;
  }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override {
    const int64_t base = origin == HV_SEEK_BEGIN ? 0 : origin == HV_SEEK_CUR ? pos_ : size_;
    if (base + offset < 0) return HV_STATUS_FAILURE;
    pos_ = base + offset;
    return HV_STATUS_SUCCESS;
  }
  int64_t tell() override { return pos_; }
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  HV_MUST_USE HVStatus getLastError() override { return HV_STATUS_FAILURE; }
  const char* getID() override { return "discard:"; }
  int64_t size() const { return size_; }

 private:
  int64_t pos_ = 0;
  int64_t size_ = 0;
};

constexpr uint32_t kWidth = 1024;
constexpr uint32_t kTile = 128;

HVSyntheticSpec spec(uint32_t height) {
  HVSyntheticSpec s;
  s.width = kWidth;
  s.height = height;
  s.bands = 3;
  s.pattern = HVSyntheticPattern::Mixed;
  return s;
}

HVOX3EncodeOptions tiled() {
  HVOX3EncodeOptions options;
  options.tileWidth = kTile;
  options.tileHeight = kTile;
  return options;
}

// The most bytes live at once while the source encodes, above those live
// before; the file's size in `written`.
int64_t peakWhileEncoding(HVEncodeSource& source, int64_t& written) {
  DiscardingStream out;
  const int64_t before = gLive.load();
  gPeak = before;
  EXPECT_EQ(encodeOX3(source, tiled(), out), HV_STATUS_SUCCESS);
  written = out.size();
  return gPeak.load() - before;
}

// The samples of the whole image, as an image in memory holds them.
int64_t wholeImageBytes(uint32_t height) { return int64_t{kWidth} * height * 3 * 2; }

TEST(OX3EncoderMemory, SyntheticTilesNeedOneTilesWorkWhateverTheHeight) {
  int64_t peaks[2];
  int64_t written[2];
  const uint32_t heights[2] = {4 * kTile, 16 * kTile};
  for (int i = 0; i < 2; ++i) {
    HVSyntheticSource source;
    ASSERT_EQ(source.initialize(spec(heights[i])), HV_STATUS_SUCCESS);
    peaks[i] = peakWhileEncoding(source, written[i]);
  }
  EXPECT_GT(written[1], 3 * written[0]);
  EXPECT_LT(peaks[0], wholeImageBytes(heights[0]) / 4);
  // Four times the tile rows, not one byte in ten more.
  EXPECT_LT(peaks[1], peaks[0] + peaks[0] / 10);
}

TEST(OX3EncoderMemory, FilesAreReadARowOfTilesAtATime) {
  test::ScratchDir dir;
  int64_t peaks[2];
  const uint32_t heights[2] = {4 * kTile, 16 * kTile};
  for (int i = 0; i < 2; ++i) {
    const std::string path = dir.file("in" + std::to_string(i) + ".ppm");
    {
      HVPnmImage image;
      ASSERT_EQ(makeSyntheticImage(spec(heights[i]), image), HV_STATUS_SUCCESS);
      ASSERT_EQ(writePnmFile(path, image), HV_STATUS_SUCCESS);
    }
    HVPnmFileSource source;
    ASSERT_EQ(source.open(path), HV_STATUS_SUCCESS);
    int64_t written = 0;
    peaks[i] = peakWhileEncoding(source, written);
    EXPECT_GT(written, 0);
  }
  // One row of tiles is a quarter of the short image; the tall image holds
  // no more of it.
  EXPECT_LT(peaks[0], wholeImageBytes(heights[0]) / 2);
  EXPECT_LT(peaks[1], peaks[0] + peaks[0] / 10);
}

}  // namespace
}  // namespace Halvern
