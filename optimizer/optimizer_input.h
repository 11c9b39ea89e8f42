// The optimizer's view of its input as one image: the images of an OX3
// container shown side by side, with the questions the driver asks of them
// (the whole image's size, magnification range and georeferencing, the
// largest code-block size, and which part of a scene each image covers).
#pragma once

#include <cstdint>
#include <memory>

#include "image/scene.h"
#include "support/status.h"

namespace Halvern {

class HVImage;
class HVOX3FileContainer;

class HVOptimizerInputImage {
 public:
  virtual ~HVOptimizerInputImage() = default;
  // The whole input image: size, magnification range, georeferencing.
  virtual const HVImage& image() const = 0;
  // The largest code-block size of the images.
  virtual uint32_t getMaxBlockSize() const = 0;
  // Whether image `index` of the container's list meets `scene` (`meets`);
  // `clipped` is its part in the image's own pixel coordinates, `out` the
  // same part in the whole image's. The readers' status for an image that
  // cannot be read.
  HV_MUST_USE virtual HVStatus queryTile(uint32_t index, const HVScene& scene, HVScene& out,
                             HVScene& clipped, bool& meets) = 0;
};

// The view over an open container (borrowed; it must outlive the view),
// initialised. The statuses of the readers.
HV_MUST_USE HVStatus createOptimizerInputImage(HVOX3FileContainer* container,
                                   std::unique_ptr<HVOptimizerInputImage>& out);

}  // namespace Halvern
