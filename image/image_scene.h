// HVImageScene: a scene bound to an image, so that it can be checked against
// the image, clipped to it and moved.
//
// The image is borrowed and must outlive the scene; the scene only asks it
// read-only questions (its size at a magnification, its magnification
// range). Every HVScene operation applies.
#pragma once

#include <cstdint>

#include "image/scene.h"
#include "support/status.h"

namespace Halvern {

class HVImage;

// How HVImageScene::set checks the scene it takes.
enum HVSceneCheckMode : int32_t {
  HV_SCENE_CHECK_NONE = 1,   // take it as it is
  HV_SCENE_CHECK_VALID = 2,  // it must be valid
  HV_SCENE_CHECK_CLIP = 3,   // clip it to the image; it must not clip to nothing
};

class HVImageScene : public HVScene {
 public:
  // The whole image at full resolution: (0, 0, width, height, 1.0).
  explicit HVImageScene(const HVImage* image);
  // The scene's values, bound to the image.
  HVImageScene(const HVImage* image, const HVScene& scene);
  HVImageScene(const HVImageScene& other) = default;
  HVImageScene& operator=(const HVImageScene& other) = default;

  const HVImage* getImage() const { return image_; }

  // False when x, y or the magnification is negative (or not a number), the
  // image cannot give its size at the magnification, the scene reaches past
  // that size, or the magnification lies outside the image's range. A scene
  // that ends exactly at the image's edge is valid.
  bool isValid() const;
  // Takes the scene's values, which stay taken whatever follows; then
  // checks them by the mode. HV_STATUS_IMAGE_INVALID_SCENE when the check
  // fails, HV_STATUS_BAD_CHECK_MODE for an unknown mode.
  HV_MUST_USE HVStatus set(const HVScene& scene, HVSceneCheckMode mode);
  // Intersects with the whole image at the scene's magnification; false
  // (scene unchanged) when nothing is left or the size cannot be had.
  bool clip();
  // Becomes the overlap with `other` (on the values alone; the own
  // magnification is kept). An overlap of 1e-8 or less in either direction
  // is empty, and so is anything with a NaN: false, scene unchanged.
  bool intersect(const HVScene& other);
  // set() of the scene moved by (dx, dy).
  HV_MUST_USE HVStatus translate(double dx, double dy, HVSceneCheckMode mode);
  // x, y, width and height each rounded half up on their own.
  void roundToPixels();

 private:
  const HVImage* image_;  // borrowed
};

}  // namespace Halvern
