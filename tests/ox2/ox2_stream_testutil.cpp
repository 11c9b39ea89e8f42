/*
 * Serialises a Stream structure into OX2 bytes and offers helpers that make its band data and wrap
 * the bytes in a readable memory stream. buildStream writes zero words where offsets belong and
 * patches them once the segments they point to have a position. An offset left at zero therefore
 * marks something absent. The same positions go into an optional Layout, which lets tests damage
 * chosen words.
 */
#include "tests/ox2/ox2_stream_testutil.h"

#include <cstring>

namespace Halvern::ox2test {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

namespace {

// Needs four bytes already written at this position; putU32 is the one that appends.
void patchU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t here(const std::vector<uint8_t>& out) { return static_cast<uint32_t>(out.size()); }

}  // namespace

std::vector<uint8_t> buildStream(const Stream& s, Layout* layout) {
  std::vector<uint8_t> out = {'o', 'v', 'r', 'n', s.version[0], s.version[1], s.version[2]};
  putU32(out, s.bands);
  putU32(out, s.levels);
  putU32(out, s.width);
  putU32(out, s.height);
  const size_t subbandTable = out.size();
  // One zero per subband, absent ones included, which keeps the table index equal to the subband
  // index.
  for (size_t i = 0; i < s.subbands.size(); ++i) putU32(out, 0);
  size_t metadataField = 0;
  if (s.hasMetadata) {
    out.push_back(0xFF);
    out.push_back(0xD0);
    metadataField = out.size();
    putU32(out, 0);
  }
  if (s.hasCrop) {
    out.push_back(0xFF);
    out.push_back(0xD2);
    for (int32_t v : s.crop) putU32(out, static_cast<uint32_t>(v));
    putU32(out, static_cast<uint32_t>(s.removedLevels));
  }
  if (s.endMarker) {
    out.push_back(0xFF);
    out.push_back(0xD3);
  }

  Layout local;
  Layout& lay = layout ? *layout : local;
  // Cleared first, so a Layout used for an earlier stream carries nothing over.
  lay = Layout();
  lay.subbandOffsets.assign(s.subbands.size(), 0);
  lay.bandOffsets.resize(s.subbands.size());
  lay.blockOffsets.resize(s.subbands.size());
  for (size_t i = 0; i < s.subbands.size(); ++i) {
    const Subband& sb = s.subbands[i];
    if (!sb.present) continue;
    lay.subbandOffsets[i] = here(out);
    patchU32(out, subbandTable + 4 * i, here(out));
    out.push_back(0xFF);
    out.push_back(0xAC);
    out.push_back(sb.ditherX);
    out.push_back(sb.ditherY);
    putU32(out, static_cast<uint32_t>(sb.tiles.size()));
    // The entries of a subband's tiles stand together ahead of the band data, so their positions
    // are kept here until the band offsets are known.
    std::vector<size_t> entries;
    for (const Tile& t : sb.tiles) {
      entries.push_back(out.size());
      for (uint32_t b = 0; b < s.bands; ++b) putU32(out, 0);
      putU32(out, static_cast<uint32_t>(t.rect.x0));
      putU32(out, static_cast<uint32_t>(t.rect.y0));
      putU32(out, static_cast<uint32_t>(t.rect.x1));
      putU32(out, static_cast<uint32_t>(t.rect.y1));
    }
    lay.bandOffsets[i].resize(sb.tiles.size());
    lay.blockOffsets[i].resize(sb.tiles.size());
    for (size_t t = 0; t < sb.tiles.size(); ++t) {
      const Tile& tile = sb.tiles[t];
      lay.bandOffsets[i][t].assign(s.bands, 0);
      lay.blockOffsets[i][t].resize(s.bands);
      // A tile may list fewer bands than the stream declares; those missing keep offset 0, just
      // like bands marked as not present.
      for (uint32_t b = 0; b < s.bands && b < tile.bands.size(); ++b) {
        const Band& band = tile.bands[b];
        if (!band.present) continue;
        lay.bandOffsets[i][t][b] = here(out);
        patchU32(out, entries[t] + 4 * b, here(out));
        out.push_back(0xFF);
        out.push_back(0xAA);
        out.insert(out.end(), band.counts, band.counts + 16);
        out.insert(out.end(), band.symbols.begin(), band.symbols.end());
        // The bits are copied unchanged, so NaN and infinite steps reach the stream too. Step 1
        // becomes 3F 80 00 00.
        uint32_t stepBits;
        std::memcpy(&stepBits, &band.step, 4);
        putU32(out, stepBits);
        putU32(out, band.blockWidth);
        putU32(out, band.blockHeight);
        const size_t table = out.size();
        // The whole table precedes the first block, hence two loops; the offset of block 2 is
        // patched at table + 8.
        for (size_t j = 0; j < band.blocks.size(); ++j) putU32(out, 0);
        for (size_t j = 0; j < band.blocks.size(); ++j) {
          lay.blockOffsets[i][t][b].push_back(here(out));
          patchU32(out, table + 4 * j, here(out));
          out.insert(out.end(), band.blocks[j].begin(), band.blocks[j].end());
        }
      }
    }
  }
  if (s.hasMetadata) {
    lay.metadataOffset = here(out);
    patchU32(out, metadataField, here(out));
    out.push_back(0xFF);
    out.push_back(0xD1);
    out.insert(out.end(), s.metadata.begin(), s.metadata.end());
  }
  out.insert(out.end(), s.trailer.begin(), s.trailer.end());
  return out;
}

// Gives 149 symbols, 107 to 255, codes of 8 bits each, so one coefficient is exactly one byte. The
// codes run from 0 to 148 and never produce 0xFF, the first byte of a marker.
void setFixedCode(Band& band) {
  std::memset(band.counts, 0, sizeof(band.counts));
  band.counts[7] = 149;
  band.symbols.clear();
  for (int s = 107; s <= 255; ++s) band.symbols.push_back(static_cast<uint8_t>(s));
}

// The values must lie in -73 to 75, since value + 73 is the code byte: 0 is written as 73, which
// selects symbol 107 + 73 = 180. Block sizes must not be zero, or the loops would not advance.
Band fixedCodeBand(const HVRect& tileRect, uint32_t blockWidth, uint32_t blockHeight,
                   const std::function<int(int32_t, int32_t)>& value) {
  Band band;
  setFixedCode(band);
  band.blockWidth = blockWidth;
  band.blockHeight = blockHeight;
  // 64-bit counters can step past a tile edge near the 32-bit limit without overflowing.
  for (int64_t by = tileRect.y0; by <= tileRect.y1; by += blockHeight) {
    for (int64_t bx = tileRect.x0; bx <= tileRect.x1; bx += blockWidth) {
      std::vector<uint8_t> block = {0xFF, 0xA3};
      // Blocks at the right and bottom are cut to the tile: columns 0 to 9 in blocks of 8 give 0
      // to 7 and 8 to 9.
      const int64_t ey = std::min<int64_t>(by + blockHeight - 1, tileRect.y1);
      const int64_t ex = std::min<int64_t>(bx + blockWidth - 1, tileRect.x1);
      for (int64_t y = by; y <= ey; ++y) {
        for (int64_t x = bx; x <= ex; ++x) {
          block.push_back(static_cast<uint8_t>(
              value(static_cast<int32_t>(x), static_cast<int32_t>(y)) + 73));
        }
      }
      band.blocks.push_back(block);
    }
  }
  return band;
}

std::vector<uint8_t> emptyBlock() { return {0xFF, 0xA3}; }

std::unique_ptr<HVDynamicMemStream> memoryStream(const std::vector<uint8_t>& bytes) {
  auto stream = std::make_unique<HVDynamicMemStream>();
  stream->initialize(static_cast<uint32_t>(bytes.size() + 16), 2.0f);
  stream->open();
  if (!bytes.empty()) stream->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Writing leaves the position behind the last byte, so it is set back for the reader to start at
  // the signature.
  stream->seek(0, HV_SEEK_BEGIN);
  return stream;
}

}  // namespace Halvern::ox2test
