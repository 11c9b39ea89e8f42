// Fuzz target: the bytes behind a two-byte head as an OX2 stream through the
// OX2 image reader: set-up, then every level whole and a region of it
// (fuzz_input.h), whose reads must agree with each other.
//
// Head: byte 0 picks the memory model (bits 0-1: 1, 2, 4 (preload), 1) and
// the strip height (bits 2-4: 64, 1, 5, 16, 64, 7, 3, 64); byte 1 seeds the
// region picks. The stream is the input from byte 2 on.
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "ox2/ox2_reader.h"

using namespace Halvern;

namespace {

constexpr const char* kTarget = "ox2_reader_fuzz";
constexpr uint32_t kModels[4] = {1, 2, HV_OX2_READER_PRELOAD_MODEL, 1};
constexpr size_t kHeadBytes = 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeadBytes) return 0;
  const uint8_t mode = data[0];
  auto stream = fuzz::memoryStreamOver(data + kHeadBytes, size - kHeadBytes);
  if (!stream) return 0;
  HVOX2ImageReader reader(stream.get(), nullptr, kModels[mode & 3], 3);
  const HVStatus status = reader.initialize();
  if (status != HV_STATUS_SUCCESS) return 0;
  fuzz::checkInitializedReader(kTarget, reader, static_cast<uint8_t>(mode >> 2), data[1]);
  return 0;
}
