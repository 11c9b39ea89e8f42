/*
 * Places an input stage's pixels at an offset in a larger output, strip by strip. decodeBegin
 * moves the scene into the input's coordinates and works out which strips the input touches, as
 * two counters that decodeStrip lowers by one per strip; strips must therefore come in order from
 * the top, once each. decodeStrip fills the background, then reads the input's part over it,
 * directly or through a temporary buffer when a transparent pixel is set. inputReading_ tracks the
 * nested input read across these calls, so that decodeEnd or the next decodeBegin can close one
 * left open.
 */
#include "image/embed_filter.h"

#include <cmath>
#include <limits>
#include <new>

#include "image/image_scene.h"
#include "support/exception.h"

namespace Halvern {

namespace {

// trunc(v) saturated to the 32-bit signed range; NaN gives 0.
int32_t truncToInt32(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  // The limits are tested before the cast, because casting a double outside the 32-bit range is
  // undefined.
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(t);
}

// Two heights that differ by no more than this are the same height.
constexpr double kHeightEpsilon = 1e-8;

bool supportedDataType(HVDataType type) {
  return type == HV_DATATYPE_UINT8 || type == HV_DATATYPE_SINT8 || type == HV_DATATYPE_UINT16 ||
         type == HV_DATATYPE_SINT16 || type == HV_DATATYPE_FLOAT32;
}

bool supportedColorSpace(HVColorSpace space, uint16_t bands) {
  switch (space) {
    case HV_COLORSPACE_RGB:
      return bands == 3;
    case HV_COLORSPACE_CMYK:
      return bands == 4;
    case HV_COLORSPACE_GREYSCALE:
      return bands == 1;
    case HV_COLORSPACE_MULTIBAND:
      return true;
    default:
      return false;
  }
}

}  // namespace

HVEmbedFilter::HVEmbedFilter(HVImageStage* input, uint32_t width, uint32_t height, double dx,
                             double dy, const HVPixel* background, const HVPixel* transparent,
                             bool ownsInput)
    : HVImageFilter(input, ownsInput), width_(width), height_(height), dx_(dx), dy_(dy) {
  if (background != nullptr) background_ = std::make_unique<HVPixel>(*background);
  if (transparent != nullptr) transparent_ = std::make_unique<HVPixel>(*transparent);
  if (input != nullptr && input->getGeoCoord() != nullptr) {
    geoCoord_ = std::make_unique<HVGeoCoord>(*input->getGeoCoord());
    // The input's column dx must keep its world position: with origin 1000, resolution 2, dx 10
    // and no rotation the new origin is 980, and output column 10 lies at 1000 again.
    geoCoord_->setXOrigin(geoCoord_->getXOrigin() - geoCoord_->getXResolution() * dx);
    geoCoord_->setYOrigin(geoCoord_->getYOrigin() - geoCoord_->getYResolution() * dy);
  }
}

HVEmbedFilter::~HVEmbedFilter() = default;

HVStatus HVEmbedFilter::initialize() {
  HV_RETURN_IF_ERROR(HVImageFilter::initialize());
  HVImageStage* input = getInputStage();
  const HVPixel* layout = input->getPixelProps();
  if (layout == nullptr || !supportedDataType(layout->getDataType())) {
    return HV_STATUS_FILTER_UNSUPPORTED_DATATYPE;
  }
  if (!supportedColorSpace(layout->getColorSpace(), layout->getNumBands())) {
    return HV_STATUS_FILTER_UNSUPPORTED_COLORSPACE;
  }
  if (background_ != nullptr) HV_RETURN_IF_ERROR(background_->checkCompatible(*layout));
  if (transparent_ != nullptr) HV_RETURN_IF_ERROR(transparent_->checkCompatible(*layout));

  // The copy comes first, so that the filter's own size, georeferencing and pixels replace the
  // input's and not the other way round.
  HV_RETURN_IF_ERROR(copyPropertiesFrom(*input));
  HV_RETURN_IF_ERROR(setDimensions(width_, height_));
  if (geoCoord_ != nullptr) HV_RETURN_IF_ERROR(setGeoCoord(*geoCoord_));
  HV_RETURN_IF_ERROR(setBackgroundPixel(background_.get()));
  HV_RETURN_IF_ERROR(setNoDataPixel(transparent_.get()));

  fillOutside_ = background_ != nullptr;
  try {
    bandBuffers_ = std::make_unique<HVBandBufferSet>(*layout);
  } catch (const HVUtilException& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVEmbedFilter::getDimsAtMag(double magnification, uint32_t& width,
                                     uint32_t& height) const {
  return getCoveringDimsAtMag(magnification, width, height);
}

HVStatus HVEmbedFilter::scaleCoordToMag(double value, double magnification, double& out) const {
  // Without the HVImage qualifier this would call itself without end.
  return HVImage::scaleCoordToMag(value, magnification, out);
}

HVStatus HVEmbedFilter::scaleLengthToMag(double value, double magnification, double& out) const {
  return HVImage::scaleLengthToMag(value, magnification, out);
}

double HVEmbedFilter::offsetXAtMag(double magnification) const {
  // Offsets are whole pixels at each magnification, halves rounding up: dx 5 at 0.5 gives
  // floor(3.0) = 3. The mapping and the strip arithmetic share this rounding, so they agree on
  // where the input starts.
  return std::floor(magnification * dx_ + 0.5);
}

double HVEmbedFilter::offsetYAtMag(double magnification) const {
  return std::floor(magnification * dy_ + 0.5);
}

HVStatus HVEmbedFilter::setTolerantTransparency(bool tolerant) {
  tolerant_ = tolerant;
  return HV_STATUS_SUCCESS;
}

bool HVEmbedFilter::mapToInput(const HVScene& scene, HVScene& out) const {
  const double m = scene.getMagnification();
  HVImageScene moved(getInputStage(), HVScene(scene.getX() - offsetXAtMag(m),
                                               scene.getY() - offsetYAtMag(m), scene.getWidth(),
                                               scene.getHeight(), m));
  // A null input counts as a miss. out is written in either case, so a caller gets the moved scene
  // even when the answer is false. With an offset of 100, a scene at x 80 and 50 wide moves to -20
  // and is clipped to columns 0 to 30.
  const bool any = getInputStage() != nullptr && moved.clip();
  out = moved;
  return any;
}

uint64_t HVEmbedFilter::getSceneKilobytes(const HVScene& scene) {
  HVScene mapped;
  if (!mapToInput(scene, mapped)) return 0;
  return getInputStage()->getSceneKilobytes(mapped);
}

bool HVEmbedFilter::clipScene(const HVScene& scene, HVScene& out) {
  HVScene mapped;
  if (!mapToInput(scene, mapped)) {
    out = mapped;
    return false;
  }
  return getInputStage()->clipScene(mapped, out);
}

HVStatus HVEmbedFilter::beginInputRead(const HVScene& scene) {
  HV_RETURN_IF_ERROR(getInputStage()->readBegin(scene));
  // Set only after a successful begin, so that no end is sent for a read that never started.
  inputReading_ = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVEmbedFilter::endInputRead() {
  // Cleared before the call, so a readEnd that fails is not tried a second time.
  inputReading_ = false;
  return getInputStage()->readEnd();
}

HVStatus HVEmbedFilter::decodeBegin(const HVScene& scene) {
  // An input read left open by a failed earlier read is closed first; its
  // answer no longer matters.
  if (inputReading_) (void)endInputRead();

  readScene_ = scene;
  active_ = mapToInput(scene, inputScene_);
  // A part that rounds to no pixels is treated as a miss: the read succeeds and its strips get at
  // most the background.
  if (!active_ || inputScene_.getPixelWidth() <= 0 || inputScene_.getPixelHeight() <= 0) {
    active_ = false;
    return HV_STATUS_SUCCESS;
  }
  const uint32_t stripHeight = getStripHeight();
  if (stripHeight == 0) {
    active_ = false;
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  const double h = stripHeight;
  // d: the input's first row counted from the scene's top; e: the row after
  // its last.
  double d = offsetYAtMag(scene.getMagnification()) - scene.getY();
  // With 16-row strips, a scene at y 0 and an input 50 rows high at offset 40, d is 40 and e is
  // 90, which gives strips 2 to 5.
  double e = inputScene_.getHeight() + d;
  if (d < 0) {
    // The scene starts inside the input, whose clipped part then begins at the scene's first row.
    e = inputScene_.getHeight();
    d = 0;
  }
  int32_t first = truncToInt32(d / h);
  // Starting within half a row of the next strip counts as starting there.
  if (first < std::numeric_limits<int32_t>::max() &&
      std::floor((static_cast<double>(first) + 1) * h - d + 0.5) == 0) {
    // For d = 15.7 and 16-row strips, strip 0 would hold only 0.3 of a row, so the input starts in
    // strip 1.
    ++first;
  }
  int32_t last = truncToInt32(e / h);
  // Ending within half a row into a strip counts as ending in the one before.
  if (last > std::numeric_limits<int32_t>::min() &&
      std::floor(e - static_cast<double>(last) * h + 0.5) == 0) {
    // This also handles an exact boundary: e = 96 with 16-row strips gives 6, but row 96 is
    // already past the input, so strip 5 is the last.
    --last;
  }
  firstStrip_ = first;
  lastStrip_ = last;
  return HV_STATUS_SUCCESS;
}

HVStatus HVEmbedFilter::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  // The background goes in before the input, so that it shows through wherever a transparent input
  // pixel is skipped.
  if (fillOutside_) HV_RETURN_IF_ERROR(fillWithBackground(strip, buffer));
  if (!active_) return HV_STATUS_SUCCESS;
  // How many strips remain until the input's first and last ones, 0 meaning this strip. The
  // members are lowered before any early return below, so strips without input still count; the
  // guards keep them from overflowing.
  const int32_t f = firstStrip_;
  const int32_t l = lastStrip_;
  if (firstStrip_ > std::numeric_limits<int32_t>::min()) --firstStrip_;
  if (lastStrip_ > std::numeric_limits<int32_t>::min()) --lastStrip_;
  if (f > 0 || l < 0) return HV_STATUS_SUCCESS;

  const double m = strip.getMagnification();
  const HVScene moved(strip.getX() - offsetXAtMag(m), strip.getY() - offsetYAtMag(m),
                      strip.getWidth(), strip.getHeight(), m);
  HVImageScene part(getInputStage(), moved);
  if (!part.intersect(inputScene_)) {
    // Rounding left nothing of the input in this strip; keep the input's
    // read in step all the same.
    if (l == 0 && inputReading_) return endInputRead();
    return HV_STATUS_SUCCESS;
  }
  const HVScene s = part;
  // False when the input covers only some of the strip's rows, at its top or bottom edge.
  const bool fullStrip = std::fabs(s.getHeight() - strip.getHeight()) <= kHeightEpsilon;

  if (f == 0) {
    // An input starting at row 40 fills only the last 8 rows of the 16-row strip at 32. Those rows
    // get a read of their own, and the rest begins at input row 8 at the end of this call.
    HV_RETURN_IF_ERROR(beginInputRead(fullStrip ? inputScene_ : s));
  } else if (!inputReading_) {
    // The first strip held nothing of the input after rounding: the read
    // begins here, for the rest of the input scene.
    HV_RETURN_IF_ERROR(beginInputRead(HVScene(inputScene_.getX(), s.getY(),
                                              inputScene_.getWidth(),
                                              inputScene_.getBottom() - s.getY(), m)));
  }

  // Where the part lands in the strip's buffer.
  const int32_t partWidth = s.getPixelWidth();
  const int32_t partHeight = s.getPixelHeight();
  double x0 = std::floor(s.getX() - moved.getX() + 0.5);
  // Start and size are rounded separately and can together overshoot by one: a start of 0.5
  // becomes 1, and a part 10 pixels wide would then pass the edge of a 10-pixel strip.
  if (x0 + partWidth > strip.getPixelWidth()) x0 -= 1;
  double y0 = std::floor(s.getY() - moved.getY() + 0.5);
  if (y0 + partHeight > strip.getPixelHeight()) y0 -= 1;
  if (partWidth > 0 && partHeight > 0) {
    // Written as a negated test so that NaN fails too; a negative or NaN value must not reach the
    // casts to unsigned.
    if (!(x0 >= 0 && y0 >= 0) ||
        !buffer.windowFits(static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                           static_cast<uint32_t>(partWidth), static_cast<uint32_t>(partHeight))) {
      return HV_STATUS_FILTER_INVALID_SCENE;
    }
    try {
      HVPixelBuffer window(buffer, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                           static_cast<uint32_t>(partWidth), static_cast<uint32_t>(partHeight));
      if (transparent_ == nullptr) {
        // The window covers the part's place in the caller's buffer, so the input writes there
        // without a copy.
        HV_RETURN_IF_ERROR(getInputStage()->readStrip(window, s));
      } else {
        // The temporary buffer stands on band buffers of the filter's layout.
        HV_RETURN_IF_ERROR(getPixelProps()->checkCompatible(buffer.getPixelProps()));
        // Widened first, since the product of two 32-bit sizes can overflow.
        const uint64_t samples = static_cast<uint64_t>(partWidth) * partHeight;
        if (!bandBuffers_->resize(samples)) return HV_STATUS_FILTER_ALLOCATION_FAILED;
        // The band buffers are reused from strip to strip; clearing them keeps old samples out of
        // pixels the input leaves unwritten.
        bandBuffers_->fill(0);
        HVPixelBuffer temporary(buffer.getPixelProps(), static_cast<uint32_t>(partWidth),
                                static_cast<uint32_t>(partHeight), bandBuffers_->getBandData());
        HV_RETURN_IF_ERROR(getInputStage()->readStrip(temporary, s));
        // Tolerant mode passes the magnification, exact matching passes -1.0.
        HV_RETURN_IF_ERROR(
            window.copyFrom(temporary, transparent_.get(), tolerant_ ? m : -1.0));
      }
    } catch (const HVUtilException& e) {
      return e.status;
    }
  }

  // Tested before the split below: when the input also ends in this strip, there is no rest to
  // read.
  if (l == 0) return endInputRead();
  if (f == 0 && !fullStrip) {
    HV_RETURN_IF_ERROR(endInputRead());
    // With 8 of 50 rows read, the rest starts 8 rows further down and is 42 high, in step with the
    // next strip.
    const HVScene rest(inputScene_.getX(), inputScene_.getY() + s.getHeight(),
                       inputScene_.getWidth(), inputScene_.getHeight() - s.getHeight(),
                       inputScene_.getMagnification());
    return beginInputRead(rest);
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVEmbedFilter::decodeEnd() {
  // Normally the last strip has ended the read already; this closes it when the caller stops early
  // or a strip failed.
  if (active_ && inputReading_) return endInputRead();
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
