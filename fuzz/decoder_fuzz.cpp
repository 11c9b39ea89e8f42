// Fuzz target: the bytes as a whole OX3 file through the fixture decoder,
// with a small memory limit so that large made-up images are refused early.
#include <cstdint>

#include "tools/ox3_decoder.h"
#include "tools/pnm.h"

using namespace Halvern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t models[3] = {2, 1, 3};
  HVOX3DecodeOptions options;
  options.maxBytes = uint64_t{8} << 20;
  options.memoryModel = models[size % 3];
  options.mosaic = (size & 4) != 0;
  HVPnmImage image;
  HVOX3DecodeInfo info;
  (void)decodeOX3Bytes(data, size, options, image, &info);
  return 0;
}
