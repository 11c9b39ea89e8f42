// HVResampleFilter: an input stage shown at a fixed scale factor.
//
// An output pixel at full resolution covers 1 / scale input pixels, so the
// output is scale times the input's size. A read at magnification m is
// served by reading the input at a power-of-two magnification M close to
// m x scale (clamped to the input's range) and resampling its rows by the
// remaining ratio M / (m x scale), input pixels per output pixel.
//
// Read modes, chosen per read by mapToInput:
//   1  same grid: the input's strips pass straight through;
//   2  reduce (ratio above 1), 4 enlarge (ratio below 1): the input is read
//      strip by strip, two strips kept in row buffers A and B;
//   3  strong reduction of a single-magnification input (ratio above 4):
//      only the kernel's rows are read, one output row at a time; also
//      taken for 2 and 4 when two input strips cannot hold the kernel;
//   5  as 2 or 4 when the input's read has a single strip.
//
// Output column i of a read at x takes the input position x x ratio +
// i x ratio; rows advance by ratio the same way. Kernel rows and columns
// beyond the input's part are clamped to its edge.
//
// The filter resamples by nearest neighbour; bilinear and bicubic kernels
// exist and are chosen through setMethod.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "image/image_stage.h"
#include "image/pixel.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "support/status.h"

namespace Halvern {

// Interpolation method codes.
constexpr int32_t HV_INTERPOLATION_NEAREST = 1;
constexpr int32_t HV_INTERPOLATION_BILINEAR = 2;
constexpr int32_t HV_INTERPOLATION_BICUBIC = 3;

// Resample read modes.
constexpr int32_t HV_RESAMPLE_MODE_SAME = 1;
constexpr int32_t HV_RESAMPLE_MODE_REDUCE = 2;
constexpr int32_t HV_RESAMPLE_MODE_STRONG_REDUCE = 3;
constexpr int32_t HV_RESAMPLE_MODE_ENLARGE = 4;
constexpr int32_t HV_RESAMPLE_MODE_SINGLE_STRIP = 5;

// The row kernels of one data type. Each call makes one output row of n
// samples: sample i comes from source position x = startX + i x step of
// rows of `sourceWidth` samples (indexes clamped to 0 .. sourceWidth - 1);
// `rows` holds 1 (nearest), 2 (linear) or 4 (cubic) source row pointers and
// fy is the vertical fraction between them. Integer results are truncated;
// cubic results are clamped to the type's range first.
class HVSampleInterpolator {
 public:
  HVSampleInterpolator(double lowest, double highest) : lowest_(lowest), highest_(highest) {}
  virtual ~HVSampleInterpolator() = default;

  virtual void nearestRow(double fy, uint32_t n, uint8_t* destination, double startX,
                          double step, uint32_t sourceWidth,
                          const uint8_t* const* rows) const = 0;
  virtual void linearRow(double fy, uint32_t n, uint8_t* destination, double startX,
                         double step, uint32_t sourceWidth, const uint8_t* const* rows) const = 0;
  virtual void cubicRow(double fy, uint32_t n, uint8_t* destination, double startX, double step,
                        uint32_t sourceWidth, const uint8_t* const* rows) const = 0;

  double getLowest() const { return lowest_; }
  double getHighest() const { return highest_; }

 private:
  double lowest_;
  double highest_;
};

// The interpolator of a data type (1 to 8); null for any other type.
std::unique_ptr<HVSampleInterpolator> newSampleInterpolator(HVDataType type);

// Where the source rows of a resampling call lie: row buffer A and, for a
// split call, row buffer B holding the rows that follow A's. Row r of the
// source is row r of A while r < aRows, else row r - aRows of B.
struct HVResampleSource {
  const HVPixelBuffer* a = nullptr;  // borrowed
  uint32_t aRows = 0;
  const HVPixelBuffer* b = nullptr;  // borrowed; null when there is none
  uint32_t bRows = 0;
  uint32_t width = 0;  // source samples per row
};

// An interpolation method: the kernel's extent around a source position
// (rows and columns from trunc(position) + before to trunc(position) +
// after) and the row kernels of the data type.
class HVInterpolationMethod {
 public:
  HVInterpolationMethod(int32_t extentBefore, int32_t extentAfter,
                        std::unique_ptr<HVSampleInterpolator> interpolator)
      : extentBefore_(extentBefore),
        extentAfter_(extentAfter),
        interpolator_(std::move(interpolator)) {}
  virtual ~HVInterpolationMethod() = default;

  // Makes `rowCount` rows of the destination's window, from row `destRow`
  // on and `columns` samples wide. Output row k comes from source row
  // position y + k x stepY (relative to the first source row), output column
  // i from startX + i x stepX. resampleRows takes rows from A alone,
  // resampleRowsSplit from A and then B; rows beyond the source are clamped
  // to its last row, rows before it to its first.
  virtual void resampleRowsSplit(const HVResampleSource& source, HVPixelBuffer& destination,
                                 uint32_t destRow, uint32_t rowCount, uint32_t columns,
                                 double startX, double stepX, double y, double stepY) const = 0;
  virtual void resampleRows(const HVResampleSource& source, HVPixelBuffer& destination,
                            uint32_t destRow, uint32_t rowCount, uint32_t columns, double startX,
                            double stepX, double y, double stepY) const = 0;

  int32_t getExtentBefore() const { return extentBefore_; }
  int32_t getExtentAfter() const { return extentAfter_; }
  const HVSampleInterpolator& getInterpolator() const { return *interpolator_; }

 protected:
  // The shared row loop: `kernelRows` source rows from trunc(y) +
  // extent before, handed to `kernel` of the interpolator.
  using RowKernel = void (HVSampleInterpolator::*)(double, uint32_t, uint8_t*, double, double,
                                                   uint32_t, const uint8_t* const*) const;
  void resampleWith(RowKernel kernel, uint32_t kernelRows, bool useB,
                    const HVResampleSource& source, HVPixelBuffer& destination, uint32_t destRow,
                    uint32_t rowCount, uint32_t columns, double startX, double stepX, double y,
                    double stepY) const;

 private:
  int32_t extentBefore_;
  int32_t extentAfter_;
  std::unique_ptr<HVSampleInterpolator> interpolator_;
};

// The method of the code (HV_INTERPOLATION_*) for the data type; null for
// an unknown code or a data type outside 1 to 8.
std::unique_ptr<HVInterpolationMethod> newInterpolationMethod(HVDataType type, int32_t code);

class HVResampleFilter : public HVImageFilter {
 public:
  // The input is owned when ownsInput is set, else borrowed. The asked
  // magnification range widens the filter's own.
  HVResampleFilter(HVImageStage* input, double scale, double minMagnification,
                   double maxMagnification, bool ownsInput);
  ~HVResampleFilter() override;

  // HVImageFilter::initialize and the input's properties; then the size at
  // the scale, the georeferencing with resolutions and rotations divided by
  // the scale, the magnification range min(input minimum x scale, asked
  // minimum) to max(input maximum x scale, asked maximum), and the nearest
  // method. HV_STATUS_FILTER_INVALID_ARGUMENT for a scale that is not a
  // positive finite number, an asked range that is not one, or a data type
  // without a method.
  HV_MUST_USE HVStatus initialize() override;
  // Replaces the method by the one of the code for the filter's data type;
  // HV_STATUS_FILTER_INVALID_ARGUMENT (and the old method kept) when there is
  // none.
  HV_MUST_USE HVStatus setMethod(int32_t code);

  HV_MUST_USE HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const override;
  HV_MUST_USE HVStatus scaleCoordToMag(double value, double magnification, double& out) const override;
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double magnification, double& out) const override;
  // 0 when the scene maps to nothing, else the input's estimate of the
  // mapped scene.
  uint64_t getSceneKilobytes(const HVScene& scene) override;
  // False when the scene maps to nothing, else the input's clipScene of the
  // mapped scene (in the input's coordinates).
  bool clipScene(const HVScene& scene, HVScene& out) override;

  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  // The part of the input that a scene of the filter shows, the read mode
  // and the ratio (input pixels per output pixel); false when nothing of
  // the input remains.
  bool mapToInput(const HVScene& scene, int32_t& mode, double& ratio, HVScene& out) const;

  double getScale() const { return scale_; }
  int32_t getMode() const { return mode_; }
  double getRatio() const { return ratio_; }

 private:
  // One buffer of input rows: `rows` rows starting at input row `top`.
  struct RowBuffer {
    std::unique_ptr<HVPixelBuffer> buffer;
    HVScene scene;
    int64_t top = 0;
    uint32_t rows = 0;
  };

  // The scene widened by the kernel to whole pixels, unclipped.
  void kernelSourceRect(const HVScene& scene, double& left, double& top, double& right,
                        double& bottom) const;
  // The same clipped to the input image; false when nothing remains.
  bool inputSceneFor(const HVScene& scene, HVScene& out) const;
  HV_MUST_USE HVStatus makeRowBuffer(RowBuffer& rows, uint32_t width, uint32_t height);
  HV_MUST_USE HVStatus readInputStrip(RowBuffer& rows);
  HV_MUST_USE HVStatus decodeStripRuns(HVPixelBuffer& buffer, uint32_t columns, uint32_t rowCount);
  HV_MUST_USE HVStatus decodeStripStrong(HVPixelBuffer& buffer, uint32_t columns, uint32_t rowCount);
  void freeRowBuffers();

  double minMag_;
  double maxMag_;
  double scale_;
  int32_t mode_ = 0;
  double ratio_ = 1.0;
  double readMag_ = 1.0;  // M, the input magnification of the current read
  HVScene inputScene_;
  double sourceRow_ = 0.0;  // in input rows at M, absolute
  double sourceX_ = 0.0;    // input column of the read's first output column
  int32_t inputStripCounter_ = 0;
  int32_t outputStripCounter_ = 0;
  uint32_t inputStripCount_ = 0;
  bool inputReading_ = false;
  RowBuffer rowsA_;
  RowBuffer rowsB_;
  std::unique_ptr<HVInterpolationMethod> method_;
};

}  // namespace Halvern
