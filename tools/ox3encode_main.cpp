// ox3encode: makes a lossless OX3 test file from a binary PGM / PPM image or
// from the synthetic-image generator.
//
//   ox3encode [options] input.pgm|input.ppm output.ox3
//   ox3encode --synthetic WxH[xBANDS] [options] output.ox3
//
// Without options the file has the settings the optimizer writes: packet
// order 1, layout 2, optimizable, 64 x 64 blocks, a level count that suits
// the size and the colour transform for RGB. The image is encoded tile after
// tile, so memory holds a row of tiles at most, whatever the image's size
// (a PNM input may be a pipe, such as /dev/stdin). A failure is one line on
// standard error and exit code 1.
//
// With --ox2 the file's one image is the picture as an embedded OX2 stream
// (a type-7 item; undithered, quantised with the step of
// tools/ox2_stream_writer.h), placed by --world when given; the options of
// the native tiles do not apply to it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/status.h"
#include "support/status_data.h"
#include "tools/fixture_metadata.h"
#include "tools/ox2_stream_writer.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

using namespace Halvern;

namespace {

const char kUsage[] =
    "usage: ox3encode [--levels N] [--block N] [--bits 8|16] [--colour-transform 1|4|7] "
    "[--order 1|5] [--layout 0|2|3] [--not-optimizable] [--tiles WxH] [--world X,Y,XRES,YRES] "
    "[--metadata image|container|both] [--ox2] input.pgm|input.ppm output.ox3, or ox3encode --synthetic WxH[xBANDS] [--pattern "
    "gradient|edges|texture|noise|mixed] [--seed N] [options] output.ox3";

int fail(const char* text) {
  std::fprintf(stderr, "*** error: %s\n", text);
  return 1;
}

int failStatus(HVStatus status) { return fail(getStatusString(status)); }

int usage(const std::string& why) { return fail((why + " (" + kUsage + ")").c_str()); }

bool parseUnsigned(const char* text, uint64_t limit, uint64_t& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > limit) return false;
  value = v;
  return true;
}

// "A" "xB" ... : up to `count` unsigned numbers separated by 'x'.
bool parseDimensions(const char* text, size_t minCount, size_t maxCount,
                     std::vector<uint64_t>& values) {
  values.clear();
  std::string s = text == nullptr ? "" : text;
  size_t start = 0;
  while (true) {
    const size_t x = s.find('x', start);
    const std::string part = s.substr(start, x == std::string::npos ? x : x - start);
    uint64_t v = 0;
    if (!parseUnsigned(part.c_str(), 0xFFFFFFFFu, v)) return false;
    values.push_back(v);
    if (x == std::string::npos) break;
    start = x + 1;
  }
  return values.size() >= minCount && values.size() <= maxCount;
}

bool parseWorld(const char* text, HVOX3EncodeOptions& options) {
  if (text == nullptr) return false;
  double v[4];
  char tail = 0;
  if (std::sscanf(text, "%lf,%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) {
    return false;
  }
  if (v[2] == 0.0 || v[3] == 0.0) return false;
  options.worldTransform = true;
  options.xOrigin = v[0];
  options.yOrigin = v[1];
  options.xResolution = v[2];
  options.yResolution = v[3];
  return true;
}

// Whether both paths name one existing file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool parsePattern(const char* text, HVSyntheticPattern& pattern) {
  static const struct {
    const char* name;
    HVSyntheticPattern pattern;
  } kPatterns[] = {{"gradient", HVSyntheticPattern::Gradient},
                   {"edges", HVSyntheticPattern::Edges},
                   {"texture", HVSyntheticPattern::Texture},
                   {"noise", HVSyntheticPattern::Noise},
                   {"mixed", HVSyntheticPattern::Mixed}};
  if (text == nullptr) return false;
  for (const auto& p : kPatterns) {
    if (std::strcmp(text, p.name) == 0) {
      pattern = p.pattern;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  HVOX3EncodeOptions options;
  HVSyntheticSpec spec;
  bool synthetic = false;
  bool ox2 = false;
  std::vector<std::string> files;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    std::vector<uint64_t> dims;
    if (arg == "--levels") {
      if (!parseUnsigned(value, 63, n)) return usage("bad --levels");
      options.levels = static_cast<uint8_t>(n);
      ++i;
    } else if (arg == "--block") {
      if (!parseUnsigned(value, 65535, n) || n == 0) return usage("bad --block");
      options.codeBlockSize = static_cast<uint16_t>(n);
      ++i;
    } else if (arg == "--bits") {
      if (!parseUnsigned(value, 16, n) || (n != 8 && n != 16)) return usage("bad --bits");
      options.bits = static_cast<uint32_t>(n);
      spec.bits = static_cast<uint32_t>(n);
      ++i;
    } else if (arg == "--colour-transform") {
      if (!parseUnsigned(value, 7, n) || (n != 1 && n != 4 && n != 7)) {
        return usage("bad --colour-transform");
      }
      options.colorTransform = static_cast<uint32_t>(n);
      ++i;
    } else if (arg == "--order") {
      if (!parseUnsigned(value, 5, n) || (n != 1 && n != 5)) return usage("bad --order");
      options.packetOrder = static_cast<uint32_t>(n);
      ++i;
    } else if (arg == "--layout") {
      if (!parseUnsigned(value, 3, n) || n == 1) return usage("bad --layout");
      options.packetLayout = static_cast<uint32_t>(n);
      ++i;
    } else if (arg == "--ox2") {
      ox2 = true;
    } else if (arg == "--not-optimizable") {
      options.optimizable = false;
    } else if (arg == "--tiles") {
      if (!parseDimensions(value, 2, 2, dims) || dims[0] == 0 || dims[1] == 0) {
        return usage("bad --tiles");
      }
      options.tileWidth = static_cast<uint32_t>(dims[0]);
      options.tileHeight = static_cast<uint32_t>(dims[1]);
      ++i;
    } else if (arg == "--world") {
      if (!parseWorld(value, options)) return usage("bad --world");
      ++i;
    } else if (arg == "--metadata") {
      const std::string which = value != nullptr ? value : "";
      if (which == "image") {
        options.metadata = kOX3EncodeMetadataPerImage;
      } else if (which == "container") {
        options.metadata = kOX3EncodeMetadataContainer;
      } else if (which == "both") {
        options.metadata = kOX3EncodeMetadataPerImage | kOX3EncodeMetadataContainer;
      } else {
        return usage("bad --metadata");
      }
      ++i;
    } else if (arg == "--synthetic") {
      if (!parseDimensions(value, 2, 3, dims) || dims[0] == 0 || dims[1] == 0) {
        return usage("bad --synthetic");
      }
      synthetic = true;
      spec.width = static_cast<uint32_t>(dims[0]);
      spec.height = static_cast<uint32_t>(dims[1]);
      spec.bands = dims.size() == 3 ? static_cast<uint16_t>(std::min<uint64_t>(dims[2], 0xFFFF))
                                    : uint16_t{1};
      ++i;
    } else if (arg == "--pattern") {
      if (!parsePattern(value, spec.pattern)) return usage("bad --pattern");
      ++i;
    } else if (arg == "--seed") {
      if (!parseUnsigned(value, UINT64_MAX, n)) return usage("bad --seed");
      spec.seed = n;
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != (synthetic ? 1u : 2u)) return usage("wrong number of files");
  // The input is read while the output is written: one file cannot be both.
  if (!synthetic && sameFile(files[0], files[1])) return usage("the output names the input");

  if (ox2) {
    // The OX2 writer takes the whole picture (a test fixture, not large).
    HVPnmImage image;
    const HVStatus read =
        synthetic ? makeSyntheticImage(spec, image) : readPnmFile(files[0], image);
    if (read != HV_STATUS_SUCCESS) return failStatus(read);
    ox2test::WorldPlacement placement{options.worldTransform, options.xOrigin, options.yOrigin,
                                      options.xResolution, options.yResolution};
    const HVStatus written = ox2test::encodeOX2ContainerFile(image, placement, files.back());
    if (written != HV_STATUS_SUCCESS) {
      std::remove(files.back().c_str());
      return failStatus(written);
    }
    return 0;
  }

  // The pixels come a tile at a time: from the file's rows as the tiles
  // need them, or made from each tile's coordinates.
  HVSyntheticSource syntheticSource;
  HVPnmFileSource pnmSource;
  const HVStatus opened =
      synthetic ? syntheticSource.initialize(spec) : pnmSource.open(files[0]);
  if (opened != HV_STATUS_SUCCESS) return failStatus(opened);
  HVEncodeSource& source = synthetic ? static_cast<HVEncodeSource&>(syntheticSource) : pnmSource;
  const HVStatus written = encodeOX3File(source, options, files.back());
  if (written != HV_STATUS_SUCCESS) {
    std::remove(files.back().c_str());
    return failStatus(written);
  }
  return 0;
}
