// The strip pipeline: images that can be read strip by strip.
//
// An image stage delivers a region of itself (an HVScene) strip by strip into
// an HVPixelBuffer. HVImageStage runs the read protocol (readBegin, readStrip
// once per strip, readEnd; or read, which does all of it) on top of the three
// operations every concrete stage supplies (decodeBegin, decodeStrip,
// decodeEnd), and reports progress and asks for interrupts around them.
//
//   HVImageSource  a stage that makes pixels itself; it owns its strip height.
//   HVImageReader  a source over an image file; may take its georeferencing
//                  from a world file.
//   HVImageFilter  a stage computed from one input stage; it answers the
//                  geometric questions by asking its input.
//
// Delegates handed to a stage are borrowed and must outlive its reads.
#pragma once

#include <cstdint>
#include <memory>

#include "image/image.h"
#include "image/scene.h"
#include "support/delegates.h"
#include "support/status.h"

namespace Halvern {

class HVFileSpec;
class HVPixelBuffer;
class HVStream;

// The plan of one read.
struct HVStageReadPlan {
  HVScene scene;
  int32_t stripHeight = 0;
  int32_t stripCount = 0;
};

class HVImageStage : public HVImage {
 public:
  HVImageStage();
  ~HVImageStage() override;

  // Borrowed; null means no progress reports / no interrupt checks.
  virtual void setProgressDelegate(HVProgressDelegate* delegate);
  virtual void setInterruptDelegate(HVInterruptDelegate* delegate);

  // Starts a read of the scene: keeps a copy of it, plans the strips (with
  // the stage's strip height), calls decodeBegin and reports progress 0.
  // HV_STATUS_IMAGE_INVALID_ARGUMENT when the strip height is 0 or beyond
  // the 32-bit signed range.
  HV_MUST_USE virtual HVStatus readBegin(const HVScene& scene);
  // decodeEnd, progress 1.0, then the plan and scene are dropped. On failure
  // they stay until the next readBegin or the destructor.
  HV_MUST_USE virtual HVStatus readEnd();
  // decodeStrip, then progress through the read scene.
  // HV_STATUS_IMAGE_INVALID_ARGUMENT outside a read.
  HV_MUST_USE virtual HVStatus readStrip(HVPixelBuffer& buffer, const HVScene& strip);

  virtual uint32_t getStripHeight() const = 0;
  HV_MUST_USE virtual HVStatus setStripHeight(uint32_t rows) = 0;
  // An estimate of the memory, in kilobytes, that reading the scene needs.
  virtual uint64_t getSceneKilobytes(const HVScene& scene) = 0;
  // The part of the scene that the stage can deliver; false when nothing.
  virtual bool clipScene(const HVScene& scene, HVScene& out) = 0;
  // The strips of the current read; 0 and an empty scene outside a read.
  virtual uint32_t getStripCount() const;
  virtual HVScene getStripScene(uint32_t index) const;
  // Removes every record of the stage's metadata database;
  // HV_STATUS_IMAGE_INTERNAL_ERROR before initialize.
  HV_MUST_USE virtual HVStatus clearMetadata();

  HV_MUST_USE virtual HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) = 0;
  HV_MUST_USE virtual HVStatus decodeBegin(const HVScene& scene) = 0;
  HV_MUST_USE virtual HVStatus decodeEnd() = 0;

  virtual HVProgressDelegate* getProgressDelegate() const { return progressDelegate_; }
  virtual HVInterruptDelegate* getInterruptDelegate() const { return interruptDelegate_; }
  // The stage a filter reads from; null for a source.
  virtual HVImageStage* getInputStage() const { return nullptr; }

  // Reads the whole scene into the top-left corner of the buffer's window,
  // strip by strip. The request is checked first (nothing changes when it
  // fails): magnification within range
  // (HV_STATUS_IMAGE_SCENE_MAG_OUT_OF_RANGE), scene no larger than the buffer's
  // window (HV_STATUS_IMAGE_INVALID_ARGUMENT), pixel layouts compatible
  // (HV_STATUS_IMAGE_MISMATCH_DATATYPE to HV_STATUS_IMAGE_MISMATCH_BANDS),
  // scene meets the image (HV_STATUS_IMAGE_INVALID_SCENE) and leaves it by no
  // more than rounding absorbs (HV_STATUS_IMAGE_SCENE_OUT_OF_RANGE).
  HV_MUST_USE HVStatus read(const HVScene& scene, HVPixelBuffer& buffer);
  // The scene of the current read; null outside a read.
  const HVScene* getReadScene() const { return readScene_.get(); }
  // Fills the scene-sized top-left part of the buffer's window (as far as
  // the window reaches) with the background pixel; nothing without one.
  // HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE for a background pixel of mixed or
  // 64-bit integer types, HV_STATUS_IMAGE_MISMATCH_DATATYPE or
  // HV_STATUS_IMAGE_MISMATCH_BANDS when its samples do not match the buffer's.
  HV_MUST_USE HVStatus fillWithBackground(const HVScene& scene, HVPixelBuffer& buffer) const;

 private:
  HV_MUST_USE HVStatus reportProgress(float value);
  HV_MUST_USE HVStatus checkRequest(const HVScene& scene, const HVPixelBuffer& buffer) const;

  std::unique_ptr<HVStageReadPlan> readPlan_;
  std::unique_ptr<HVScene> readScene_;
  HVProgressDelegate* progressDelegate_ = nullptr;    // borrowed
  HVInterruptDelegate* interruptDelegate_ = nullptr;  // borrowed
};

// Fills the scene-sized top-left part of the buffer's window with the pixel;
// the work of HVImageStage::fillWithBackground.
HV_MUST_USE HVStatus fillWithPixel(const HVPixel& pixel, const HVScene& scene, HVPixelBuffer& buffer);

class HVImageSource : public HVImageStage {
 public:
  static constexpr uint32_t kDefaultStripHeight = 16;

  HVImageSource();
  ~HVImageSource() override;

  uint32_t getStripHeight() const override { return stripHeight_; }
  HV_MUST_USE HVStatus setStripHeight(uint32_t rows) override;
  // Bytes per pixel x trunc(height) x trunc(width) / 1024; negative or
  // unusable sizes count as 0 and the estimate saturates.
  uint64_t getSceneKilobytes(const HVScene& scene) override;
  // The scene clipped to the image; `out` holds the scene as it stands
  // after the attempt, also when nothing is left.
  bool clipScene(const HVScene& scene, HVScene& out) override;

 private:
  uint32_t stripHeight_ = kDefaultStripHeight;
};

class HVImageReader : public HVImageSource {
 public:
  explicit HVImageReader(bool useWorldFile);
  ~HVImageReader() override;

  bool getUseWorldFile() const { return useWorldFile_; }

  // With the use-world-file flag set, takes the georeferencing from the
  // world-file stream when one is given, else from the world file beside
  // `imageFile` when that is given; the image's WKT is kept. `found` tells
  // whether a world file was read. Readers call it from initialize after
  // setting the dimensions.
  HV_MUST_USE HVStatus applyWorldFile(const HVFileSpec* imageFile, HVStream* worldFileStream, bool& found);

 private:
  bool useWorldFile_;
};

class HVImageFilter : public HVImageStage {
 public:
  // The input is owned (deleted with the filter) when ownsInput is set, else
  // borrowed and must outlive the filter.
  HVImageFilter(HVImageStage* input, bool ownsInput);
  ~HVImageFilter() override;

  // HVImage::initialize, then HV_STATUS_IMAGE_INVALID_ARGUMENT without an
  // input.
  HV_MUST_USE HVStatus initialize() override;

  // Passed to the input. Without an input: the HVImage rules for the size
  // and scaling, file size -1, the default strip height (setting it answers
  // HV_STATUS_IMAGE_INVALID_ARGUMENT), an estimate of 0 and no clip.
  HV_MUST_USE HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const override;
  int64_t getPhysicalFileSize() override;
  HV_MUST_USE HVStatus scaleCoordToMag(double value, double magnification, double& out) const override;
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double magnification, double& out) const override;
  uint32_t getStripHeight() const override;
  HV_MUST_USE HVStatus setStripHeight(uint32_t rows) override;
  uint64_t getSceneKilobytes(const HVScene& scene) override;
  bool clipScene(const HVScene& scene, HVScene& out) override;
  // The filter's own records, then the input's (so along a chain every
  // stage's).
  HV_MUST_USE HVStatus clearMetadata() override;

  HVImageStage* getInputStage() const override { return input_; }

 private:
  std::unique_ptr<HVImageStage> ownedInput_;  // set exactly when owned
  HVImageStage* input_;                       // borrowed unless ownedInput_
};

}  // namespace Halvern
