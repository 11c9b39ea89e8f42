/*
 * Stores images with one memory plane per band and works on rectangular windows of them. The first
 * constructor allocates planes or takes the caller's; the second makes a window that borrows its
 * parent's planes, so that memory must outlive the window. setUp records the geometry and the
 * constructors then set windowStarts_, from which rows are reached in steps of the full plane
 * width. copyFrom checks both buffers, then copies whole rows or runs a template per data type
 * that leaves out transparent pixels. HVBandBufferSet separately keeps one resizable byte buffer
 * per band.
 */
#include "image/pixel_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/exception.h"

namespace Halvern {

namespace {

// Everything a transparent copy needs, gathered once per call.
template <typename T>
struct CopyJob {
  // The starts are those of the windows, not of the planes, and the pointers are borrowed for one
  // copyFrom call. Strides count samples of the full plane: a window 100 wide in a plane 640 wide
  // has a stride of 640.
  uint8_t* const* dstStarts;
  const uint8_t* const* srcStarts;
  size_t dstStride;  // samples per destination row
  size_t srcStride;  // samples per source row
  uint32_t width;
  uint32_t height;
  uint32_t bands;
  const T* t;                 // the transparent value of each band
  const uint8_t** srcRows;    // work arrays of `bands` row pointers,
  uint8_t** dstRows;          // used by the forms for other band counts
  double threshold;           // tolerant mode only
};

template <typename T>
inline const T* srcRow(const CopyJob<T>& job, uint32_t band, uint32_t row) {
  return reinterpret_cast<const T*>(job.srcStarts[band]) + row * job.srcStride;
}

template <typename T>
inline T* dstRow(const CopyJob<T>& job, uint32_t band, uint32_t row) {
  return reinterpret_cast<T*>(job.dstStarts[band]) + row * job.dstStride;
}

// Working in double keeps the later squares exact for 16-bit samples: 65535 squared is 4294836225,
// more than a 32-bit int holds.
template <typename T>
inline double delta(T a, T b) {
  return static_cast<double>(a) - static_cast<double>(b);
}

// The tolerant decision for one pixel, given whether the source and the
// destination equal the transparent pixel and the squared distances of both
// from it.
inline bool shouldCopyPixel(bool sourceIsT, bool destIsT, double ds, double dd,
                            double threshold) {
  // The order of the tests matters. A transparent source never overwrites, even where the
  // destination is transparent too; after that, a transparent destination takes any source.
  if (sourceIsT) return false;
  if (destIsT) return true;
  if (ds > threshold) return true;
  // Reached only by a source near the transparent value, which may replace a destination that is
  // near as well. At a threshold of 48, a source at squared distance 12 replaces a destination at
  // 27 but not one at 300.
  if (dd < threshold) return true;
  return ds > 2.0 * dd;
}

template <typename T>
inline bool shouldCopyPixel1(T s, T d, T t, double threshold) {
  const double es = delta(t, s);
  const double ed = delta(t, d);
  return shouldCopyPixel(s == t, d == t, es * es, ed * ed, threshold);
}

// Squared distances are summed over the bands, while equality is tested apart from them. Against
// transparent 255, 255, 255 a source of 253, 255, 251 has ds = 4 + 0 + 16 = 20.
template <typename T>
inline bool shouldCopyPixel3(const T* s, const T* d, const T* t, double threshold) {
  double ds = 0.0;
  double dd = 0.0;
  for (int b = 0; b < 3; ++b) {
    const double es = delta(t[b], s[b]);
    const double ed = delta(t[b], d[b]);
    ds += es * es;
    dd += ed * ed;
  }
  return shouldCopyPixel(s[0] == t[0] && s[1] == t[1] && s[2] == t[2],
                         d[0] == t[0] && d[1] == t[1] && d[2] == t[2], ds, dd, threshold);
}

// Exact transparency: a source pixel equal to the transparent one in every
// band is skipped, every other one copied.
template <typename T>
void copyTransparent(const CopyJob<T>& job) {
  const uint32_t w = job.width;
  if (job.bands == 1) {
    const T t0 = job.t[0];
    for (uint32_t r = 0; r < job.height; ++r) {
      const T* s = srcRow(job, 0, r);
      T* d = dstRow(job, 0, r);
      for (uint32_t c = 0; c < w; ++c) {
        if (s[c] != t0) d[c] = s[c];
      }
    }
    return;
  }
  if (job.bands == 3) {
    const T t0 = job.t[0], t1 = job.t[1], t2 = job.t[2];
    for (uint32_t r = 0; r < job.height; ++r) {
      const T* s0 = srcRow(job, 0, r);
      const T* s1 = srcRow(job, 1, r);
      const T* s2 = srcRow(job, 2, r);
      T* d0 = dstRow(job, 0, r);
      T* d1 = dstRow(job, 1, r);
      T* d2 = dstRow(job, 2, r);
      for (uint32_t c = 0; c < w; ++c) {
        // All three bands must match for a skip: with transparent 0, 0, 0 a source of 0, 0, 7 is
        // copied whole, its zeros included.
        if (s0[c] == t0 && s1[c] == t1 && s2[c] == t2) continue;
        d0[c] = s0[c];
        d1[c] = s1[c];
        d2[c] = s2[c];
      }
    }
    return;
  }
  for (uint32_t r = 0; r < job.height; ++r) {
    // Row addresses are worked out once per row, so the column loop only indexes. They are stored
    // as byte pointers because the same work arrays serve every sample type, and are cast back to
    // T on use.
    for (uint32_t b = 0; b < job.bands; ++b) {
      job.srcRows[b] = reinterpret_cast<const uint8_t*>(srcRow(job, b, r));
      job.dstRows[b] = reinterpret_cast<uint8_t*>(dstRow(job, b, r));
    }
    for (uint32_t c = 0; c < w; ++c) {
      bool transparent = true;
      for (uint32_t b = 0; b < job.bands && transparent; ++b) {
        transparent = reinterpret_cast<const T*>(job.srcRows[b])[c] == job.t[b];
      }
      if (transparent) continue;
      for (uint32_t b = 0; b < job.bands; ++b) {
        reinterpret_cast<T*>(job.dstRows[b])[c] = reinterpret_cast<const T*>(job.srcRows[b])[c];
      }
    }
  }
}

// Tolerant transparency: pixels near the transparent one are weighed against
// what the destination holds.
template <typename T>
void copyTransparentTolerant(const CopyJob<T>& job) {
  const uint32_t w = job.width;
  const double threshold = job.threshold;
  if (job.bands == 1) {
    const T t0 = job.t[0];
    for (uint32_t r = 0; r < job.height; ++r) {
      const T* s = srcRow(job, 0, r);
      T* d = dstRow(job, 0, r);
      for (uint32_t c = 0; c < w; ++c) {
        if (shouldCopyPixel1(s[c], d[c], t0, threshold)) d[c] = s[c];
      }
    }
    return;
  }
  if (job.bands == 3) {
    for (uint32_t r = 0; r < job.height; ++r) {
      const T* s0 = srcRow(job, 0, r);
      const T* s1 = srcRow(job, 1, r);
      const T* s2 = srcRow(job, 2, r);
      T* d0 = dstRow(job, 0, r);
      T* d1 = dstRow(job, 1, r);
      T* d2 = dstRow(job, 2, r);
      for (uint32_t c = 0; c < w; ++c) {
        const T s[3] = {s0[c], s1[c], s2[c]};
        const T d[3] = {d0[c], d1[c], d2[c]};
        if (!shouldCopyPixel3(s, d, job.t, threshold)) continue;
        d0[c] = s[0];
        d1[c] = s[1];
        d2[c] = s[2];
      }
    }
    return;
  }
  for (uint32_t r = 0; r < job.height; ++r) {
    for (uint32_t b = 0; b < job.bands; ++b) {
      job.srcRows[b] = reinterpret_cast<const uint8_t*>(srcRow(job, b, r));
      job.dstRows[b] = reinterpret_cast<uint8_t*>(dstRow(job, b, r));
    }
    for (uint32_t c = 0; c < w; ++c) {
      double ds = 0.0;
      double dd = 0.0;
      bool sourceIsT = true;
      bool destIsT = true;
      // No early exit here, unlike the exact form: both sums need all bands before the decision.
      // Writing has to wait as well, because the destination's old value takes part in it.
      for (uint32_t b = 0; b < job.bands; ++b) {
        const T s = reinterpret_cast<const T*>(job.srcRows[b])[c];
        const T d = reinterpret_cast<const T*>(job.dstRows[b])[c];
        const double es = delta(job.t[b], s);
        const double ed = delta(job.t[b], d);
        ds += es * es;
        dd += ed * ed;
        sourceIsT = sourceIsT && s == job.t[b];
        destIsT = destIsT && d == job.t[b];
      }
      if (!shouldCopyPixel(sourceIsT, destIsT, ds, dd, threshold)) continue;
      for (uint32_t b = 0; b < job.bands; ++b) {
        reinterpret_cast<T*>(job.dstRows[b])[c] = reinterpret_cast<const T*>(job.srcRows[b])[c];
      }
    }
  }
}

template <typename T>
void runTransparentCopy(CopyJob<T>& job, bool tolerant) {
  if (tolerant) {
    copyTransparentTolerant(job);
    return;
  }
  copyTransparent(job);
}

}  // namespace

void HVPixelBuffer::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

HVPixelBuffer::HVPixelBuffer(const HVPixel& layout, uint32_t totalWidth, uint32_t totalHeight,
                             uint8_t* const* planes) {
  try {
    setUp(layout, totalWidth, totalHeight, 0, 0, totalWidth, totalHeight);
    if (planes != nullptr) {
      // The caller's array is kept by pointer and neither copied nor freed; windows made later
      // read it again, so it has to stay valid along with the planes.
      planes_ = planes;
    } else {
      allocatePlanes();
    }
    for (uint32_t b = 0; b < bandCount_; ++b) {
      windowStarts_[b] = planes_[b];
    }
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
}

HVPixelBuffer::HVPixelBuffer(const HVPixelBuffer& parent, uint32_t dx, uint32_t dy,
                             uint32_t width, uint32_t height) {
  if (!parent.windowFits(dx, dy, width, height)) {
    throw HVUtilException(HV_STATUS_IMAGE_INVALID_ARGUMENT);
  }
  try {
    // dx and dy count from the parent's window, so nested offsets add up: 10 inside a window that
    // starts at 5 gives 15.
    setUp(parent.layout_, parent.totalWidth_, parent.totalHeight_, parent.x0_ + dx,
          parent.y0_ + dy, width, height);
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  planes_ = parent.planes_;
  // Counted in pixels and scaled per band below: x0_ 3, y0_ 2 and a total width of 640 give 1283,
  // which is byte 2566 in a 16-bit band.
  const uint64_t offset = static_cast<uint64_t>(y0_) * totalWidth_ + x0_;
  for (uint32_t b = 0; b < bandCount_; ++b) {
    windowStarts_[b] = planes_[b] + offset * sampleSizes_[b];
  }
}

HVPixelBuffer::~HVPixelBuffer() = default;

void HVPixelBuffer::setUp(const HVPixel& layout, uint32_t totalWidth, uint32_t totalHeight,
                          uint32_t x0, uint32_t y0, uint32_t width, uint32_t height) {
  layout_ = layout;
  bandCount_ = layout.getNumBands();
  totalWidth_ = totalWidth;
  totalHeight_ = totalHeight;
  x0_ = x0;
  y0_ = y0;
  width_ = width;
  height_ = height;
  sampleSizes_.assign(bandCount_, 0);
  windowStarts_.assign(bandCount_, nullptr);
  for (uint32_t b = 0; b < bandCount_; ++b) {
    sampleSizes_[b] = layout.getSample(b)->getByteSize();
  }
}

void HVPixelBuffer::allocatePlanes() {
  // Checked before anything is allocated: each term is below 2^32, so the
  // products below cannot overflow 64 bits once the pixel count is bounded.
  const uint64_t pixels = static_cast<uint64_t>(totalWidth_) * totalHeight_;
  if (pixels > kMaxPixels) throw HVUtilException(HV_STATUS_NO_MEMORY);
  uint64_t total = 0;
  for (uint32_t b = 0; b < bandCount_; ++b) {
    // Tested after each addition, so the sum is stopped long before 64 bits could run out.
    total += pixels * sampleSizes_[b];
    if (total > kMaxBufferBytes) throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  ownedPlaneArray_.assign(bandCount_, nullptr);
  // Reserved so that emplace_back need not allocate between calloc and taking ownership; a throw
  // there would leak the plane.
  ownedPlanes_.reserve(bandCount_);
  for (uint32_t b = 0; b < bandCount_; ++b) {
    const size_t bytes = static_cast<size_t>(pixels * sampleSizes_[b]);
    // calloc(0) may answer null; keep a valid pointer for empty planes.
    uint8_t* plane = static_cast<uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
    if (plane == nullptr) throw HVUtilException(HV_STATUS_NO_MEMORY);
    ownedPlanes_.emplace_back(plane);
    ownedPlaneArray_[b] = plane;
  }
  // planes_ points into the vector's storage, so ownedPlaneArray_ must not be resized afterwards.
  planes_ = ownedPlaneArray_.data();
}

HVStatus HVPixelBuffer::create(const HVPixel& layout, uint32_t totalWidth, uint32_t totalHeight,
                               std::unique_ptr<HVPixelBuffer>& out) {
  // Emptied first, so `out` is null after a failure even if it held a buffer before.
  out.reset();
  try {
    out = std::make_unique<HVPixelBuffer>(layout, totalWidth, totalHeight);
  } catch (const HVUtilException& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

bool HVPixelBuffer::windowFits(uint32_t dx, uint32_t dy, uint32_t width, uint32_t height) const {
  // Widened to 64 bits because dx = 4294967295 and width = 2 would wrap to 1 and seem to fit. An
  // empty window at the far edge is accepted.
  return static_cast<uint64_t>(dx) + width <= width_ &&
         static_cast<uint64_t>(dy) + height <= height_;
}

uint32_t HVPixelBuffer::getPixelCount() const {
  const uint64_t count = static_cast<uint64_t>(width_) * height_;
  return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

uint8_t* HVPixelBuffer::getWindowPlane(uint32_t band) const {
  return band < bandCount_ ? windowStarts_[band] : nullptr;
}

uint32_t HVPixelBuffer::getSampleSize(uint32_t band) const {
  return band < bandCount_ ? sampleSizes_[band] : 0;
}

HVStatus HVPixelBuffer::copyFrom(const HVPixelBuffer& source, const HVPixel* transparent,
                                 double tolerance) {
  const uint32_t w = source.width_;
  const uint32_t h = source.height_;
  if (source.bandCount_ != bandCount_) return HV_STATUS_IMAGE_MISMATCH_BANDS;
  for (uint32_t b = 0; b < bandCount_; ++b) {
    if (source.sampleSizes_[b] != sampleSizes_[b]) return HV_STATUS_IMAGE_MISMATCH_DATATYPE;
  }
  // The source sets the extent. A larger destination keeps its pixels to the right and below.
  if (w > width_ || h > height_) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  if (w == 0 || h == 0) return HV_STATUS_SUCCESS;

  if (transparent == nullptr) {
    for (uint32_t b = 0; b < bandCount_; ++b) {
      const size_t rowBytes = static_cast<size_t>(w) * sampleSizes_[b];
      const size_t srcStep = static_cast<size_t>(source.totalWidth_) * sampleSizes_[b];
      const size_t dstStep = static_cast<size_t>(totalWidth_) * sampleSizes_[b];
      const uint8_t* s = source.windowStarts_[b];
      uint8_t* d = windowStarts_[b];
      // memmove, since two windows on the same planes can overlap within a row.
      for (uint32_t r = 0; r < h; ++r, s += srcStep, d += dstStep) std::memmove(d, s, rowBytes);
    }
    return HV_STATUS_SUCCESS;
  }

  const HVDataType type = source.layout_.getDataType();
  // Also refuses mixed layouts, for which getDataType() gives HV_DATATYPE_NONE. The type comes
  // from the source alone.
  if (type != HV_DATATYPE_UINT8 && type != HV_DATATYPE_SINT8 && type != HV_DATATYPE_UINT16 &&
      type != HV_DATATYPE_SINT16 && type != HV_DATATYPE_FLOAT32) {
    return HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE;
  }
  if (transparent->getNumBands() < bandCount_) return HV_STATUS_IMAGE_MISMATCH_BANDS;
  const uint32_t typeBytes = dataTypeByteSize(type);
  try {
    // Scratch held by this buffer, so later calls can reuse its memory; two copies into the same
    // object must not run at once.
    transparentValues_.resize(static_cast<size_t>(bandCount_) * typeBytes);
    if (bandCount_ != 1 && bandCount_ != 3) {
      sourceRows_.resize(bandCount_);
      destRows_.resize(bandCount_);
    }
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  for (uint32_t b = 0; b < bandCount_; ++b) {
    // Copies raw bytes without conversion, typeBytes of them even from a smaller sample, whose
    // remaining bytes are 0. An 8-bit 200 therefore compares as 200 with 16-bit samples on a
    // little-endian machine.
    std::memcpy(transparentValues_.data() + static_cast<size_t>(b) * typeBytes,
                transparent->getSampleValuePtr(b), typeBytes);
  }

  // A tolerance of 0, a negative one or NaN selects exact mode.
  const bool tolerant = tolerance > 0.0;
  // With 3 bands a tolerance of 1 gives 48 and 0.5 gives 96; values above 1 count as 1. The
  // threshold is compared with squared distances, so 48 stands for a distance of about 6.9.
  const double threshold = tolerant ? (16.0 * bandCount_) / std::min(tolerance, 1.0) : 0.0;

  auto run = [&](auto typeTag) {
    using T = decltype(typeTag);
    CopyJob<T> job;
    job.dstStarts = windowStarts_.data();
    job.srcStarts = const_cast<const uint8_t* const*>(source.windowStarts_.data());
    job.dstStride = totalWidth_;
    job.srcStride = source.totalWidth_;
    job.width = w;
    job.height = h;
    job.bands = bandCount_;
    job.t = reinterpret_cast<const T*>(transparentValues_.data());
    job.srcRows = sourceRows_.data();
    job.dstRows = destRows_.data();
    job.threshold = threshold;
    runTransparentCopy(job, tolerant);
  };
  switch (type) {
    case HV_DATATYPE_UINT8:
      run(uint8_t{});
      break;
    case HV_DATATYPE_SINT8:
      run(int8_t{});
      break;
    case HV_DATATYPE_UINT16:
      run(uint16_t{});
      break;
    case HV_DATATYPE_SINT16:
      run(int16_t{});
      break;
    default:
      run(float{});
      break;
  }
  return HV_STATUS_SUCCESS;
}

// `data` holds the window only, tightly packed without row padding: width * height times the sum
// of the sample sizes, in bytes. The pointer advances by each sample's own size, so a uint8 and a
// uint16 band take 3 bytes per pixel.
HVStatus HVPixelBuffer::importInterleaved(const uint8_t* data) {
  if (bandCount_ == 1) {
    const size_t rowBytes = static_cast<size_t>(width_) * sampleSizes_[0];
    const size_t step = static_cast<size_t>(totalWidth_) * sampleSizes_[0];
    uint8_t* d = windowStarts_[0];
    for (uint32_t r = 0; r < height_; ++r, d += step, data += rowBytes) {
      std::memcpy(d, data, rowBytes);
    }
    return HV_STATUS_SUCCESS;
  }
  for (uint32_t r = 0; r < height_; ++r) {
    const size_t rowOffset = static_cast<size_t>(r) * totalWidth_;
    for (uint32_t c = 0; c < width_; ++c) {
      for (uint32_t b = 0; b < bandCount_; ++b) {
        const uint32_t size = sampleSizes_[b];
        std::memcpy(windowStarts_[b] + (rowOffset + c) * size, data, size);
        data += size;
      }
    }
  }
  return HV_STATUS_SUCCESS;
}

HVBandBufferSet::HVBandBufferSet(const HVPixel& layout) {
  try {
    layout_ = layout;
    bandCount_ = layout.getNumBands();
    bandBuffers_ = std::make_unique<HVByteBuffer[]>(bandCount_);
    // At least one element, so data() is not null for a layout without bands.
    bandData_.assign(bandCount_ == 0 ? 1 : bandCount_, nullptr);
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
}

HVBandBufferSet::~HVBandBufferSet() = default;

bool HVBandBufferSet::resize(uint64_t count) {
  // The loop goes on after a failure, so bands that fit are resized even when the result is false.
  bool ok = true;
  for (uint32_t b = 0; b < bandCount_; ++b) {
    const uint64_t bytes = count * layout_.getSample(b)->getByteSize();
    // count is tested on its own because the product could wrap for a huge one. 2^29 samples fail
    // for a float64 band, at 2^32 bytes, while a uint8 band in the same set is still resized.
    if (count > UINT32_MAX || bytes > UINT32_MAX) {
      // Too large for a buffer: leave it empty, as a failed growth does.
      bandBuffers_[b] = HVByteBuffer();
      bandData_[b] = nullptr;
      ok = false;
      continue;
    }
    bandBuffers_[b].resize(static_cast<uint32_t>(bytes));
    bandData_[b] = bandBuffers_[b].getData();
    ok = ok && bandData_[b] != nullptr;
  }
  return ok;
}

void HVBandBufferSet::fill(uint8_t value) {
  for (uint32_t b = 0; b < bandCount_; ++b) bandBuffers_[b].fill(value);
}

}  // namespace Halvern
