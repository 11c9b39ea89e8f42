// Fuzz target: the bytes as a world file through the world-file reader. A
// read succeeds or answers the reader's status and leaves the
// georeferencing as it was. A successful read gives six finite numbers and
// non-zero resolutions, and the file the writer makes of them reads back to
// the same numbers as its fifteen decimals give. (Resolutions below half of
// the fifteenth decimal are written as 0; their round trip is not tried.)
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "image/geo_coord.h"
#include "support/file_spec.h"

using namespace Halvern;

namespace {

constexpr const char* kTarget = "world_file_fuzz";

struct Numbers {
  double v[6];
};

Numbers numbersOf(const HVGeoCoord& geo) {
  return {{geo.getXOrigin(), geo.getYOrigin(), geo.getXResolution(), geo.getYResolution(),
           geo.getXRotation(), geo.getYRotation()}};
}

bool sameNumbers(const Numbers& a, const Numbers& b) {
  return std::memcmp(a.v, b.v, sizeof(a.v)) == 0;
}

// The numbers as the writer's fifteen decimals give them back.
Numbers asWritten(const Numbers& n) {
  Numbers out;
  for (int i = 0; i < 6; ++i) {
    char text[512];
    std::snprintf(text, sizeof(text), "%.15f", n.v[i]);
    out.v[i] = std::strtod(text, nullptr);
  }
  return out;
}

// The world file's path for this process, in memory-backed storage where
// there is one.
const std::string& worldPath() {
  static const std::string path =
      std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/world_file_fuzz_" +
      std::to_string(getpid()) + ".wld";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = fuzz::memoryStreamOver(data, size);
  if (!stream) return 0;
  HVGeoCoord geo;
  const Numbers before = numbersOf(geo);
  const HVStatus status = geo.readWorldFileStream(*stream);
  if (status != HV_STATUS_SUCCESS) {
    if (!sameNumbers(before, numbersOf(geo))) {
      fuzz::fuzzFail(kTarget, "a failed read changed the georeferencing", status);
    }
    return 0;
  }
  const Numbers read = numbersOf(geo);
  for (double v : read.v) {
    if (!std::isfinite(v)) fuzz::fuzzFail(kTarget, "a read gave a number that is not finite");
  }
  if (read.v[2] == 0.0 || read.v[3] == 0.0) fuzz::fuzzFail(kTarget, "a read gave a zero resolution");

  const Numbers expected = asWritten(read);
  if (expected.v[2] == 0.0 || expected.v[3] == 0.0) return 0;
  const HVFileSpec spec(worldPath().c_str());
  const HVStatus wrote = geo.writeWorldFile(spec, false);
  if (wrote != HV_STATUS_SUCCESS) fuzz::fuzzFail(kTarget, "read numbers cannot be written", wrote);
  HVGeoCoord back;
  bool found = false;
  const HVStatus reread = back.readWorldFile(spec, false, found);
  std::remove(worldPath().c_str());
  if (reread != HV_STATUS_SUCCESS || !found) {
    fuzz::fuzzFail(kTarget, "a written world file does not read", reread);
  }
  if (!sameNumbers(expected, numbersOf(back))) {
    fuzz::fuzzFail(kTarget, "a written world file reads back to other numbers");
  }
  return 0;
}
