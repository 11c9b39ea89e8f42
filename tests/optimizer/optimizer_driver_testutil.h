// Helpers for the driver and tool tests: a scratch directory per test,
// files of bytes, fixture inputs with a metadata block, and the contents of
// an output's items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "ox3/item_key.h"
#include "support/status.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"

namespace Halvern::test {

// A new directory under /tmp, named after the running test; removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Empty when the file cannot be read.
std::vector<uint8_t> readBytes(const std::string& path);
bool fileExists(const std::string& path);

// The database as a metadata block without markers (empty on failure).
std::vector<uint8_t> metadataBlock(const HVMetadataDatabase& database);
// Reads a metadata block without markers.
HV_MUST_USE HVStatus readMetadataBlock(const std::vector<uint8_t>& block, HVMetadataDatabase& database);

// Appends a metadata item of image `imageId` holding `content` to a file.
std::vector<uint8_t> withMetadataItem(std::vector<uint8_t> file, uint32_t imageId,
                                      const std::vector<uint8_t>& content);
// The content of a type-2 item of a file; false when it has none.
bool typeTwoItem(const std::vector<uint8_t>& file, const HVOX3ItemId& id,
                 std::vector<uint8_t>& content);

// The image `levels` levels down, as an input encoded with `options` gives
// it (options.levels must be at least `levels`).
HV_MUST_USE HVStatus reducedImageWith(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                          uint8_t levels, HVPnmImage& out);

}  // namespace Halvern::test
