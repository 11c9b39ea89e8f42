/*
 * Resamples an input stage to another magnification, writing output strips by nearest, linear or
 * cubic interpolation. decodeBegin maps the requested scene onto the input, picks a mode and, in
 * the buffered modes, fills row buffers A and B with neighbouring input strips. decodeStrip then
 * advances that pair down the input, while resampleWith gathers the kernel's rows across both
 * buffers and passes them to a row kernel typed for the samples. Strong reductions and very low
 * input strips read the rows of each output row separately instead. Strips must follow decodeBegin
 * from top to bottom, and decodeEnd releases the buffers and closes the input.
 */
#include "image/resample_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "image/geo_coord.h"
#include "image/image_scene.h"
#include "support/exception.h"

namespace Halvern {

namespace {

// trunc(x) as an index clamped to 0 .. width - 1 (width at least 1);
// negative and NaN positions give 0.
inline uint32_t clampIndex(double x, uint32_t width) {
  // The comparison is negated so that NaN, for which every ordering test is false, also ends here.
  if (!(x > 0.0)) return 0;
  // Both bounds are tested in double before the cast, because converting a double outside the
  // range of uint32_t is undefined behaviour.
  const double last = static_cast<double>(width - 1);
  if (x >= last) return width - 1;
  return static_cast<uint32_t>(x);
}

// The fraction of x beyond trunc(x); 0 for negative and NaN positions.
inline double fractionOf(double x) {
  if (!(x > 0.0)) return 0.0;
  return x - std::trunc(x);
}

// Assigning one of these copies Width bytes without interpreting them, so types of equal width
// share one nearest loop and a float sample keeps its exact bits.
template <size_t Width>
struct SampleBytes {
  uint8_t bytes[Width];
};

// Nearest rows depend only on the sample width.
template <size_t Width>
void nearestRowBySize(uint32_t n, uint8_t* destination, double startX, double step,
                      uint32_t sourceWidth, const uint8_t* source) {
  using S = SampleBytes<Width>;
  S* out = reinterpret_cast<S*>(destination);
  const S* in = reinterpret_cast<const S*>(source);
  for (uint32_t i = 0; i < n; ++i) {
    // Each position is computed from startX rather than by adding step repeatedly, so rounding
    // errors do not build up along a wide row. The other row kernels do the same.
    out[i] = in[clampIndex(startX + static_cast<double>(i) * step, sourceWidth)];
  }
}

// c(t) of cubic convolution with a = -1 through p1 (t = 0) and p2 (t = 1).
template <typename Acc>
inline Acc cubicAt(Acc p0, Acc p1, Acc p2, Acc p3, Acc t) {
  // With t = 0 this gives p1, and with t = 1 the terms cancel to p2, so neighbouring spans join.
  // The curve can overshoot its inputs: 0, 255, 255, 0 at t = 0.5 gives 255 + 0.5 * (255 - 127.5)
  // = 318.75, which is why toSample has to clamp.
  return p1 + t * ((p2 - p0) + t * ((2 * p0 - 2 * p1 + p2 - p3) + t * (p1 - p0 - p2 + p3)));
}

// The row kernels of sample type T, computed in Acc.
template <typename T, typename Acc>
class HVTypedInterpolator : public HVSampleInterpolator {
 public:
  HVTypedInterpolator()
      : HVSampleInterpolator(static_cast<double>(std::numeric_limits<T>::lowest()),
                             static_cast<double>(std::numeric_limits<T>::max())) {}

  // The unnamed first argument is the vertical fraction, which nearest has no use for. It stays in
  // the signature so that all three kernels fit the one RowKernel pointer type that resampleWith
  // calls through.
  void nearestRow(double, uint32_t n, uint8_t* destination, double startX, double step,
                  uint32_t sourceWidth, const uint8_t* const* rows) const override {
    nearestRowBySize<sizeof(T)>(n, destination, startX, step, sourceWidth, rows[0]);
  }

  void linearRow(double fy, uint32_t n, uint8_t* destination, double startX, double step,
                 uint32_t sourceWidth, const uint8_t* const* rows) const override {
    const T* r0 = reinterpret_cast<const T*>(rows[0]);
    const T* r1 = reinterpret_cast<const T*>(rows[1]);
    T* out = reinterpret_cast<T*>(destination);
    const Acc wy = static_cast<Acc>(fy);
    for (uint32_t i = 0; i < n; ++i) {
      const double x = startX + static_cast<double>(i) * step;
      const uint32_t i0 = clampIndex(x, sourceWidth);
      // At the right edge both indices become the last column, so the fraction no longer matters
      // and the edge sample is repeated. With a width of 10 and x = 9.6, i0 and i1 are both 9.
      const uint32_t i1 = std::min(i0 + 1, sourceWidth - 1);
      const Acc fx = static_cast<Acc>(fractionOf(x));
      const Acc top = static_cast<Acc>(r0[i0]) * (1 - fx) + static_cast<Acc>(r0[i1]) * fx;
      const Acc bottom = static_cast<Acc>(r1[i0]) * (1 - fx) + static_cast<Acc>(r1[i1]) * fx;
      // The two rows are blended horizontally first and then vertically, and the conversion to T
      // happens once at the end, so truncation is not applied twice.
      out[i] = toSample(top * (1 - wy) + bottom * wy);
    }
  }

  void cubicRow(double fy, uint32_t n, uint8_t* destination, double startX, double step,
                uint32_t sourceWidth, const uint8_t* const* rows) const override {
    const T* r[4];
    for (int k = 0; k < 4; ++k) r[k] = reinterpret_cast<const T*>(rows[k]);
    T* out = reinterpret_cast<T*>(destination);
    const Acc ty = static_cast<Acc>(fy);
    for (uint32_t i = 0; i < n; ++i) {
      const double x = startX + static_cast<double>(i) * step;
      const uint32_t c = clampIndex(x, sourceWidth);
      // c is unsigned, so the left neighbour of column 0 must be chosen by a test; c - 1 would
      // wrap to a huge index. Column 0 then serves as its own left neighbour.
      const uint32_t cm = c > 0 ? c - 1 : 0;
      const uint32_t c1 = std::min(c + 1, sourceWidth - 1);
      const uint32_t c2 = std::min(c + 2, sourceWidth - 1);
      const Acc tx = static_cast<Acc>(fractionOf(x));
      // The four rows are each reduced to one value at tx, and these values are then interpolated
      // down the column at ty. They remain unclamped in Acc, so an overshoot in one row can still
      // be balanced by the others.
      Acc v[4];
      for (int k = 0; k < 4; ++k) {
        v[k] = cubicAt<Acc>(static_cast<Acc>(r[k][cm]), static_cast<Acc>(r[k][c]),
                            static_cast<Acc>(r[k][c1]), static_cast<Acc>(r[k][c2]), tx);
      }
      out[i] = toSample(cubicAt<Acc>(v[0], v[1], v[2], v[3], ty));
    }
  }

 private:
  // Clamped to the type's range; integer types are truncated toward zero,
  // floating types keep their value.
  static T toSample(Acc v) {
    constexpr Acc lo = static_cast<Acc>(std::numeric_limits<T>::lowest());
    constexpr Acc hi = static_cast<Acc>(std::numeric_limits<T>::max());
    if constexpr (std::numeric_limits<T>::is_integer) {
      // Range checks come before the cast because converting an out-of-range floating value to an
      // integer is undefined. For uint8_t, 318.75 gives 255, -3.2 gives 0 and 200.9 gives 200.
      if (!(v > lo)) return std::numeric_limits<T>::lowest();  // NaN too
      if (v >= hi) return std::numeric_limits<T>::max();
      return static_cast<T>(v);
    } else {
      // A NaN fails both comparisons and is passed on as NaN, while infinities become the type's
      // finite limits.
      if (v < lo) return std::numeric_limits<T>::lowest();
      if (v > hi) return std::numeric_limits<T>::max();
      return static_cast<T>(v);
    }
  }
};

// The two constructor numbers are the first and last kernel row relative to the row at the
// truncated position. The row count given to resampleWith has to equal last - first + 1, which is
// 1 here, 2 for bilinear and 4 for bicubic.
class HVNearestMethod : public HVInterpolationMethod {
 public:
  explicit HVNearestMethod(std::unique_ptr<HVSampleInterpolator> interpolator)
      : HVInterpolationMethod(0, 0, std::move(interpolator)) {}
  // The split form lets kernel rows continue from buffer A into buffer B; resampleRows uses A
  // alone and repeats its last row where the kernel runs past it.
  void resampleRowsSplit(const HVResampleSource& source, HVPixelBuffer& destination,
                         uint32_t destRow, uint32_t rowCount, uint32_t columns, double startX,
                         double stepX, double y, double stepY) const override {
    resampleWith(&HVSampleInterpolator::nearestRow, 1, true, source, destination, destRow,
                 rowCount, columns, startX, stepX, y, stepY);
  }
  void resampleRows(const HVResampleSource& source, HVPixelBuffer& destination,
                    uint32_t destRow, uint32_t rowCount, uint32_t columns, double startX,
                    double stepX, double y, double stepY) const override {
    resampleWith(&HVSampleInterpolator::nearestRow, 1, false, source, destination, destRow,
                 rowCount, columns, startX, stepX, y, stepY);
  }
};

class HVBilinearMethod : public HVInterpolationMethod {
 public:
  explicit HVBilinearMethod(std::unique_ptr<HVSampleInterpolator> interpolator)
      : HVInterpolationMethod(0, 1, std::move(interpolator)) {}
  void resampleRowsSplit(const HVResampleSource& source, HVPixelBuffer& destination,
                         uint32_t destRow, uint32_t rowCount, uint32_t columns, double startX,
                         double stepX, double y, double stepY) const override {
    resampleWith(&HVSampleInterpolator::linearRow, 2, true, source, destination, destRow,
                 rowCount, columns, startX, stepX, y, stepY);
  }
  void resampleRows(const HVResampleSource& source, HVPixelBuffer& destination,
                    uint32_t destRow, uint32_t rowCount, uint32_t columns, double startX,
                    double stepX, double y, double stepY) const override {
    resampleWith(&HVSampleInterpolator::linearRow, 2, false, source, destination, destRow,
                 rowCount, columns, startX, stepX, y, stepY);
  }
};

// The kernel reaches from one row above the truncated position to two below. These extents also
// decide how far decodeBegin widens the input scene and how low an input strip may be.
class HVBicubicMethod : public HVInterpolationMethod {
 public:
  explicit HVBicubicMethod(std::unique_ptr<HVSampleInterpolator> interpolator)
      : HVInterpolationMethod(-1, 2, std::move(interpolator)) {}
  void resampleRowsSplit(const HVResampleSource& source, HVPixelBuffer& destination,
                         uint32_t destRow, uint32_t rowCount, uint32_t columns, double startX,
                         double stepX, double y, double stepY) const override {
    resampleWith(&HVSampleInterpolator::cubicRow, 4, true, source, destination, destRow,
                 rowCount, columns, startX, stepX, y, stepY);
  }
  void resampleRows(const HVResampleSource& source, HVPixelBuffer& destination,
                    uint32_t destRow, uint32_t rowCount, uint32_t columns, double startX,
                    double stepX, double y, double stepY) const override {
    resampleWith(&HVSampleInterpolator::cubicRow, 4, false, source, destination, destRow,
                 rowCount, columns, startX, stepX, y, stepY);
  }
};

// NaN fails the first comparison, so zero, negative, infinite and NaN values are all rejected.
bool positiveFinite(double v) { return v > 0.0 && std::isfinite(v); }

}  // namespace

std::unique_ptr<HVSampleInterpolator> newSampleInterpolator(HVDataType type) {
  switch (type) {
    case HV_DATATYPE_UINT8: return std::make_unique<HVTypedInterpolator<uint8_t, float>>();
    case HV_DATATYPE_SINT8: return std::make_unique<HVTypedInterpolator<int8_t, float>>();
    case HV_DATATYPE_UINT16: return std::make_unique<HVTypedInterpolator<uint16_t, float>>();
    case HV_DATATYPE_SINT16: return std::make_unique<HVTypedInterpolator<int16_t, float>>();
    // The 32-bit integers are computed in double because float has a 24-bit significand and cannot
    // hold all their values exactly; the 8-bit and 16-bit types fit in float.
    case HV_DATATYPE_UINT32: return std::make_unique<HVTypedInterpolator<uint32_t, double>>();
    case HV_DATATYPE_SINT32: return std::make_unique<HVTypedInterpolator<int32_t, double>>();
    case HV_DATATYPE_FLOAT32: return std::make_unique<HVTypedInterpolator<float, float>>();
    case HV_DATATYPE_FLOAT64: return std::make_unique<HVTypedInterpolator<double, double>>();
    default: return nullptr;
  }
}

std::unique_ptr<HVInterpolationMethod> newInterpolationMethod(HVDataType type, int32_t code) {
  // The code is checked first, so that the default branch of the switch below can only mean
  // bicubic.
  if (code != HV_INTERPOLATION_NEAREST && code != HV_INTERPOLATION_BILINEAR &&
      code != HV_INTERPOLATION_BICUBIC) {
    return nullptr;
  }
  std::unique_ptr<HVSampleInterpolator> interpolator = newSampleInterpolator(type);
  if (interpolator == nullptr) return nullptr;
  switch (code) {
    case HV_INTERPOLATION_NEAREST:
      return std::make_unique<HVNearestMethod>(std::move(interpolator));
    case HV_INTERPOLATION_BILINEAR:
      return std::make_unique<HVBilinearMethod>(std::move(interpolator));
    default:
      return std::make_unique<HVBicubicMethod>(std::move(interpolator));
  }
}

void HVInterpolationMethod::resampleWith(RowKernel kernel, uint32_t kernelRows, bool useB,
                                         const HVResampleSource& source,
                                         HVPixelBuffer& destination, uint32_t destRow,
                                         uint32_t rowCount, uint32_t columns, double startX,
                                         double stepX, double y, double stepY) const {
  // With bRows at 0, nothing below touches source.b, so it may be null.
  const uint32_t bRows = (useB && source.b != nullptr) ? source.bRows : 0;
  const int64_t totalRows = static_cast<int64_t>(source.aRows) + bRows;
  // An empty source or output leaves the destination as it was. The limit of 4 matches the size of
  // the rows array.
  if (totalRows <= 0 || source.width == 0 || columns == 0 || kernelRows > 4) return;
  const double lastRow = static_cast<double>(totalRows - 1);
  const uint32_t bands = destination.getNumBands();
  const uint8_t* rows[4] = {};
  for (uint32_t band = 0; band < bands; ++band) {
    const size_t size = destination.getSampleSize(band);
    // The row stride comes from the allocation's total width, while the plane pointer starts at
    // the window, so views into larger buffers work. The sample size is the destination's and is
    // used for the sources too, so all the layouts must agree in sample sizes.
    const size_t aStride = static_cast<size_t>(source.a->getTotalWidth()) * size;
    const size_t bStride = bRows > 0 ? static_cast<size_t>(source.b->getTotalWidth()) * size : 0;
    const uint8_t* aPlane = source.a->getWindowPlane(band);
    const uint8_t* bPlane = bRows > 0 ? source.b->getWindowPlane(band) : nullptr;
    const size_t destStride = static_cast<size_t>(destination.getTotalWidth()) * size;
    uint8_t* destPlane = destination.getWindowPlane(band);
    for (uint32_t k = 0; k < rowCount; ++k) {
      const double position = y + static_cast<double>(k) * stepY;
      // trunc(position) clamped to the source before it becomes an integer.
      double base = position > 0.0 ? std::trunc(position) : 0.0;
      // Clamping in double keeps the conversion to int64_t in range for very large positions.
      if (base > lastRow) base = lastRow;
      const int64_t first = static_cast<int64_t>(base) + extentBefore_;
      for (uint32_t j = 0; j < kernelRows; ++j) {
        // A and B count as one run of rows numbered from A's first, and rows outside it repeat the
        // nearest edge row. With 8 rows in each and a bicubic kernel at position 6.5, first is 5
        // and the rows are 5, 6, 7 and 8, the last being row 0 of B.
        const int64_t r = std::clamp<int64_t>(first + j, 0, totalRows - 1);
        rows[j] = r < source.aRows ? aPlane + static_cast<size_t>(r) * aStride
                                   : bPlane + static_cast<size_t>(r - source.aRows) * bStride;
      }
      uint8_t* out = destPlane + static_cast<size_t>(destRow + k) * destStride;
      (interpolator_.get()->*kernel)(fractionOf(position), columns, out, startX, stepX,
                                     source.width, rows);
    }
  }
}

// ---------------------------------------------------------------------------
// HVResampleFilter

HVResampleFilter::HVResampleFilter(HVImageStage* input, double scale, double minMagnification,
                                   double maxMagnification, bool ownsInput)
    : HVImageFilter(input, ownsInput),
      minMag_(minMagnification),
      maxMag_(maxMagnification),
      scale_(scale) {}

HVResampleFilter::~HVResampleFilter() = default;

HVStatus HVResampleFilter::initialize() {
  HV_RETURN_IF_ERROR(HVImageFilter::initialize());
  if (!positiveFinite(scale_) || !positiveFinite(minMag_) || !positiveFinite(maxMag_)) {
    return HV_STATUS_FILTER_INVALID_ARGUMENT;
  }
  HVImageStage* input = getInputStage();
  HV_RETURN_IF_ERROR(copyPropertiesFrom(*input));
  uint32_t width = 0;
  uint32_t height = 0;
  // The output's full size is the input's size at magnification scale_, so a scale of 0.5 asks the
  // input for its half-size dimensions.
  HV_RETURN_IF_ERROR(input->getDimsAtMag(scale_, width, height));
  HV_RETURN_IF_ERROR(setDimensions(width, height));
  if (const HVGeoCoord* inputGeo = input->getGeoCoord()) {
    HVGeoCoord geo(*inputGeo);
    // A smaller scale makes each output pixel cover more ground: a resolution of 2 units per pixel
    // becomes 4 at a scale of 0.5.
    geo.setXResolution(geo.getXResolution() / scale_);
    geo.setYResolution(geo.getYResolution() / scale_);
    geo.setXRotation(geo.getXRotation() / scale_);
    geo.setYRotation(geo.getYRotation() / scale_);
    HV_RETURN_IF_ERROR(setGeoCoord(geo));
  }
  HV_RETURN_IF_ERROR(setMagRange(std::min(input->getMinMag() * scale_, minMag_),
                                 std::max(input->getMaxMag() * scale_, maxMag_)));
  // The kernels are chosen by this stage's data type, so the method can be set only after the
  // input's properties have been copied.
  return setMethod(HV_INTERPOLATION_NEAREST);
}

// The new method replaces the old one only once it exists, so an unknown code or unsupported data
// type leaves the current method in place. decodeBegin sizes its buffers and widens its scene by
// the method's extents, so a change belongs between reads, not within one.
HVStatus HVResampleFilter::setMethod(int32_t code) {
  std::unique_ptr<HVInterpolationMethod> method = newInterpolationMethod(getDataType(), code);
  if (method == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  method_ = std::move(method);
  return HV_STATUS_SUCCESS;
}

HVStatus HVResampleFilter::getDimsAtMag(double magnification, uint32_t& width,
                                        uint32_t& height) const {
  return getCoveringDimsAtMag(magnification, width, height);
}

HVStatus HVResampleFilter::scaleCoordToMag(double value, double magnification,
                                           double& out) const {
  return HVImage::scaleCoordToMag(value, magnification, out);
}

HVStatus HVResampleFilter::scaleLengthToMag(double value, double magnification,
                                            double& out) const {
  return HVImage::scaleLengthToMag(value, magnification, out);
}

bool HVResampleFilter::mapToInput(const HVScene& scene, int32_t& mode, double& ratio,
                                  HVScene& out) const {
  // The outputs are reset first, so a magnification that cannot be mapped leaves mode 0, ratio 1
  // and an empty scene.
  mode = 0;
  ratio = 1.0;
  out = HVScene();
  const HVImageStage* input = getInputStage();
  if (input == nullptr) return false;
  const double target = scene.getMagnification() * scale_;
  if (!positiveFinite(target)) return false;
  // frexp gives a mantissa from 0.5 up to but not including 1, and the test at 0.75 selects the
  // nearer power of two. A target of 0.6 reads at 0.5 and is enlarged by a ratio of about 0.83; a
  // target of 0.8 reads at 1.0 and is reduced by 1.25.
  int exponent = 0;
  const double mantissa = std::frexp(target, &exponent);
  if (mantissa < 0.75) --exponent;
  double readMag = std::ldexp(1.0, exponent);
  // The input's own range overrides the power of two, so readMag may be any value at either limit,
  // and the ratio may then be far from 1.
  if (readMag < input->getMinMag()) readMag = input->getMinMag();
  if (readMag > input->getMaxMag()) readMag = input->getMaxMag();
  if (!positiveFinite(readMag)) return false;
  // The ratio is the number of input pixels per output pixel; it converts positions and is also
  // the step between neighbouring output samples.
  ratio = readMag / target;
  if (!positiveFinite(ratio)) return false;

  // Strong reduction applies to an input with a single magnification. If that is 1.0, a target of
  // 0.2 gives a ratio of 5, and reading only the kernel rows of each output row skips much of the
  // input between them.
  if (ratio < 1.0) {
    mode = HV_RESAMPLE_MODE_ENLARGE;
  } else if (input->getMinMag() == input->getMaxMag() && ratio > 4.0) {
    mode = HV_RESAMPLE_MODE_STRONG_REDUCE;
  } else if (ratio > 1.0) {
    mode = HV_RESAMPLE_MODE_REDUCE;
  } else {
    mode = HV_RESAMPLE_MODE_SAME;
  }
  HVImageScene mapped(input, HVScene(scene.getX() * ratio, scene.getY() * ratio,
                                     scene.getWidth() * ratio, scene.getHeight() * ratio,
                                     readMag));
  // A scene that clips to nothing returns false although mode and ratio are already set, so
  // callers must go by the return value.
  const bool any = mapped.clip();
  out = mapped;
  return any;
}

void HVResampleFilter::kernelSourceRect(const HVScene& scene, double& left, double& top,
                                        double& right, double& bottom) const {
  const double before = method_ != nullptr ? method_->getExtentBefore() : 0;
  const double after = method_ != nullptr ? method_->getExtentAfter() : 0;
  // Whole-pixel edges are rounded outward after adding the kernel's reach. With bicubic, a scene
  // from 10.4 to 15.4 gives floor(9.4) = 9 and ceil(17.4) = 18. Without a method there is only the
  // rounding.
  left = std::floor(scene.getX() + before);
  top = std::floor(scene.getY() + before);
  right = std::ceil(scene.getRight() + after);
  bottom = std::ceil(scene.getBottom() + after);
}

bool HVResampleFilter::inputSceneFor(const HVScene& scene, HVScene& out) const {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  kernelSourceRect(scene, left, top, right, bottom);
  // Widening can push the scene past the image, so it is clipped again. The kernels make up for
  // the columns and rows lost there by repeating edge samples.
  HVImageScene widened(getInputStage(),
                       HVScene(left, top, right - left, bottom - top, scene.getMagnification()));
  const bool any = widened.clip();
  out = widened;
  return any && out.getPixelWidth() > 0 && out.getPixelHeight() > 0;
}

uint64_t HVResampleFilter::getSceneKilobytes(const HVScene& scene) {
  int32_t mode = 0;
  double ratio = 1.0;
  HVScene mapped;
  if (!mapToInput(scene, mode, ratio, mapped)) return 0;
  // The figure is the input's answer for the mapped scene alone; the columns and rows added for
  // the kernel and this filter's own row buffers are not counted.
  return getInputStage()->getSceneKilobytes(mapped);
}

bool HVResampleFilter::clipScene(const HVScene& scene, HVScene& out) {
  int32_t mode = 0;
  double ratio = 1.0;
  HVScene mapped;
  if (!mapToInput(scene, mode, ratio, mapped)) {
    out = mapped;
    return false;
  }
  return getInputStage()->clipScene(mapped, out);
}

void HVResampleFilter::freeRowBuffers() {
  rowsA_ = RowBuffer();
  rowsB_ = RowBuffer();
}

HVStatus HVResampleFilter::makeRowBuffer(RowBuffer& rows, uint32_t width, uint32_t height) {
  // The old buffer is released before the new one is requested, so the two are not held at once,
  // and a failure leaves rows without a buffer.
  rows = RowBuffer();
  const HVPixel* layout = getPixelProps();
  if (layout == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  const HVStatus status = HVPixelBuffer::create(*layout, width, height, rows.buffer);
  if (status == HV_STATUS_NO_MEMORY) return HV_STATUS_FILTER_ALLOCATION_FAILED;
  return status;
}

HVStatus HVResampleFilter::readInputStrip(RowBuffer& rows) {
  HVImageStage* input = getInputStage();
  const HVScene strip = input->getStripScene(static_cast<uint32_t>(inputStripCounter_));
  // The counter moves on before the read, so a strip that fails or is empty is not asked for
  // again.
  ++inputStripCounter_;
  rows.scene = strip;
  rows.top = strip.getRoundedY();
  // The row count stays 0 until the read has succeeded. An empty or failed strip therefore looks
  // like an empty buffer to decodeStripRuns, even if older samples are still in its memory.
  rows.rows = 0;
  const int32_t width = strip.getPixelWidth();
  const int32_t height = strip.getPixelHeight();
  if (width <= 0 || height <= 0) return HV_STATUS_SUCCESS;
  if (rows.buffer == nullptr ||
      !rows.buffer->windowFits(0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
    return HV_STATUS_FILTER_INVALID_SCENE;
  }
  try {
    // The view narrows the window to the strip's size, because the last strip can be lower than
    // the buffer, which is made for a full one.
    HVPixelBuffer view(*rows.buffer, 0, 0, static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height));
    HV_RETURN_IF_ERROR(input->readStrip(view, strip));
  } catch (const HVUtilException& e) {
    return e.status;
  }
  rows.rows = static_cast<uint32_t>(height);
  return HV_STATUS_SUCCESS;
}

HVStatus HVResampleFilter::decodeBegin(const HVScene& scene) {
  HVImageStage* input = getInputStage();
  // An input read left open by a failed earlier read is closed first; its
  // answer no longer matters.
  if (inputReading_) {
    inputReading_ = false;
    (void)input->readEnd();
  }
  // All state of an earlier read is dropped before anything here can fail, so a failed begin
  // leaves no old rows behind.
  freeRowBuffers();
  inputStripCounter_ = 0;
  outputStripCounter_ = 0;
  inputStripCount_ = 0;
  if (method_ == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  if (!mapToInput(scene, mode_, ratio_, inputScene_)) return HV_STATUS_FILTER_INVALID_SCENE;
  readMag_ = inputScene_.getMagnification();
  sourceRow_ = scene.getY() * ratio_;
  sourceX_ = scene.getX() * ratio_;

  // Strips pass straight through only when the input's strips start where
  // the filter's do.
  if (mode_ == HV_RESAMPLE_MODE_SAME &&
      (inputScene_.getX() != scene.getX() || inputScene_.getY() != scene.getY())) {
    mode_ = HV_RESAMPLE_MODE_REDUCE;
  }

  if (mode_ == HV_RESAMPLE_MODE_SAME) {
    HV_RETURN_IF_ERROR(input->readBegin(inputScene_));
    // The flag is set as soon as the input is open, so that if a later step fails, decodeEnd or
    // the next decodeBegin still closes it.
    inputReading_ = true;
    inputStripCount_ = input->getStripCount();
    return HV_STATUS_SUCCESS;
  }

  const int32_t before = method_->getExtentBefore();
  const int32_t after = method_->getExtentAfter();
  // A kernel that starts in A reaches at most (after - before) rows beyond
  // it; strips lower than that could not hold its rows in A and B, so such
  // reads go row by row as a strong reduction does.
  if (input->getStripHeight() < static_cast<uint32_t>(after - before)) {
    mode_ = HV_RESAMPLE_MODE_STRONG_REDUCE;
  }
  if (mode_ == HV_RESAMPLE_MODE_STRONG_REDUCE) {
    // The height of 1 is only a placeholder for the clip: decodeStripStrong takes the left edge
    // and width from this scene and works out its rows itself. No input read is opened in this
    // mode, so decodeEnd has nothing to close.
    HVScene widened;
    if (!inputSceneFor(HVScene(inputScene_.getX(), std::floor(inputScene_.getY()),
                               inputScene_.getWidth(), 1.0, readMag_),
                       widened)) {
      return HV_STATUS_FILTER_INVALID_SCENE;
    }
    inputScene_ = widened;
    return makeRowBuffer(rowsA_, static_cast<uint32_t>(widened.getPixelWidth()),
                         static_cast<uint32_t>(after - before + 1));
  }

  HVScene widened;
  if (!inputSceneFor(inputScene_, widened)) return HV_STATUS_FILTER_INVALID_SCENE;
  inputScene_ = widened;
  const uint32_t stripHeight = input->getStripHeight();
  if (stripHeight == 0) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  const uint32_t width = static_cast<uint32_t>(widened.getPixelWidth());
  // A scene lower than one input strip needs no more rows than it has, which keeps the buffer
  // small.
  const uint32_t rows = std::min(stripHeight, static_cast<uint32_t>(widened.getPixelHeight()));
  HV_RETURN_IF_ERROR(input->readBegin(widened));
  inputReading_ = true;
  inputStripCount_ = input->getStripCount();
  HV_RETURN_IF_ERROR(makeRowBuffer(rowsA_, width, rows));
  HV_RETURN_IF_ERROR(readInputStrip(rowsA_));
  // B is never allocated for a single strip, and decodeStripRuns takes a missing B to mean that
  // all rows come from A.
  if (inputStripCount_ <= 1) {
    mode_ = HV_RESAMPLE_MODE_SINGLE_STRIP;
    return HV_STATUS_SUCCESS;
  }
  HV_RETURN_IF_ERROR(makeRowBuffer(rowsB_, width, rows));
  return readInputStrip(rowsB_);
}

HVStatus HVResampleFilter::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  const int32_t stripColumns = strip.getPixelWidth();
  const int32_t stripRows = strip.getPixelHeight();
  const uint32_t columns =
      stripColumns > 0 ? std::min(static_cast<uint32_t>(stripColumns), buffer.getWidth()) : 0;
  const uint32_t rowCount =
      stripRows > 0 ? std::min(static_cast<uint32_t>(stripRows), buffer.getHeight()) : 0;
  // The count goes up on every call, including those that fail, and in the pass-through mode it
  // alone selects the input strip. Calls must therefore be made once per strip and in order.
  ++outputStripCounter_;

  if (mode_ == HV_RESAMPLE_MODE_SAME) {
    const uint32_t index = static_cast<uint32_t>(outputStripCounter_ - 1);
    // Asking for more strips than the input has succeeds and leaves the buffer untouched.
    if (index >= inputStripCount_) return HV_STATUS_SUCCESS;
    HVImageStage* input = getInputStage();
    const HVScene inputStrip = input->getStripScene(index);
    const int32_t w = inputStrip.getPixelWidth();
    const int32_t h = inputStrip.getPixelHeight();
    if (w <= 0 || h <= 0) return HV_STATUS_SUCCESS;
    try {
      HVPixelBuffer view(buffer, 0, 0, std::min(static_cast<uint32_t>(w), buffer.getWidth()),
                         std::min(static_cast<uint32_t>(h), buffer.getHeight()));
      return input->readStrip(view, inputStrip);
    } catch (const HVUtilException& e) {
      return e.status;
    }
  }
  if (mode_ == 0 || method_ == nullptr) return HV_STATUS_FILTER_INVALID_SCENE;
  // resampleWith uses the destination's band count and sample sizes to address the row buffers
  // too, so a mismatch must be refused before any row is computed.
  HV_RETURN_IF_ERROR(getPixelProps()->checkCompatible(buffer.getPixelProps()));

  // Output rows and columns start from the strip's own position, so that
  // every strip lines up whatever came before.
  sourceRow_ = strip.getY() * ratio_;
  sourceX_ = strip.getX() * ratio_;
  if (columns > 0 && rowCount > 0) {
    if (mode_ == HV_RESAMPLE_MODE_STRONG_REDUCE) {
      HV_RETURN_IF_ERROR(decodeStripStrong(buffer, columns, rowCount));
    } else {
      HV_RETURN_IF_ERROR(decodeStripRuns(buffer, columns, rowCount));
    }
  }
  sourceRow_ = (strip.getY() + static_cast<double>(std::max(stripRows, 0))) * ratio_;
  return HV_STATUS_SUCCESS;
}

HVStatus HVResampleFilter::decodeStripRuns(HVPixelBuffer& buffer, uint32_t columns,
                                           uint32_t rowCount) {
  const int32_t before = method_->getExtentBefore();
  // Column positions are made relative to the left edge of the row buffers, which hold only the
  // widened scene and not full image rows.
  const double startX = sourceX_ - static_cast<double>(inputScene_.getRoundedX());
  uint32_t k = 0;
  while (k < rowCount) {
    const double position = sourceRow_;
    const int64_t first =
        (position > 0.0 ? static_cast<int64_t>(std::min(std::trunc(position), 9.0e15)) : 0) +
        before;
    // Move on while the kernel's first row lies beyond A and B holds rows.
    while (rowsB_.buffer != nullptr && rowsB_.rows > 0 && first >= rowsB_.top) {
      // The swap exchanges the buffers without copying samples, and the strip just finished gives
      // its memory to the next read. Both were made the same size for this.
      std::swap(rowsA_, rowsB_);
      rowsB_.rows = 0;
      if (static_cast<uint32_t>(inputStripCounter_) < inputStripCount_) {
        HV_RETURN_IF_ERROR(readInputStrip(rowsB_));
      }
    }
    if (rowsA_.buffer == nullptr || rowsA_.rows == 0) return HV_STATUS_FILTER_INVALID_SCENE;
    // The run: the rows whose kernel still starts inside A.
    const bool haveB = rowsB_.buffer != nullptr && rowsB_.rows > 0;
    const int64_t aEnd = rowsA_.top + rowsA_.rows;
    uint32_t run = 1;
    if (!haveB) {
      // With no strip left to load, all remaining rows come from A, and resampleWith repeats A's
      // last row where the kernel runs past it.
      run = rowCount - k;
    } else {
      while (k + run < rowCount) {
        const double next = position + static_cast<double>(run) * ratio_;
        const int64_t nextFirst =
            (next > 0.0 ? static_cast<int64_t>(std::min(std::trunc(next), 9.0e15)) : 0) + before;
        // With bicubic, a ratio of 1.25, a start at 0 and A ending at row 8, the row at 8.75
        // starts its kernel at 7 and joins the run, but the one at 10.0 starts at 9 and ends it,
        // giving a run of 8 rows.
        if (nextFirst >= aEnd) break;
        ++run;
      }
    }
    HVResampleSource source;
    source.a = rowsA_.buffer.get();
    source.aRows = rowsA_.rows;
    source.b = haveB ? rowsB_.buffer.get() : nullptr;
    source.bRows = haveB ? rowsB_.rows : 0;
    source.width = static_cast<uint32_t>(std::max(rowsA_.scene.getPixelWidth(), 1));
    // The vertical position is counted from A's top row, which matches the joint row numbering of
    // A and B in resampleWith.
    method_->resampleRowsSplit(source, buffer, k, run, columns, startX, ratio_,
                               position - static_cast<double>(rowsA_.top), ratio_);
    k += run;
    sourceRow_ = position + static_cast<double>(run) * ratio_;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVResampleFilter::decodeStripStrong(HVPixelBuffer& buffer, uint32_t columns,
                                             uint32_t rowCount) {
  HVImageStage* input = getInputStage();
  const int32_t before = method_->getExtentBefore();
  const int32_t after = method_->getExtentAfter();
  uint32_t inputWidth = 0;
  uint32_t inputHeight = 0;
  HV_RETURN_IF_ERROR(input->getDimsAtMag(readMag_, inputWidth, inputHeight));
  if (inputHeight == 0) return HV_STATUS_FILTER_INVALID_SCENE;
  const double left = static_cast<double>(inputScene_.getRoundedX());
  const uint32_t width = static_cast<uint32_t>(inputScene_.getPixelWidth());
  const double startX = sourceX_ - left;
  const int64_t kernelRows = static_cast<int64_t>(after) - before + 1;
  const int64_t lastRow = static_cast<int64_t>(inputHeight) - 1;
  for (uint32_t k = 0; k < rowCount; ++k) {
    const double position = sourceRow_ + static_cast<double>(k) * ratio_;
    double base = position > 0.0 ? std::trunc(position) : 0.0;
    if (base > static_cast<double>(lastRow)) base = static_cast<double>(lastRow);
    const int64_t top = static_cast<int64_t>(base) + before;
    // Only rows that exist are read, and at least one. For bicubic on 100 rows, position 0.5 has
    // top -1 and reads rows 0 to 2, and position 99.2 has top 98 and reads rows 98 and 99.
    // resampleRows then repeats the edge rows to complete the four.
    const int64_t t0 = std::clamp<int64_t>(top, 0, lastRow);
    const int64_t t1 = std::clamp<int64_t>(top + kernelRows, t0 + 1, lastRow + 1);
    const HVScene rowScene(left, static_cast<double>(t0), static_cast<double>(width),
                           static_cast<double>(t1 - t0), readMag_);
    // The row buffer was made for a full kernel, so it may have more rows than are read here;
    // aRows limits the kernel to those that were.
    HV_RETURN_IF_ERROR(input->read(rowScene, *rowsA_.buffer));
    HVResampleSource source;
    source.a = rowsA_.buffer.get();
    source.aRows = static_cast<uint32_t>(t1 - t0);
    source.width = width;
    method_->resampleRows(source, buffer, k, 1, columns, startX, ratio_,
                          position - static_cast<double>(t0), ratio_);
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVResampleFilter::decodeEnd() {
  freeRowBuffers();
  if (!inputReading_) return HV_STATUS_SUCCESS;
  // The flag is cleared before the input is closed, so a failing readEnd is reported once and not
  // tried again, and a second decodeEnd simply succeeds.
  inputReading_ = false;
  return getInputStage()->readEnd();
}

}  // namespace Halvern
