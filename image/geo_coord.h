// HVGeoCoord: the georeferencing of an image, an affine transform from pixel
// positions to world positions and optionally the coordinate system as WKT.
//
// For the pixel at column c and row r of the full-resolution image:
//   X = x origin + x resolution * c + x rotation * r
//   Y = y origin + y rotation * c + y resolution * r
//
// A world file is the same six numbers as text beside the image, one a line,
// in the order x resolution, y rotation, x rotation, y resolution, x origin,
// y origin. World files are written and read with the "C" numeric rules
// (a '.' as decimal point) whatever the locale of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "support/status.h"

namespace Halvern {

class HVFileSpec;
class HVMetadataDatabase;
class HVScene;
class HVStream;

class HVGeoCoord {
 public:
  // Origin (0, 0), resolutions 1.0 and -1.0, no rotation, no WKT.
  HVGeoCoord();
  // The WKT is copied; null means none.
  HVGeoCoord(double xOrigin, double yOrigin, double xResolution, double yResolution,
             double xRotation, double yRotation, const char* wkt);
  HVGeoCoord(const HVGeoCoord& other);
  HVGeoCoord& operator=(const HVGeoCoord& other);
  ~HVGeoCoord();

  double getXOrigin() const { return xOrigin_; }
  double getYOrigin() const { return yOrigin_; }
  double getXResolution() const { return xResolution_; }
  double getYResolution() const { return yResolution_; }
  double getXRotation() const { return xRotation_; }
  double getYRotation() const { return yRotation_; }
  // The WKT text (borrowed, valid until the WKT changes); null when none.
  const char* getWKT() const { return wkt_.get(); }
  void getAll(double& xOrigin, double& yOrigin, double& xResolution, double& yResolution,
              double& xRotation, double& yRotation) const;

  void setXOrigin(double v) { xOrigin_ = v; }
  void setYOrigin(double v) { yOrigin_ = v; }
  void setXResolution(double v) { xResolution_ = v; }
  void setYResolution(double v) { yResolution_ = v; }
  void setXRotation(double v) { xRotation_ = v; }
  void setYRotation(double v) { yRotation_ = v; }
  // Replaces the WKT with a copy of `wkt`; null clears it. An allocation
  // failure throws HVUtilException with HV_STATUS_NO_MEMORY.
  void setWKT(const char* wkt);

  // The world position of (column, row) at a magnification; always succeeds.
  HV_MUST_USE HVStatus pixelToWorld(double column, double row, double magnification, double& worldX,
                        double& worldY) const;

  // The georeferencing of the scene's pixels seen as an image of their own:
  // origin at the scene's rounded upper-left corner, resolutions and
  // rotations scaled by 1 / magnification, the WKT copied.
  HVGeoCoord forScene(const HVScene& scene) const;

  // Replaces the georeferencing records of the database: the origin, both
  // resolutions (the y resolution stored negated), the rotations only when
  // one of them is not zero, the WKT only when there is one.
  HV_MUST_USE HVStatus writeToMetadata(HVMetadataDatabase& database) const;
  // Takes the georeferencing from the database when its origin and both
  // resolutions are there (found), else changes nothing. What is taken is
  // always north-up; an earlier WKT stays when the database holds none.
  HV_MUST_USE HVStatus readFromMetadata(HVMetadataDatabase& database, bool& found);

  // Writes a world file. With deriveName, `spec` names the image and the
  // world file's name is derived from it; without, `spec` is the world
  // file's own name. HV_STATUS_IMAGE_WRITE_ERROR when the file cannot be
  // written in full (a file that this call created is then removed),
  // HV_STATUS_IMAGE_WORLD_FILE_NAME when no world-file name can be made from
  // the image's name.
  HV_MUST_USE HVStatus writeWorldFile(const HVFileSpec& spec, bool deriveName) const;
  // Reads a world file named as for writeWorldFile. A file that does not
  // exist succeeds with found false and changes nothing; otherwise found is
  // set, also when the read then fails.
  HV_MUST_USE HVStatus readWorldFile(const HVFileSpec& spec, bool deriveName, bool& found);
  // Reads the six numbers from the stream's position to its end. Fewer than
  // six, a number that is not finite, a resolution of 0, or more than 64 KiB
  // to read (no world file is that long) give HV_STATUS_IMAGE_READ_ERROR and
  // change nothing. The WKT is not touched.
  HV_MUST_USE HVStatus readWorldFileStream(HVStream& stream);

 private:
  // Writes the six numbers to `file` and closes it; false when any byte is
  // lost.
  bool putWorldFile(FILE* file) const;
  // Writes over the existing world file `target`.
  HV_MUST_USE HVStatus replaceWorldFile(const HVFileSpec& target) const;

  double xOrigin_ = 0.0;
  double yOrigin_ = 0.0;
  double xResolution_ = 1.0;
  double yResolution_ = -1.0;
  double xRotation_ = 0.0;
  double yRotation_ = 0.0;
  std::unique_ptr<char[]> wkt_;
};

// Room that worldFileExtension needs: two characters of up to four UTF-8
// bytes each, the 'w' and the NUL.
constexpr size_t HV_WORLD_FILE_EXTENSION_SIZE = 10;

// The world file's extension for the image `spec`: the first and the last
// character of the image's extension (that of its last path component)
// followed by "w", or "W" when both are upper-case letters A to Z; "xxx" for
// an extension of fewer than two characters. Characters are whole UTF-8
// sequences, so the result is always a legal name. HV_STATUS_IMAGE_INVALID_ARGUMENT
// for a null buffer or one smaller than the result (the buffer is then left
// empty when it has room for the NUL).
HV_MUST_USE HVStatus worldFileExtension(const HVFileSpec& spec, char* buffer, size_t bufferSize);

}  // namespace Halvern
