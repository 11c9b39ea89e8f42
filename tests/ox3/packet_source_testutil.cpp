/*
 * Makes the images that packet tests run on and checks blocks against them. Random planes are
 * encoded block by block into a slot table, the table is written to a memory stream, and the
 * stream's bytes are indexed into a packet store. The resulting image keeps planes, table, bytes
 * and store side by side, so a test can compare what a source delivers with either the packets or
 * the samples. Decoding a block and comparing it with the planes closes the circle.
 */
#include "tests/ox3/packet_source_testutil.h"

#include <sstream>

#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/packet_cursor.h"

namespace Halvern {

// The two rates are applied one after the other: a skipped row loses all its blocks, and the
// remaining blocks are then drawn one by one. The band loop is inside, so a skipped block is zero
// in all bands.
HVTestSubbandPlanes makeRandomSubbands(const HVOX3ImageDesc& desc, double zeroBlocks,
                                       double zeroRows, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  HVTestSubbandPlanes planes(desc.subbandCount);
  const uint32_t b = desc.codeBlockSize;
  for (uint32_t s = 0; s < desc.subbandCount; ++s) {
    const uint32_t w = desc.subbandWidth(s);
    const uint32_t h = desc.subbandHeight(s);
    planes[s].assign(desc.bandCount, std::vector<int32_t>(size_t{w} * h, 0));
    for (uint32_t row = 0; row < desc.blocksDown(s); ++row) {
      if (u(rng) < zeroRows) continue;
      for (uint32_t col = 0; col < desc.blocksAcross(s); ++col) {
        if (u(rng) < zeroBlocks) continue;
        // Magnitudes of up to `bits` bits, a third of the samples zero.
        const uint32_t bits = 1 + rng() % 14;
        for (uint16_t band = 0; band < desc.bandCount; ++band) {
          // The min cuts partial blocks at the subband's edge. With height 130 and blocks of 64,
          // row 2 covers only rows 128 and 129.
          for (uint32_t y = row * b; y < std::min(h, (row + 1) * b); ++y) {
            for (uint32_t x = col * b; x < std::min(w, (col + 1) * b); ++x) {
              if (rng() % 3 == 0) continue;
              // The mask keeps the low bits: bits = 3 gives magnitudes 0 to 7, and the largest,
              // bits = 14, gives 16383. Since m itself can be 0, a block that was not skipped may
              // still have no non-zero sample.
              const int32_t m = static_cast<int32_t>(rng() & ((1u << bits) - 1));
              planes[s][band][size_t{y} * w + x] = (rng() & 1) ? -m : m;
            }
          }
        }
      }
    }
  }
  return planes;
}

// Copies the bytes, so the entries stay valid after the packets are cleared or fetched anew. An
// empty slot keeps its place with present unset.
std::vector<HVTestPacket> tableEntriesOf(const HVOX3Packet* packets, uint32_t slots) {
  std::vector<HVTestPacket> out(slots);
  for (uint32_t i = 0; i < slots; ++i) {
    const HVOX3Packet& p = packets[i];
    if (!p.isLoaded()) continue;
    out[i].present = true;
    out[i].raw = p.isRaw();
    out[i].key = p.key;
    out[i].bytes.assign(p.data, p.data + p.length);
  }
  return out;
}

HVStatus encodeSubbands(const HVOX3ImageDesc& desc, const HVTestSubbandPlanes& planes,
                        HVTestSlotTable& table) {
  table = HVTestSlotTable();
  table.blocks.resize(desc.subbandCount);
  const uint32_t slots = uint32_t{desc.bandCount} * desc.packetsPerBlockBand;
  std::vector<HVOX3Packet> packets(slots);
  std::vector<HVOX3Packet*> bandPackets(desc.bandCount);
  std::vector<const int32_t*> bandPlanes(desc.bandCount);
  HVDistortionTables tables(7);
  for (uint32_t s = 0; s < desc.subbandCount; ++s) {
    const uint8_t code = static_cast<uint8_t>(s);
    tables.weight = subbandEnergyFactor(code);
    table.blocks[s].resize(desc.blockCount(s));
    for (uint32_t block = 0; block < desc.blockCount(s); ++block) {
      const HVRect r = desc.blockRect(s, block);
      for (uint16_t band = 0; band < desc.bandCount; ++band) {
        // The slots of a block lie band after band, so band 2 starts at 2 x packetsPerBlockBand.
        // All bands write into one array, which tableEntriesOf then reads in a single pass.
        bandPackets[band] = packets.data() + size_t{band} * desc.packetsPerBlockBand;
        bandPlanes[band] = planes[s][band].data();
      }
      const HVOX3BlockGeometry geometry(desc, code, block);
      // The encoder is given whole subband planes, together with their row width and the block's
      // top left corner, so no samples are copied out first.
      HVOX3CodeBlockEncoder encoder(geometry, bandPlanes.data(), bandPackets.data(),
                                    static_cast<int32_t>(desc.subbandWidth(s)),
                                    static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0));
      HV_RETURN_IF_ERROR(encoder.encode(tables, false, false));
      table.blocks[s][block] = tableEntriesOf(packets.data(), slots);
      for (const HVTestPacket& p : table.blocks[s][block]) table.packetCount += p.present;
      // The packets are reused for the next block and must be empty again by then; the table
      // already has its own copies.
      for (HVOX3Packet& p : packets) p.clear();
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus indexStream(const HVOX3ImageDesc* desc, const std::vector<uint8_t>& bytes, uint32_t model,
                     std::unique_ptr<HVOX3PacketStore>& store) {
  const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, static_cast<int64_t>(bytes.size()));
  std::unique_ptr<HVOX3PacketReader> reader(newPacketReader(
      desc, info, memoryStreamWith(bytes), desc->optimizable, false));
  if (reader == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  // The store is handed over before it is filled, so after a failed fill the caller holds a store
  // that is not complete. Only the returned status tells whether it can be used.
  store = std::make_unique<HVOX3PacketStore>(desc, model);
  return store->fill(*reader);
}

std::unique_ptr<HVOX3PacketReader> HVTestStoredImage::newReader() const {
  return std::unique_ptr<HVOX3PacketReader>(newPacketReader(
      desc.get(), info, memoryStreamWith(bytes), desc->optimizable, false));
}

std::unique_ptr<HVOX3ReaderPacketSource> HVTestStoredImage::newSource() const {
  // The source borrows the store, so the image must outlive it. If no reader could be made, begin
  // fails and the result is null.
  auto source = std::make_unique<HVOX3ReaderPacketSource>(store.get(), newReader());
  if (source->begin() != HV_STATUS_SUCCESS) return nullptr;
  return source;
}

std::unique_ptr<HVOX3ImageDesc> descOfShape(const HVTestImageShape& shape) {
  return makePacketTestDesc(shape.width, shape.height, shape.levels, shape.bands, shape.blockSize,
                            true, 1, 2);
}

HVStatus makeStoredImage(const HVTestImageShape& shape, uint32_t model, std::mt19937& rng,
                         HVTestStoredImage& out) {
  auto desc = descOfShape(shape);
  HV_RETURN_IF_ERROR(desc->validate());
  return makeStoredImageFrom(
      shape, makeRandomSubbands(*desc, shape.zeroBlocks, shape.zeroRows, rng), model, rng, out);
}

// The planes must have the sizes that shape leads to. The table is kept as encoded while the store
// is built from the written bytes, so a test comparing the two checks writing and reading as well.
HVStatus makeStoredImageFrom(const HVTestImageShape& shape, HVTestSubbandPlanes planes,
                             uint32_t model, std::mt19937& rng, HVTestStoredImage& out) {
  out.desc = descOfShape(shape);
  HV_RETURN_IF_ERROR(out.desc->validate());
  out.planes = std::move(planes);
  HV_RETURN_IF_ERROR(encodeSubbands(*out.desc, out.planes, out.table));
  auto stream = newTestMemoryStream();
  HV_RETURN_IF_ERROR(writeSlotTable(*out.desc, out.table, 1, 2, stream.get(), nullptr, rng));
  out.bytes = streamBytes(*stream);
  out.info = packetInfoFor(out.bytes, 0, static_cast<int64_t>(out.bytes.size()));
  return indexStream(out.desc.get(), out.bytes, model, out.store);
}

std::unique_ptr<HVOX3ImageDesc> reblockedDesc(const HVOX3ImageDesc& desc, uint16_t blockSize) {
  auto out = std::make_unique<HVOX3ImageDesc>(desc);
  out->codeBlockSize = blockSize;
  // The copied table still describes the old block size, so it must be rebuilt before blocks are
  // counted: 150 samples are 3 blocks of 64 but 5 of 32.
  if (out->buildSubbandTable() != HV_STATUS_SUCCESS) return nullptr;
  return out;
}

// Returns an empty list if the cursor cannot be made or set up for this description.
std::vector<std::pair<uint8_t, uint32_t>> blocksInStreamOrder(const HVOX3ImageDesc& desc) {
  std::vector<std::pair<uint8_t, uint32_t>> blocks;
  std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
  if (cursor == nullptr || !cursor->init(desc)) return blocks;
  for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
    blocks.emplace_back(cursor->slot().subband, cursor->slot().block);
  }
  return blocks;
}

bool blockMatchesPlanes(const HVOX3ImageDesc& desc, uint8_t subband, uint32_t block,
                        const HVOX3Packet* packets, const HVTestSubbandPlanes& planes,
                        std::string& why) {
  const HVOX3BlockGeometry geometry(desc, subband, block);
  const HVRect r = desc.blockRect(subband, block);
  const uint32_t w = desc.subbandWidth(subband);
  // The filler is far above the 14-bit magnitudes of the random planes, so a sample the decoder
  // never writes shows up as a mismatch instead of passing as zero.
  std::vector<std::vector<int32_t>> decoded(
      desc.bandCount,
      std::vector<int32_t>(size_t{geometry.blockWidth} * geometry.blockHeight, 0x5A5A5A5A));
  std::vector<int32_t*> pointers;
  for (auto& d : decoded) pointers.push_back(d.data());
  HVOX3CodeBlockDecoder decoder(geometry);
  if (decoder.decode(packets, pointers.data()) != HV_STATUS_SUCCESS) {
    why = "decode failed";
    return false;
  }
  for (uint16_t band = 0; band < desc.bandCount; ++band) {
    for (uint32_t y = 0; y < geometry.blockHeight; ++y) {
      for (uint32_t x = 0; x < geometry.blockWidth; ++x) {
        // The plane spans the whole subband, the decoded block only itself, so the row widths
        // differ. With w = 150 and a block at (48, 48), x = 2 and y = 1 read plane index 49 x 150
        // + 50 = 7400.
        const int32_t want = planes[subband][band][size_t{r.y0 + y} * w + r.x0 + x];
        const int32_t got = decoded[band][size_t{y} * geometry.blockWidth + x];
        if (want != got) {
          std::ostringstream s;
          s << "subband " << int(subband) << " block " << block << " band " << band << " at (" << x
            << ", " << y << "): want " << want << ", got " << got;
          // Only the first mismatch is described; why is left alone when the block matches.
          why = s.str();
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace Halvern
