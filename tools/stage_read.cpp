/*
 * Allocates a buffer sized to the scene from the stage's pixel layout, then has the stage fill it.
 */
#include "tools/stage_read.h"

namespace Halvern {

HVStatus readStageScene(HVImageStage& stage, const HVScene& scene,
                        std::unique_ptr<HVPixelBuffer>& buffer) {
  // Cleared first, so the early returns leave the caller with a null buffer.
  buffer.reset();
  if (stage.getPixelProps() == nullptr) return HV_STATUS_FAILURE;
  const int32_t w = scene.getPixelWidth();
  const int32_t h = scene.getPixelHeight();
  if (w <= 0 || h <= 0) return HV_STATUS_FAILURE;
  HV_RETURN_IF_ERROR(HVPixelBuffer::create(*stage.getPixelProps(), static_cast<uint32_t>(w),
                                           static_cast<uint32_t>(h), buffer));
  return stage.read(scene, *buffer);
}

}  // namespace Halvern
