/*
 * Builds the chain that the decoding tests need, from bytes in memory to a container, then either
 * a reader or an image info, a decoder state and a stage, and reads scenes back as plain pictures.
 * Each link is constructed with a plain pointer to the one before it, so the links are dropped
 * from the last to the first before a container is opened again. A failing step returns its status
 * at once and the later links stay empty. The remaining helpers prepare input: encoder options,
 * scenes of a level, and files with a metadata item added.
 */
#include "tests/ox3/ox3_reader_testutil.h"

#include <cmath>
#include <cstring>

#include "image/metadata_block.h"
#include "image/pixel_buffer.h"
#include "ox3/item.h"
#include "ox3/item_key.h"
#include "ox3/item_tree.h"
#include "support/level.h"
#include "tests/ox3/description_edit_testutil.h"

namespace Halvern::test {

HVStatus openReader(const std::vector<uint8_t>& bytes, OpenedReader& out, uint32_t imageId,
                    uint32_t memoryModel) {
  // The old reader points into the container that openContainer is about to replace, so it has to
  // go first.
  out.reader.reset();
  HV_RETURN_IF_ERROR(openContainer(bytes, out.file));
  if (imageId == 0) {
    if (out.file.container->imageList().empty()) return HV_STATUS_READER_INVALID_FORMAT;
    imageId = out.file.container->imageList()[0].imageId;
  }
  out.reader = std::make_unique<HVOX3ImageReader>(out.file.container.get(), imageId, nullptr,
                                                  memoryModel, 2);
  // The reader stays in out even when this fails, so callers must check the status and not the
  // pointer.
  return out.reader->initialize();
}

HVStatus openStage(const std::vector<uint8_t>& bytes, OpenedStage& out, uint32_t decoderCode) {
  // Dropped in reverse order of construction: the stage uses the state, the state uses the info,
  // and the info uses the container.
  out.stage.reset();
  out.state.reset();
  out.info.reset();
  HV_RETURN_IF_ERROR(openContainer(bytes, out.file));
  if (out.file.container->imageList().empty()) return HV_STATUS_READER_INVALID_FORMAT;
  const uint32_t imageId = out.file.container->imageList()[0].imageId;
  out.info = std::make_unique<HVOX3FileImageInfo>(out.file.container.get(), imageId);
  HV_RETURN_IF_ERROR(out.info->initialize());
  out.state = std::make_unique<EditableDecoderState>(out.info.get(), decoderCode);
  HV_RETURN_IF_ERROR(out.state->initialize());
  out.stage = std::make_unique<HVOX3DecodeStage>(out.state.get());
  return HV_STATUS_SUCCESS;
}

HVOX3EncodeOptions encodeOptions(uint8_t levels, uint16_t blockSize) {
  HVOX3EncodeOptions options;
  options.levels = levels;
  options.codeBlockSize = blockSize;
  return options;
}

HVStatus openEncodedStage(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                          OpenedStage& out, uint32_t decoderCode) {
  std::vector<uint8_t> bytes;
  HV_RETURN_IF_ERROR(encodeOX3ToBytes(image, options, bytes));
  HV_RETURN_IF_ERROR(openStage(bytes, out, decoderCode));
  return out.stage->initialize();
}

HVStatus readScene(HVImageStage& stage, const HVScene& scene, HVPnmImage& out) {
  // Cleared at once and filled only after readEnd has succeeded, so a failed read leaves an empty
  // picture, never a partial one.
  out = HVPnmImage();
  const HVPixel* layout = stage.getPixelProps();
  if (layout == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  const int32_t width = scene.getPixelWidth();
  const int32_t height = scene.getPixelHeight();
  if (width <= 0 || height <= 0) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  std::unique_ptr<HVPixelBuffer> buffer;
  HV_RETURN_IF_ERROR(HVPixelBuffer::create(*layout, static_cast<uint32_t>(width),
                                           static_cast<uint32_t>(height), buffer));
  HV_RETURN_IF_ERROR(stage.readBegin(scene));
  const uint32_t strips = stage.getStripCount();
  for (uint32_t i = 0; i < strips; ++i) {
    const HVScene strip = stage.getStripScene(i);
    // Scene positions are floating point, so the difference is rounded to the nearest row: 63.9999
    // gives row 64, where plain truncation would give 63.
    const int64_t row = static_cast<int64_t>(std::floor(strip.getY() - scene.getY() + 0.5));
    const int32_t rows = strip.getPixelHeight();
    // The view below is a window on the picture's rows, so a strip reaching outside them must be
    // refused before the view is made. row has 64 bits, which keeps the sum from overflowing.
    if (row < 0 || rows <= 0 || row + rows > height) {
      (void)stage.readEnd();  // cleanup
      return HV_STATUS_IMAGE_INVALID_ARGUMENT;
    }
    // The view shares the samples of the whole buffer, so each strip is decoded straight into its
    // final rows and nothing is copied afterwards.
    HVPixelBuffer view(*buffer, 0, static_cast<uint32_t>(row), static_cast<uint32_t>(width),
                       static_cast<uint32_t>(rows));
    const HVStatus status = stage.readStrip(view, strip);
    if (status != HV_STATUS_SUCCESS) {
      (void)stage.readEnd();  // cleanup
      return status;
    }
  }
  // Unlike in the cleanup paths, where the earlier error is the one returned, a failure to end the
  // read counts here, even though the strips were all decoded.
  HV_RETURN_IF_ERROR(stage.readEnd());

  const uint16_t bands = buffer->getNumBands();
  const uint32_t size = buffer->getSampleSize(0);
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.bands = bands;
  out.maxValue = size == 1 ? 255 : 65535;
  out.samples.assign(size_t{out.width} * out.height * bands, 0);
  for (uint16_t b = 0; b < bands; ++b) {
    const uint8_t* plane = buffer->getWindowPlane(b);
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        const uint8_t* s = plane + (size_t{y} * buffer->getTotalWidth() + x) * size;
        uint16_t v = 0;
        if (size == 1) {
          v = *s;
        } else {
          // Copying the bytes reads a 16-bit sample without requiring the address to be aligned.
          std::memcpy(&v, s, sizeof(v));
        }
        out.sample(x, y, b) = v;
      }
    }
  }
  return HV_STATUS_SUCCESS;
}

HVScene levelScene(uint32_t width, uint32_t height, int32_t level) {
  uint32_t w = 0;
  uint32_t h = 0;
  // A size that cannot be computed gives a default scene, as this function has no status to
  // return. For 150 by 100 at level 2 the scene is 38 by 25 at magnification 0.25.
  if (sizeAtLevel(width, height, level, w, h) != HV_STATUS_SUCCESS) return HVScene();
  return HVScene(0.0, 0.0, w, h, levelToMag(level));
}

HVStatus withMetadata(const std::vector<uint8_t>& bytes, const HVMetadataDatabase& metadata,
                      std::vector<uint8_t>& out) {
  return withEditedTree(
      bytes,
      [&](HVOX3ItemTree& tree) -> HVStatus {
        std::unique_ptr<HVStream> block(newMemoryStream());
        if (!block) return HV_STATUS_OX3_IO_ERROR;
        HVMetadataBinaryWriter writer(&metadata, block.get(), false);
        HV_RETURN_IF_ERROR(writer.write());
        auto item = std::make_unique<HVOX3PositionedBlobItem>(
            HVOX3ItemKey(HV_OX3_ITEM_POSITIONED_BLOB, HV_OX3_ITEM_ID_METADATA, 0, 0));
        // The item is given the block's bytes, as the stream itself is gone when this callback
        // returns.
        item->setData(streamBytes(*block));
        tree.insertItemTree(nullptr, std::move(item));
        return HV_STATUS_SUCCESS;
      },
      out);
}

}  // namespace Halvern::test
