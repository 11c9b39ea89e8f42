// A whole read through an image stage, for tests, programs and fuzz targets.
#pragma once

#include <memory>

#include "image/image_stage.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "support/status.h"

namespace Halvern {

// Reads the scene through the stage into a new zero-filled buffer of the
// stage's layout; HV_STATUS_FAILURE for a stage without a layout or an empty
// scene.
HV_MUST_USE HVStatus readStageScene(HVImageStage& stage, const HVScene& scene,
                        std::unique_ptr<HVPixelBuffer>& buffer);

}  // namespace Halvern
