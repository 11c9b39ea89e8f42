/*
 * Fills Stream structures for the reader tests: a patterned image without levels, or a constant
 * one with a chosen number of them, both coded through fixedCodeBand. Metadata can be attached
 * afterwards with setMetadata, and buildStream then turns the structure into bytes.
 */
#include "tests/ox2/ox2_reader_testutil.h"

#include "tools/fixture_files.h"

namespace Halvern::ox2test {

HVMetadataDatabase noDitherMetadata() {
  HVMetadataDatabase database;
  const uint8_t one = 1;
  (void)database.add(HVMetadataRecord(HV_TAG_IMAGE_NO_DITHER, HV_METADATA_TYPE_UINT8,
                                      &one));  // a fresh database takes it
  return database;
}

// For coordinates that are not negative the remainder stays in 0 to 75, within what the fixed code
// can carry. At (3, 2) in band 0 it is 9 + 14 = 23.
int patternValue(int32_t x, int32_t y, uint32_t band) {
  return static_cast<int>((x * 3 + y * 7 + band * 11) % 76);
}

Stream patternStream(uint32_t width, uint32_t height, uint32_t bands,
                     const std::function<int(int32_t, int32_t, uint32_t)>& value) {
  Stream s;
  s.bands = bands;
  s.levels = 0;
  s.width = width;
  s.height = height;
  Tile tile;
  tile.rect = HVRect(0, 0, static_cast<int32_t>(width) - 1, static_cast<int32_t>(height) - 1);
  for (uint32_t b = 0; b < bands; ++b) {
    tile.bands.push_back(fixedCodeBand(
        tile.rect, 8, 8, [&value, b](int32_t x, int32_t y) { return value(x, y, b); }));
  }
  Subband subband;
  subband.tiles.push_back(tile);
  s.subbands.push_back(subband);
  return s;
}

Stream constantStream(uint32_t width, uint32_t height, uint32_t bands, uint32_t levels, int value) {
  Stream s;
  s.bands = bands;
  s.levels = levels;
  s.width = width;
  s.height = height;
  const uint32_t scale = uint32_t{1} << levels;
  // Rounded up, so a partial group of pixels still gets its sample: width 9 with 2 levels gives (9
  // + 3) / 4 = 3.
  const int32_t llWidth = static_cast<int32_t>((width + scale - 1) / scale);
  const int32_t llHeight = static_cast<int32_t>((height + scale - 1) / scale);
  Tile tile;
  tile.rect = HVRect(0, 0, llWidth - 1, llHeight - 1);
  for (uint32_t b = 0; b < bands; ++b) {
    Band band =
        fixedCodeBand(tile.rect, 8, 8, [value, b](int32_t, int32_t) { return b == 0 ? value : 0; });
    band.step = static_cast<float>(scale);
    tile.bands.push_back(band);
  }
  Subband ll;
  ll.tiles.push_back(tile);
  s.subbands.push_back(ll);
  // Two levels give detail subbands 1 to 6. They are listed although absent, because buildStream
  // writes one offset per listed subband.
  for (uint32_t i = 1; i < 3 * levels + 1; ++i) {
    Subband detail;
    detail.present = false;
    s.subbands.push_back(detail);
  }
  return s;
}

void setMetadata(Stream& stream, const HVMetadataDatabase& database) {
  stream.hasMetadata = true;
  stream.metadata = test::metadataBlock(database);
}

}  // namespace Halvern::ox2test
