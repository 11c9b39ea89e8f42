// ox3decode: decodes an OX3 file to a binary PGM / PPM image through the
// system's readers: all images of the file as one mosaic at full resolution,
// read strip by strip from the file.
//
//   ox3decode input.ox3 output.pgm|output.ppm
//
// A failure (a corrupt or truncated file among them, and pictures of other
// than 1 or 3 bands) is one line on standard error and exit code 1.
#include <cstdio>
#include <string>

#include "support/status.h"
#include "support/status_data.h"
#include "tools/ox3_reader_decode.h"
#include "tools/pnm.h"

using namespace Halvern;

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fprintf(stderr,
                 "*** error: wrong arguments (usage: ox3decode input.ox3 "
                 "output.pgm|output.ppm)\n");
    return 1;
  }
  HVOX3ReaderDecodeOptions options;
  options.pnmBandsOnly = true;
  HVPnmImage image;
  HVStatus status = decodeOX3FileWithReaders(argv[1], options, image);
  if (status == HV_STATUS_SUCCESS) status = writePnmFile(argv[2], image);
  if (status != HV_STATUS_SUCCESS) {
    std::fprintf(stderr, "*** error: %s\n", getStatusString(status));
    return 1;
  }
  return 0;
}
