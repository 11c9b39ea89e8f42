// The memory into which image stages deliver pixels.
//
// HVPixelBuffer holds one plane of samples per band of a pixel layout, all
// planes of the same total width (the row stride, in samples) and total
// height, and a rectangular window into them that an operation works on.
// A buffer either allocates and owns its planes (zero-filled) or borrows a
// plane array that someone else owns; a window view borrows the planes of
// another buffer, which is how a strip of a larger read is delivered in
// place. Samples are kept in their data type's native in-memory form.
//
// HVBandBufferSet keeps one growable byte buffer per band, so that a
// temporary HVPixelBuffer can be placed on the same memory strip after strip.
//
// Construction reports failure by throwing HVUtilException: with
// HV_STATUS_NO_MEMORY when the planes cannot be had (also for sizes beyond
// kMaxBufferBytes or kMaxPixels, which are refused before anything is
// allocated), and with HV_STATUS_IMAGE_INVALID_ARGUMENT for a window view
// that would leave its parent's window. HVPixelBuffer::create is the form
// that answers a status instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/byte_buffer.h"
#include "image/pixel.h"
#include "support/status.h"

namespace Halvern {

class HVPixelBuffer {
 public:
  // Owned planes larger than this in sum are refused before allocation.
  static constexpr uint64_t kMaxBufferBytes = uint64_t{1} << 34;
  // A buffer's total width x total height may not exceed this, so that
  // every pixel count of the buffer fits in 32 bits.
  static constexpr uint64_t kMaxPixels = UINT32_MAX;

  // A buffer whose window is its whole allocation. With `planes`, the buffer
  // borrows that array of band-count plane pointers and the planes it points
  // to (both must outlive it); each plane must hold total width x total
  // height samples. Without, it allocates zero-filled planes and owns them.
  HVPixelBuffer(const HVPixel& layout, uint32_t totalWidth, uint32_t totalHeight,
                uint8_t* const* planes = nullptr);
  // A view of `parent`'s planes whose window starts at (parent x0 + dx,
  // parent y0 + dy) and has the given size; it must lie inside the parent's
  // window. The parent must outlive the view.
  HVPixelBuffer(const HVPixelBuffer& parent, uint32_t dx, uint32_t dy, uint32_t width,
                uint32_t height);
  HVPixelBuffer(const HVPixelBuffer&) = delete;
  HVPixelBuffer& operator=(const HVPixelBuffer&) = delete;
  ~HVPixelBuffer();

  // Owning construction that answers HV_STATUS_NO_MEMORY in place of
  // throwing.
  HV_MUST_USE static HVStatus create(const HVPixel& layout, uint32_t totalWidth, uint32_t totalHeight,
                         std::unique_ptr<HVPixelBuffer>& out);
  // Whether a view at (dx, dy) of the given size fits the buffer's window.
  bool windowFits(uint32_t dx, uint32_t dy, uint32_t width, uint32_t height) const;

  uint8_t* const* getBandData() const { return planes_; }
  const HVPixel& getPixelProps() const { return layout_; }
  uint16_t getNumBands() const { return bandCount_; }
  uint32_t getTotalWidth() const { return totalWidth_; }
  uint32_t getTotalHeight() const { return totalHeight_; }
  uint32_t getX0() const { return x0_; }
  uint32_t getY0() const { return y0_; }
  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }
  // Width x height of the window.
  uint32_t getPixelCount() const;
  // The window's first sample of the band; null for a band out of range.
  uint8_t* getWindowPlane(uint32_t band) const;
  // Bytes of one sample of the band.
  uint32_t getSampleSize(uint32_t band) const;

  // Copies the source's window into the top-left corner of this buffer's
  // window. Without a transparent pixel every sample is copied. With one,
  // source pixels equal to it are skipped; with a tolerance above 0 (capped
  // at 1) pixels near it are weighed against the destination's pixel as
  // well. HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE for a transparent copy from a
  // source whose data type is not uint8, sint8, uint16, sint16 or float32;
  // HV_STATUS_IMAGE_INVALID_ARGUMENT when the source window is larger than this
  // one, and HV_STATUS_IMAGE_MISMATCH_DATATYPE or
  // HV_STATUS_IMAGE_MISMATCH_BANDS when the two layouts do not agree in band
  // count or sample sizes (nothing is copied then).
  HV_MUST_USE HVStatus copyFrom(const HVPixelBuffer& source, const HVPixel* transparent = nullptr,
                    double tolerance = -1.0);

  // Fills the window from pixel-interleaved samples: pixel after pixel, the
  // bands of a pixel in order, rows without gaps. Always 0.
  HV_MUST_USE HVStatus importInterleaved(const uint8_t* data);

 private:
  void setUp(const HVPixel& layout, uint32_t totalWidth, uint32_t totalHeight, uint32_t x0,
             uint32_t y0, uint32_t width, uint32_t height);
  void allocatePlanes();

  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };

  // The plane array: ownedPlaneArray_'s data, the borrowed array, or the
  // parent's plane array for a view.
  uint8_t* const* planes_ = nullptr;
  std::vector<uint8_t*> windowStarts_;
  std::vector<std::unique_ptr<uint8_t, FreeDeleter>> ownedPlanes_;
  std::vector<uint8_t*> ownedPlaneArray_;
  std::vector<uint32_t> sampleSizes_;
  HVPixel layout_;
  uint16_t bandCount_ = 0;
  uint32_t totalWidth_ = 0;
  uint32_t totalHeight_ = 0;
  uint32_t x0_ = 0;
  uint32_t y0_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  // Work arrays of the transparent copies, kept from call to call.
  std::vector<uint8_t> transparentValues_;
  std::vector<const uint8_t*> sourceRows_;
  std::vector<uint8_t*> destRows_;
};

class HVBandBufferSet {
 public:
  explicit HVBandBufferSet(const HVPixel& layout);
  HVBandBufferSet(const HVBandBufferSet&) = delete;
  HVBandBufferSet& operator=(const HVBandBufferSet&) = delete;
  ~HVBandBufferSet();

  // Makes every band buffer hold `count` samples of its band. False when a
  // buffer could not grow (that buffer is then empty), or when the byte size
  // does not fit a buffer.
  bool resize(uint64_t count);
  // The data of each band after the last resize; after a successful resize
  // it serves as the plane array of an HVPixelBuffer of at most `count`
  // samples.
  uint8_t* const* getBandData() const { return bandData_.data(); }
  // Sets every byte of every band buffer's current size to the value.
  void fill(uint8_t value);
  const HVPixel& getPixelProps() const { return layout_; }

 private:
  std::unique_ptr<HVByteBuffer[]> bandBuffers_;
  HVPixel layout_;
  uint16_t bandCount_ = 0;
  std::vector<uint8_t*> bandData_;
};

}  // namespace Halvern
