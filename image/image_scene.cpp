/*
 * Binds a rectangle at a magnification to an image and answers whether it lies inside, trims it,
 * moves it or snaps it to whole pixels. New values enter through set, which stores them and then
 * hands over to isValid or clip; translate is a shifted set. clip builds the image's full
 * rectangle at the scene's own magnification and leaves the arithmetic to intersect.
 */
#include "image/image_scene.h"

#include <algorithm>
#include <cmath>

#include "image/image.h"

namespace Halvern {

namespace {

// An overlap of this much or less is empty.
constexpr double kEmptyExtent = 1e-8;

}  // namespace

HVImageScene::HVImageScene(const HVImage* image)
    : HVScene(0.0, 0.0, image != nullptr ? static_cast<double>(image->getWidth()) : 0.0,
              image != nullptr ? static_cast<double>(image->getHeight()) : 0.0, 1.0),
      image_(image) {}

HVImageScene::HVImageScene(const HVImage* image, const HVScene& scene)
    : HVScene(scene), image_(image) {}

// The edges are compared with the size getDimsAtMag gives at this magnification: an image 100 wide
// at 0.5, under HVImage's own rule, gives 50, so a right edge of 50 passes and 50.1 fails.
bool HVImageScene::isValid() const {
  const double mag = getMagnification();
  // Written so that a NaN fails too.
  if (!(getX() >= 0.0) || !(getY() >= 0.0) || !(mag >= 0.0)) return false;
  if (image_ == nullptr) return false;
  uint32_t width = 0;
  uint32_t height = 0;
  if (image_->getDimsAtMag(mag, width, height) != HV_STATUS_SUCCESS) return false;
  if (!(getRight() <= static_cast<double>(width)) ||
      !(getBottom() <= static_cast<double>(height))) {
    return false;
  }
  if (mag > image_->getMaxMag()) return false;
  if (mag < image_->getMinMag()) return false;
  return true;
}

HVStatus HVImageScene::set(const HVScene& scene, HVSceneCheckMode mode) {
  HVScene::operator=(scene);
  switch (mode) {
    case HV_SCENE_CHECK_NONE:
      return HV_STATUS_SUCCESS;
    case HV_SCENE_CHECK_VALID:
      return isValid() ? HV_STATUS_SUCCESS : HV_STATUS_IMAGE_INVALID_SCENE;
    case HV_SCENE_CHECK_CLIP:
      return clip() ? HV_STATUS_SUCCESS : HV_STATUS_IMAGE_INVALID_SCENE;
  }
  return HV_STATUS_BAD_CHECK_MODE;
}

bool HVImageScene::clip() {
  if (image_ == nullptr) return false;
  uint32_t width = 0;
  uint32_t height = 0;
  const double mag = getMagnification();
  if (image_->getDimsAtMag(mag, width, height) != HV_STATUS_SUCCESS) return false;
  return intersect(HVScene(0.0, 0.0, static_cast<double>(width), static_cast<double>(height), mag));
}

bool HVImageScene::intersect(const HVScene& other) {
  // min and max would pass over a NaN silently.
  for (const double v : {getX(), getY(), getRight(), getBottom(), other.getX(), other.getY(),
                         other.getRight(), other.getBottom()}) {
    if (std::isnan(v)) return false;
  }
  const double left = std::max(getX(), other.getX());
  const double top = std::max(getY(), other.getY());
  const double right = std::min(getRight(), other.getRight());
  const double bottom = std::min(getBottom(), other.getBottom());
  // Must come before the fabs test below, which would read a gap of 5 between the two scenes as an
  // extent of 5.
  if (left > right || top > bottom) return false;
  if (!(std::fabs(right - left) > kEmptyExtent) || !(std::fabs(bottom - top) > kEmptyExtent)) {
    return false;
  }
  HVScene::operator=(HVScene(left, top, right - left, bottom - top, getMagnification()));
  return true;
}

HVStatus HVImageScene::translate(double dx, double dy, HVSceneCheckMode mode) {
  return set(HVScene(getX() + dx, getY() + dy, getWidth(), getHeight(), getMagnification()), mode);
}

void HVImageScene::roundToPixels() {
  // The far edges are not rounded themselves: x 0.4 and width 1.4 become 0 and 1, so the right
  // edge moves from 1.8 to 1.
  HVScene::operator=(HVScene(roundHalfUp(getX()), roundHalfUp(getY()), roundHalfUp(getWidth()),
                             roundHalfUp(getHeight()), getMagnification()));
}

}  // namespace Halvern
