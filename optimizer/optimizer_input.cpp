#include "optimizer/optimizer_input.h"

#include <new>

#include "ox3/container.h"
#include "tiled/tiled_reader.h"

namespace Halvern {

namespace {

// Reader settings of the optimizer's input: every native tile chooses its
// memory model by its estimate (unless their sum asks for the partial one).
// Stream usage 3 does not keep a stream open between strips (only usage 2,
// HV_OX2_READER_KEEP_OPEN_USAGE, does): an embedded OX2 tile opens its
// stream for each strip it decodes and closes it after; native tiles do not
// read the usage.
constexpr uint32_t kInputMemoryModel = HV_TILED_READER_MEMORY_BY_ESTIMATE;
constexpr uint32_t kInputStreamUsage = 3;

// The container's images through the tiled reader.
class HVTiledInput final : public HVOptimizerInputImage {
 public:
  explicit HVTiledInput(std::unique_ptr<HVOvrinTiledImageReader> reader)
      : reader_(std::move(reader)) {}

  const HVImage& image() const override { return *reader_; }
  uint32_t getMaxBlockSize() const override { return reader_->getMaxBlockSize(); }
  HV_MUST_USE HVStatus queryTile(uint32_t index, const HVScene& scene, HVScene& out, HVScene& clipped,
                     bool& meets) override {
    return reader_->queryTile(index, scene, out, clipped, meets);
  }

 private:
  std::unique_ptr<HVOvrinTiledImageReader> reader_;
};

}  // namespace

HVStatus createOptimizerInputImage(HVOX3FileContainer* container,
                                   std::unique_ptr<HVOptimizerInputImage>& out) {
  out.reset();
  if (container == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  std::unique_ptr<HVOvrinTiledImageReader> reader(new (std::nothrow) HVOvrinTiledImageReader(
      container, nullptr, 0, nullptr, kInputMemoryModel, kInputStreamUsage));
  if (reader == nullptr) return HV_STATUS_NO_MEMORY;
  HV_RETURN_IF_ERROR(reader->initialize());
  out = std::make_unique<HVTiledInput>(std::move(reader));
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
