// Outputs beyond 2 GiB: the optimizer writes only through streams whose
// positions reach past 2^31, and an output whose positions pass 2^31 or
// 2^32 is the same file as one written from the start of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/optimizer_driver.h"
#include "support/file_spec.h"
#include "support/file_stream.h"
#include "support/mem_stream.h"
#include "support/sub_stream.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tools/fixture_files.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

// A memory stream whose positions lie `shift` bytes further on, as if the
// output went on beyond that many bytes of a file: tell() adds the shift,
// seeks from the beginning take it away again.
class ShiftedStream final : public HVStream {
 public:
  explicit ShiftedStream(int64_t shift) : shift_(shift) {
    EXPECT_EQ(memory_.initialize(4096, 1.6f), HV_STATUS_SUCCESS);
  }
  bool isEOF() override { return memory_.isEOF(); }
  bool isOpen() override { return memory_.isOpen(); }
  HV_MUST_USE HVStatus open() override { return memory_.open(); }
  HV_MUST_USE HVStatus close() override { return memory_.close(); }
  uint32_t read(void* buffer, uint32_t count) override { return memory_.read(buffer, count); }
  uint32_t write(const void* buffer, uint32_t count) override {
    return memory_.write(buffer, count);
  }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override {
    if (origin == HV_SEEK_BEGIN) {
      if (offset < shift_) return HV_STATUS_FAILURE;
      offset -= shift_;
    }
    return memory_.seek(offset, origin);
  }
  int64_t tell() override {
    const int64_t p = memory_.tell();
    return p < 0 ? p : p + shift_;
  }
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  HV_MUST_USE HVStatus getLastError() override { return memory_.getLastError(); }
  const char* getID() override { return "shifted:"; }

  std::vector<uint8_t> bytes() const { return {memory_.data(), memory_.data() + memory_.size()}; }

 private:
  int64_t shift_;
  HVDynamicMemStream memory_;
};

// A tiled fixture with a target, so that packets are cut and re-encoded.
std::string writeInput(const test::ScratchDir& dir) {
  HVOX3EncodeOptions options;
  options.codeBlockSize = 16;
  options.levels = 3;
  options.tileWidth = 48;
  options.tileHeight = 40;
  const std::vector<uint8_t> bytes =
      test::encodeImage(test::syntheticImage(96, 80, 3, 8, 5), options);
  const std::string path = dir.file("in.ox3");
  EXPECT_TRUE(test::writeBytes(path, bytes));
  return path;
}

// Optimizes the input to a target into `output`, the packet headers in
// `temp` when it is not null.
HV_MUST_USE HVStatus optimizeInto(const std::string& input, HVStream& output, HVStream* temp,
                      int64_t target = 6000) {
  HVOX3Optimizer driver(HVFileSpec(input.c_str()), true);
  HV_RETURN_IF_ERROR(driver.openInput());
  HV_RETURN_IF_ERROR(driver.setTargetSize(target));
  HV_RETURN_IF_ERROR(driver.setTempStream(temp));
  return driver.optimizeItems(output);
}

TEST(OptimizerOutputStreams, PositionsBeyondTwoGiBGiveTheSameFile) {
  test::ScratchDir dir;
  const std::string input = writeInput(dir);
  ShiftedStream plain(0);
  ASSERT_EQ(plain.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(optimizeInto(input, plain, nullptr), HV_STATUS_SUCCESS);
  ASSERT_FALSE(plain.bytes().empty());

  // Beyond 2^31 and beyond 2^32, with the packet headers in memory and in a
  // temporary stream that lies as far on. The target counts from the start
  // of the stream, as it does for a file, so it moves with the shift.
  for (const int64_t shift : {int64_t{1} << 31, (int64_t{1} << 32) + 12345}) {
    for (const bool withTemp : {false, true}) {
      SCOPED_TRACE(testing::Message() << "shift " << shift << " temp " << withTemp);
      ShiftedStream far(shift);
      ShiftedStream temp(shift + 7);
      ASSERT_EQ(far.open(), HV_STATUS_SUCCESS);
      ASSERT_EQ(temp.open(), HV_STATUS_SUCCESS);
      ASSERT_EQ(optimizeInto(input, far, withTemp ? &temp : nullptr, shift + 6000),
                HV_STATUS_SUCCESS);
      EXPECT_TRUE(far.bytes() == plain.bytes());
    }
  }
}

TEST(OptimizerOutputStreams, StreamsWithThirtyTwoBitPositionsAreRefused) {
  test::ScratchDir dir;
  const std::string input = writeInput(dir);
  const std::string path = dir.file("out.ox3");

  HVFileStream narrow;
  ASSERT_EQ(narrow.initialize(path.c_str(), "wb"), HV_STATUS_SUCCESS);
  ASSERT_EQ(narrow.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(narrow.positionLimit(), INT32_MAX);
  HVSubStream window;
  ASSERT_EQ(window.initialize(&narrow, 100, 200, false), HV_STATUS_SUCCESS);
  EXPECT_EQ(window.positionLimit(), INT32_MAX - 100);

  ShiftedStream wide(0);
  ASSERT_EQ(wide.open(), HV_STATUS_SUCCESS);
  // As the output: refused before a byte is written.
  EXPECT_EQ(optimizeInto(input, narrow, nullptr), HV_STATUS_WRITER_OPEN_OUTPUT);
  EXPECT_EQ(optimizeInto(input, window, nullptr), HV_STATUS_WRITER_OPEN_OUTPUT);
  EXPECT_EQ(narrow.tell(), 0);
  // As the temporary stream, under a 64-bit output.
  EXPECT_EQ(optimizeInto(input, wide, &narrow), HV_STATUS_WRITER_INVALID_TEMP_STREAM);
  EXPECT_TRUE(wide.bytes().empty());
  ASSERT_EQ(narrow.close(), HV_STATUS_SUCCESS);

  // The file streams the optimizer opens itself reach 64 bits.
  HVFile64Stream file64;
  EXPECT_EQ(file64.positionLimit(), INT64_MAX);
}

// Without the 64-bit input stream the output is still written through it:
// the same file either way.
TEST(OptimizerOutputStreams, BothStreamKindsWriteTheSameFile) {
  test::ScratchDir dir;
  const std::string input = writeInput(dir);
  std::vector<uint8_t> outputs[2];
  for (int wide = 0; wide < 2; ++wide) {
    HVOX3Optimizer driver(HVFileSpec(input.c_str()), wide != 0);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    ASSERT_EQ(driver.setTargetSize(6000), HV_STATUS_SUCCESS);
    const std::string out = dir.file("out" + std::to_string(wide) + ".ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    outputs[wide] = test::readBytes(out);
  }
  EXPECT_FALSE(outputs[0].empty());
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

}  // namespace
}  // namespace Halvern
