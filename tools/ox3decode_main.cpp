// ox3decode: decodes an OX3 test file to a binary PGM / PPM image: the
// file's first image at full resolution, or all its images as one mosaic
// picture when several tiles form a grid.
//
//   ox3decode input.ox3 output.pgm|output.ppm
//
// A failure (a corrupt or truncated file among them) is one line on
// standard error and exit code 1.
#include <cstdio>
#include <string>

#include "support/status.h"
#include "support/status_data.h"
#include "tools/ox3_decoder.h"
#include "tools/pnm.h"

using namespace Halvern;

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fprintf(stderr,
                 "*** error: wrong arguments (usage: ox3decode input.ox3 "
                 "output.pgm|output.ppm)\n");
    return 1;
  }
  HVPnmImage image;
  HVStatus status = decodeOX3File(argv[1], HVOX3DecodeOptions(), image);
  if (status == HV_STATUS_SUCCESS && image.bands != 1 && image.bands != 3) {
    status = HV_STATUS_IMAGE_UNSUPPORTED_BANDS;
  }
  if (status == HV_STATUS_SUCCESS) status = writePnmFile(argv[2], image);
  if (status != HV_STATUS_SUCCESS) {
    std::fprintf(stderr, "*** error: %s\n", getStatusString(status));
    return 1;
  }
  return 0;
}
