// Fixture files held as bytes, for tests, programs and fuzz targets: files
// read and written whole, memory streams and containers over bytes, the
// items and metadata blocks in them, and the first image decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "ox3/container.h"
#include "ox3/item_key.h"
#include "support/status.h"
#include "support/stream.h"
#include "tools/pnm.h"

namespace Halvern::test {

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Empty when the file cannot be read.
std::vector<uint8_t> readBytes(const std::string& path);
bool fileExists(const std::string& path);

// A new opened memory stream holding the bytes at position 0.
std::unique_ptr<HVStream> memoryStreamOf(const std::vector<uint8_t>& bytes);
// The bytes of a memory stream (or any seekable stream), read from 0.
std::vector<uint8_t> streamBytes(HVStream& stream);

// A container over a stream of its own.
struct OpenedContainer {
  std::unique_ptr<HVStream> stream;
  std::unique_ptr<HVOX3FileContainer> container;
};
// Opens the bytes as a container (keeping the stream open).
HV_MUST_USE HVStatus openContainer(const std::vector<uint8_t>& bytes, OpenedContainer& out);

// The content of a type-2 item of a file; false when it has none.
bool typeTwoItem(const std::vector<uint8_t>& file, const HVOX3ItemId& id,
                 std::vector<uint8_t>& content);

// The database as a metadata block without markers (empty on failure).
std::vector<uint8_t> metadataBlock(const HVMetadataDatabase& database);
// Reads a metadata block without markers.
HV_MUST_USE HVStatus readMetadataBlock(const std::vector<uint8_t>& block, HVMetadataDatabase& database);

// Decodes the first image of a file at full resolution of its valid region.
HV_MUST_USE HVStatus decodeFirstImage(const std::vector<uint8_t>& bytes, HVPnmImage& out);

}  // namespace Halvern::test
