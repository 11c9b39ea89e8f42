#include "image/geo_coord.h"

#include <clocale>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/scene.h"
#include "support/exception.h"
#include "support/file_spec.h"
#include "support/stream.h"

namespace Halvern {

namespace {

// The world file's format, and the read that undoes it.
constexpr const char* kWorldFileWriteFormat =
    "%.15f\n%.15f\n%.15f\n%.15f\n%.15f\n%.15f\n";
constexpr const char* kWorldFileReadFormat = "%lf %lf %lf %lf %lf %lf";
// A write that produced fewer characters than this has failed.
constexpr int kWorldFileMinChars = 12;
// A world file is six numbers, one a line: what holds more than this is no
// world file, and is not read at all.
constexpr uint64_t kWorldFileMaxBytes = 64 * 1024;

std::unique_ptr<char[]> copyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[n]);
  if (!copy) throw HVUtilException(HV_STATUS_NO_MEMORY);
  std::memcpy(copy.get(), text, n);
  return copy;
}

// The "C" locale, made once for the whole process; (locale_t)0 when it
// cannot be had.
locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Puts the calling thread under the "C" rules for as long as it lives, so
// that numbers are formatted and scanned with a '.' whatever the process
// locale; the thread's own locale comes back afterwards. Other threads are
// not affected.
class CNumericScope {
 public:
  CNumericScope() {
    const locale_t c = cLocale();
    if (c != static_cast<locale_t>(0)) previous_ = uselocale(c);
  }
  ~CNumericScope() {
    if (active()) uselocale(previous_);
  }
  CNumericScope(const CNumericScope&) = delete;
  CNumericScope& operator=(const CNumericScope&) = delete;

  bool active() const { return previous_ != static_cast<locale_t>(0); }

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Bytes of the UTF-8 sequence that starts with `lead`, at most `left`.
size_t utf8SequenceLength(unsigned char lead, size_t left) {
  size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  return n < left ? n : left;
}

// The spec of the world file that belongs to the image `image`.
HV_MUST_USE HVStatus deriveWorldFileSpec(const HVFileSpec& image, HVFileSpec& worldFile) {
  char extension[HV_WORLD_FILE_EXTENSION_SIZE];
  HV_RETURN_IF_ERROR(worldFileExtension(image, extension, sizeof extension));
  worldFile = image;
  if (worldFile.isEmpty() || worldFile.replaceExtension(extension) != HV_STATUS_SUCCESS) {
    return HV_STATUS_IMAGE_WORLD_FILE_NAME;
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace

HVGeoCoord::HVGeoCoord() = default;

HVGeoCoord::HVGeoCoord(double xOrigin, double yOrigin, double xResolution, double yResolution,
                       double xRotation, double yRotation, const char* wkt)
    : xOrigin_(xOrigin),
      yOrigin_(yOrigin),
      xResolution_(xResolution),
      yResolution_(yResolution),
      xRotation_(xRotation),
      yRotation_(yRotation),
      wkt_(copyText(wkt)) {}

HVGeoCoord::HVGeoCoord(const HVGeoCoord& other)
    : xOrigin_(other.xOrigin_),
      yOrigin_(other.yOrigin_),
      xResolution_(other.xResolution_),
      yResolution_(other.yResolution_),
      xRotation_(other.xRotation_),
      yRotation_(other.yRotation_),
      wkt_(copyText(other.wkt_.get())) {}

HVGeoCoord& HVGeoCoord::operator=(const HVGeoCoord& other) {
  if (this == &other) return *this;
  std::unique_ptr<char[]> wkt = copyText(other.wkt_.get());
  xOrigin_ = other.xOrigin_;
  yOrigin_ = other.yOrigin_;
  xResolution_ = other.xResolution_;
  yResolution_ = other.yResolution_;
  xRotation_ = other.xRotation_;
  yRotation_ = other.yRotation_;
  wkt_ = std::move(wkt);
  return *this;
}

HVGeoCoord::~HVGeoCoord() = default;

void HVGeoCoord::getAll(double& xOrigin, double& yOrigin, double& xResolution,
                        double& yResolution, double& xRotation, double& yRotation) const {
  xOrigin = xOrigin_;
  yOrigin = yOrigin_;
  xResolution = xResolution_;
  yResolution = yResolution_;
  xRotation = xRotation_;
  yRotation = yRotation_;
}

void HVGeoCoord::setWKT(const char* wkt) {
  // Copy first: the text may be this object's own.
  std::unique_ptr<char[]> copy = copyText(wkt);
  wkt_ = std::move(copy);
}

HVStatus HVGeoCoord::pixelToWorld(double column, double row, double magnification,
                                  double& worldX, double& worldY) const {
  worldX = xOrigin_ + (xResolution_ * column + xRotation_ * row) / magnification;
  worldY = yOrigin_ + (yRotation_ * column + yResolution_ * row) / magnification;
  return HV_STATUS_SUCCESS;
}

HVGeoCoord HVGeoCoord::forScene(const HVScene& scene) const {
  const double m = scene.getMagnification();
  HVGeoCoord geo(*this);
  // pixelToWorld cannot fail.
  (void)pixelToWorld(scene.getRoundedX(), scene.getRoundedY(), m, geo.xOrigin_, geo.yOrigin_);
  const double scale = 1.0 / m;
  geo.xResolution_ = xResolution_ * scale;
  geo.yResolution_ = yResolution_ * scale;
  geo.xRotation_ = xRotation_ * scale;
  geo.yRotation_ = yRotation_ * scale;
  return geo;
}

HVStatus HVGeoCoord::writeToMetadata(HVMetadataDatabase& database) const {
  HVMetadataAccessor access(&database);
  HV_RETURN_IF_ERROR(access.setXYOrigin(xOrigin_, yOrigin_));
  HV_RETURN_IF_ERROR(access.setXResolution(xResolution_));
  HV_RETURN_IF_ERROR(access.setYResolution(-yResolution_));
  if (xRotation_ != 0.0 || yRotation_ != 0.0) {
    HV_RETURN_IF_ERROR(access.setXRotation(xRotation_));
    HV_RETURN_IF_ERROR(access.setYRotation(yRotation_));
  }
  if (wkt_ != nullptr) HV_RETURN_IF_ERROR(access.setString(HV_TAG_IMAGE_WKT, wkt_.get()));
  return HV_STATUS_SUCCESS;
}

HVStatus HVGeoCoord::readFromMetadata(HVMetadataDatabase& database, bool& found) {
  found = false;
  if (!database.contains(HV_TAG_IMAGE_XY_ORIGIN) || !database.contains(HV_TAG_IMAGE_X_RESOLUTION) ||
      !database.contains(HV_TAG_IMAGE_Y_RESOLUTION)) {
    return HV_STATUS_SUCCESS;
  }
  found = true;
  HVMetadataAccessor access(&database);
  double xOrigin = 0.0;
  double yOrigin = 0.0;
  double xResolution = 0.0;
  double storedYResolution = 0.0;
  HV_RETURN_IF_ERROR(access.getXYOrigin(xOrigin, yOrigin));
  HV_RETURN_IF_ERROR(access.getXResolution(xResolution));
  HV_RETURN_IF_ERROR(access.getYResolution(storedYResolution));
  if (xResolution == 0.0) xResolution = 1.0;
  // What metadata gives is always north-up.
  double yResolution = -std::fabs(storedYResolution);
  if (yResolution == 0.0) yResolution = -1.0;

  double xRotation = 0.0;
  double yRotation = 0.0;
  if (database.contains(HV_TAG_IMAGE_X_ROTATION) && database.contains(HV_TAG_IMAGE_Y_ROTATION)) {
    HV_RETURN_IF_ERROR(access.getXRotation(xRotation));
    HV_RETURN_IF_ERROR(access.getYRotation(yRotation));
  }

  std::unique_ptr<char[]> wkt;
  if (database.contains(HV_TAG_IMAGE_WKT)) {
    const char* text = nullptr;
    HV_RETURN_IF_ERROR(access.getString(HV_TAG_IMAGE_WKT, text));
    wkt = copyText(text);
  }

  xOrigin_ = xOrigin;
  yOrigin_ = yOrigin;
  xResolution_ = xResolution;
  yResolution_ = yResolution;
  xRotation_ = xRotation;
  yRotation_ = yRotation;
  if (wkt != nullptr) wkt_ = std::move(wkt);
  return HV_STATUS_SUCCESS;
}

HVStatus HVGeoCoord::writeWorldFile(const HVFileSpec& spec, bool deriveName) const {
  HVFileSpec target(spec);
  if (deriveName) HV_RETURN_IF_ERROR(deriveWorldFileSpec(spec, target));

  CNumericScope cRules;
  if (!cRules.active()) return HV_STATUS_IMAGE_WRITE_ERROR;
  // "wx" makes the file only when there is none, so that a failed write
  // removes a file this call made and nothing else.
  FILE* file = target.openFile("wx");
  if (file != nullptr) {
    if (putWorldFile(file)) return HV_STATUS_SUCCESS;
    (void)target.remove();  // the write's own status is the one returned
    return HV_STATUS_IMAGE_WRITE_ERROR;
  }
  if (errno != EEXIST) return HV_STATUS_IMAGE_WRITE_ERROR;
  return replaceWorldFile(target);
}

bool HVGeoCoord::putWorldFile(FILE* file) const {
  const int written = std::fprintf(file, kWorldFileWriteFormat, xResolution_, yRotation_,
                                   xRotation_, yResolution_, xOrigin_, yOrigin_);
  const bool failed = std::ferror(file) != 0;
  // The close flushes: a full disk shows here.
  const bool closeFailed = std::fclose(file) != 0;
  return written >= kWorldFileMinChars && !failed && !closeFailed;
}

HVStatus HVGeoCoord::replaceWorldFile(const HVFileSpec& target) const {
  // A regular file of one name (reached through links or not) is replaced
  // by a complete new one renamed over it, so that a failed write leaves it
  // as it was; anything else (a device, a file of several names, a file in
  // a directory that takes no new one) is written in place.
  const auto inPlace = [&]() {
    FILE* file = target.openFile("w");
    if (file == nullptr || !putWorldFile(file)) return HV_STATUS_IMAGE_WRITE_ERROR;
    return HV_STATUS_SUCCESS;
  };
  char resolved[PATH_MAX];
  struct stat st;
  if (realpath(target.path(), resolved) == nullptr || stat(resolved, &st) != 0 ||
      !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return inPlace();
  }
  // What could not be opened for writing is not replaced either.
  if (access(resolved, W_OK) != 0) return HV_STATUS_IMAGE_WRITE_ERROR;
  std::string scratch = std::string(resolved) + ".XXXXXX";
  const int fd = mkstemp(scratch.data());
  if (fd < 0) return inPlace();
  FILE* file = fchmod(fd, st.st_mode & 07777) == 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) (void)close(fd);
  if (file == nullptr || !putWorldFile(file) || rename(scratch.c_str(), resolved) != 0) {
    (void)unlink(scratch.c_str());  // the write's own status is the one returned
    return HV_STATUS_IMAGE_WRITE_ERROR;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVGeoCoord::readWorldFile(const HVFileSpec& spec, bool deriveName, bool& found) {
  found = false;
  HVFileSpec source(spec);
  if (deriveName) HV_RETURN_IF_ERROR(deriveWorldFileSpec(spec, source));
  if (source.isEmpty() || !source.exists()) return HV_STATUS_SUCCESS;

  found = true;
  std::unique_ptr<HVStream> stream = openFile64StreamRead(source);
  if (stream == nullptr) return HV_STATUS_IMAGE_READ_ERROR;
  const HVStatus status = readWorldFileStream(*stream);
  (void)closeAndDeleteStream(stream);  // read only
  return status;
}

HVStatus HVGeoCoord::readWorldFileStream(HVStream& stream) {
  const int64_t size = streamSize(&stream);
  if (size < 0) return HV_STATUS_IMAGE_READ_ERROR;
  const int64_t position = stream.tell();
  const uint64_t left =
      position >= 0 && position <= size ? static_cast<uint64_t>(size - position)
                                        : static_cast<uint64_t>(size);
  if (left > kWorldFileMaxBytes) return HV_STATUS_IMAGE_READ_ERROR;

  std::vector<char> text(static_cast<size_t>(left) + 1, '\0');
  const auto want = static_cast<uint32_t>(left);
  if (want != 0 && stream.read(text.data(), want) != want) {
    const HVStatus error = stream.getLastError();
    return error != HV_STATUS_SUCCESS ? error : HV_STATUS_IMAGE_READ_ERROR;
  }

  double values[6] = {};
  int scanned = 0;
  {
    CNumericScope cRules;
    if (!cRules.active()) return HV_STATUS_IMAGE_READ_ERROR;
    scanned = std::sscanf(text.data(), kWorldFileReadFormat, &values[0], &values[1],
                          &values[2], &values[3], &values[4], &values[5]);
  }
  if (scanned < 6) return HV_STATUS_IMAGE_READ_ERROR;
  // Numbers that place no pixel anywhere (NaN, infinities, a resolution of
  // 0, all of which the scan takes) are no georeferencing.
  for (const double v : values) {
    if (!std::isfinite(v)) return HV_STATUS_IMAGE_READ_ERROR;
  }
  if (values[0] == 0.0 || values[3] == 0.0) return HV_STATUS_IMAGE_READ_ERROR;

  xResolution_ = values[0];
  yRotation_ = values[1];
  xRotation_ = values[2];
  yResolution_ = values[3];
  xOrigin_ = values[4];
  yOrigin_ = values[5];
  return HV_STATUS_SUCCESS;
}

HVStatus worldFileExtension(const HVFileSpec& spec, char* buffer, size_t bufferSize) {
  if (buffer == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  if (bufferSize > 0) buffer[0] = '\0';

  const char* extension = spec.extension();
  const size_t length = std::strlen(extension);
  const auto* bytes = reinterpret_cast<const unsigned char*>(extension);

  size_t firstEnd = 0;
  size_t lastBegin = 0;
  if (length > 0) {
    firstEnd = utf8SequenceLength(bytes[0], length);
    lastBegin = length - 1;
    while (lastBegin > 0 && (bytes[lastBegin] & 0xC0) == 0x80) --lastBegin;
  }
  // Fewer than two characters: the last one is the first one.
  if (length == 0 || lastBegin < firstEnd) {
    if (bufferSize < 4) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
    std::memcpy(buffer, "xxx", 4);
    return HV_STATUS_SUCCESS;
  }

  const size_t lastLength = length - lastBegin;
  const size_t needed = firstEnd + lastLength + 2;
  if (bufferSize < needed) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  const bool upper = firstEnd == 1 && lastLength == 1 && bytes[0] >= 'A' && bytes[0] <= 'Z' &&
                     bytes[lastBegin] >= 'A' && bytes[lastBegin] <= 'Z';
  std::memcpy(buffer, extension, firstEnd);
  std::memcpy(buffer + firstEnd, extension + lastBegin, lastLength);
  buffer[firstEnd + lastLength] = upper ? 'W' : 'w';
  buffer[firstEnd + lastLength + 1] = '\0';
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
