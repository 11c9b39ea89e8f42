// Fuzz target: the optimizer end to end. The bytes behind an eight-byte head
// are the input file; the head is the option set. Whatever the options, a run
// either fails with a status or writes an output no larger than a target
// given (or, for a target below it, than the smallest output); when the
// product's readers read the whole input, they read the whole output too, of
// the size the crop or level removal asks for. (The optimizer does not decode
// what it copies: a damaged input may give a damaged output.)
//
// Head: byte 0 flags (bit 0 a target, bit 1 two-pass, bit 2 a crop, bit 3
// level removal, bit 4 re-blocking, bit 5 a region of interest, bit 6 not
// optimizable, bit 7 no metadata); byte 1 the target (below 16: that many
// times 64 bytes, else that many 256ths of the input's size); byte 2 the
// levels removed (modulo 4); bytes 3-6 the crop corners, in 256ths of the
// image at the reduced level; byte 7 the block size (8, 16, 32, 64, 5, 1, 12,
// 48 by its low three bits) and the region of interest's corners (seeded
// by it).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "image/image.h"
#include "optimizer/optimizer_driver.h"
#include "optimizer/optimizer_input.h"
#include "support/file_spec.h"
#include "support/level.h"
#include "tools/ox3_reader_decode.h"
#include "tools/pnm.h"

using namespace Halvern;

namespace {

constexpr const char* kTarget = "optimizer_fuzz";
constexpr size_t kHeadBytes = 8;
constexpr uint16_t kBlockSizes[8] = {8, 16, 32, 64, 5, 1, 12, 48};
// Runs whose input or output has more samples than this are not read back:
// the reads would take too long.
constexpr uint64_t kMaxSamples = uint64_t{1} << 21;

// The input file of this process, in memory-backed storage where there is
// one; removed after every run.
const std::string& inputPath() {
  static const std::string path =
      std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/optimizer_fuzz_" +
      std::to_string(getpid()) + ".ox3";
  return path;
}

struct InputRemover {
  ~InputRemover() { std::remove(inputPath().c_str()); }
};

bool writeInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(inputPath().c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The option set applied to the driver; false when one is refused (a status
// the tool would end with).
// With `smallest` a target given is 1 byte, which asks for the smallest
// output.
bool applyOptions(const uint8_t* head, int64_t inputSize, HVOX3Optimizer& driver,
                  uint32_t& outWidth, uint32_t& outHeight, int64_t& target, bool smallest) {
  const uint8_t flags = head[0];
  const HVImage& image = driver.inputImage()->image();
  HVOptimizerParams& params = driver.params();
  target = 0;
  if ((flags & 1) != 0) {
    target = head[1] < 16 ? int64_t{head[1]} * 64 : inputSize * head[1] / 256;
    if (smallest) target = 1;
    if (params.setTargetSize(target) != HV_STATUS_SUCCESS) return false;
  }
  if ((flags & 2) != 0 && params.setTwoPass(true) != HV_STATUS_SUCCESS) return false;
  if (params.setOptimizable((flags & 0x40) == 0) != HV_STATUS_SUCCESS) return false;
  if (params.setWriteMetadata((flags & 0x80) == 0) != HV_STATUS_SUCCESS) return false;

  const uint32_t levels = (flags & 8) != 0 ? head[2] % 4 : 0;
  const double m = levelToMag(static_cast<int32_t>(levels));
  if (image.getDimsAtMag(m, outWidth, outHeight) != HV_STATUS_SUCCESS) return false;
  if ((flags & 4) != 0) {
    const uint8_t corners[4] = {head[3], head[4], head[5], head[6]};
    fuzz::HVFuzzBytes in(corners, sizeof(corners));
    const HVRect r = fuzz::takeRegion(in, outWidth, outHeight);
    outWidth = static_cast<uint32_t>(r.x1 - r.x0 + 1);
    outHeight = static_cast<uint32_t>(r.y1 - r.y0 + 1);
    if (driver.setCropScene(HVScene(r.x0, r.y0, outWidth, outHeight, m)) != HV_STATUS_SUCCESS) {
      return false;
    }
  } else if (levels != 0 && driver.setLevelRemoval(levels) != HV_STATUS_SUCCESS) {
    return false;
  }
  if ((flags & 0x10) != 0 &&
      params.setBlockSize(kBlockSizes[head[7] & 7]) != HV_STATUS_SUCCESS) {
    return false;
  }
  if ((flags & 0x20) != 0) {
    uint8_t corners[4];
    uint32_t seed = 0x9E3779B9u * (head[7] + 1u);
    for (uint8_t& c : corners) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<uint8_t>(seed >> 24);
    }
    fuzz::HVFuzzBytes in(corners, sizeof(corners));
    const HVRect r = fuzz::takeRegion(in, image.getWidth(), image.getHeight());
    const HVScene roi(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, 1.0);
    if (params.setROI(roi, 2.0f, 0) != HV_STATUS_SUCCESS) return false;
  }
  return true;
}

// The size of the smallest output of the same options (the output of a
// 1-byte target); -1 when that run fails.
int64_t smallestOutputSize(const uint8_t* head, int64_t inputSize) {
  HVOX3Optimizer driver(HVFileSpec(inputPath().c_str()), (head[0] & 1) != 0);
  if (driver.openInput() != HV_STATUS_SUCCESS) return -1;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t target = 0;
  if (!applyOptions(head, inputSize, driver, width, height, target, true)) return -1;
  auto output = fuzz::emptyMemoryStream();
  if (!output || driver.optimizeItems(*output) != HV_STATUS_SUCCESS) return -1;
  return static_cast<int64_t>(output->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeadBytes) return 0;
  const uint8_t* head = data;
  const InputRemover remover;
  if (!writeInput(data + kHeadBytes, size - kHeadBytes)) return 0;
  const int64_t inputSize = static_cast<int64_t>(size - kHeadBytes);
  HVOX3Optimizer driver(HVFileSpec(inputPath().c_str()), (head[0] & 1) != 0);
  if (driver.openInput() != HV_STATUS_SUCCESS) return 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t target = 0;
  if (!applyOptions(head, inputSize, driver, width, height, target, false)) return 0;
  const HVImage& image = driver.inputImage()->image();
  const uint64_t bands = image.getPixelProps() != nullptr ? image.getPixelProps()->getNumBands() : 1;
  if (uint64_t{width} * height * bands > kMaxSamples) return 0;

  auto output = fuzz::emptyMemoryStream();
  if (!output) return 0;
  if (driver.optimizeItems(*output) != HV_STATUS_SUCCESS) return 0;
  // A crop reaching into gaps between the images it meets is narrowed to
  // them, and the output is the narrowed crop's size.
  if (const HVScene* crop = driver.getCropScene(); crop != nullptr) {
    width = static_cast<uint32_t>(crop->getPixelWidth());
    height = static_cast<uint32_t>(crop->getPixelHeight());
  }
  const int64_t written = static_cast<int64_t>(output->size());
  // A target below the smallest output gives the smallest output.
  if (target > 0 && written > target && written > smallestOutputSize(head, inputSize)) {
    fuzz::fuzzFail(kTarget, "an output is larger than its target and than the smallest output");
  }
  // The readers take the file from its first byte, as a file opened anew.
  if (output->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) fuzz::fuzzFail(kTarget, "seek");
  HVOX3ReaderDecodeOptions options;
  options.maxBytes = uint64_t{64} << 20;
  HVPnmImage picture;
  if (uint64_t{image.getWidth()} * image.getHeight() * bands > kMaxSamples ||
      decodeOX3FileWithReaders(inputPath(), options, picture) != HV_STATUS_SUCCESS) {
    return 0;
  }
  const HVStatus read = decodeOX3WithReaders(output.get(), options, picture);
  if (read != HV_STATUS_SUCCESS) fuzz::fuzzFail(kTarget, "an output does not read back", read);
  if (picture.width != width || picture.height != height) {
    fuzz::fuzzFail(kTarget, "an output has another size than the options ask for");
  }
  return 0;
}
