/*
 * Hands out the packets of one code block at a time, either as stored or re-encoded for another
 * block size. The reader source checks the indices, then passes a whole-block slot to its packet
 * store along with its own reader. The level source sits on top of another source: buildLevels()
 * must succeed first, and each fetch then brings the needed input rows into the subband's window
 * with moveWindow() and has the transcoder re-encode the output block. Both fetches clear the
 * caller's array before they check the indices, so a refused index leaves no old packets behind.
 */
#include "ox3/packet_source.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "ox3/level_transcoder.h"

namespace Halvern {

namespace {

// The slot that asks the store for a whole block.
HVOX3PacketSlot wholeBlock(uint8_t subband, uint32_t block) {
  // The store accepts a block's first noted packet when it is not after the asked band and pass;
  // the end values serve as that upper limit.
  return HVOX3PacketSlot{block, HVOX3PacketSlot::kEndBand, subband, HVOX3PacketSlot::kEndPass};
}

}  // namespace

// ---- HVOX3PacketSource -----------------------------------------------------------

void HVOX3PacketSource::clearPackets(HVOX3Packet* packets) const {
  if (packets == nullptr) return;
  // Without a description slotsPerBlock() is 0, so the loop touches nothing.
  const uint32_t n = slotsPerBlock();
  for (uint32_t i = 0; i < n; ++i) packets[i].clear();
}

// ---- HVOX3ReaderPacketSource -----------------------------------------------------

HVOX3ReaderPacketSource::HVOX3ReaderPacketSource(HVOX3PacketStore* store,
                                                 std::unique_ptr<HVOX3PacketReader> reader)
    : HVOX3PacketSource(store, store != nullptr ? store->desc() : nullptr),
      packetStore_(store),
      reader_(std::move(reader)) {}

HVOX3ReaderPacketSource::~HVOX3ReaderPacketSource() = default;

HVStatus HVOX3ReaderPacketSource::begin() {
  if (reader_ == nullptr) return HV_STATUS_OX3_STATUS_INVALID;
  return reader_->begin();
}

HVStatus HVOX3ReaderPacketSource::end() {
  if (reader_ == nullptr) return HV_STATUS_OX3_STATUS_INVALID;
  return reader_->end();
}

HVStatus HVOX3ReaderPacketSource::fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) {
  if (packets == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  clearPackets(packets);
  // A null store also means a null desc(), so this test has to come before the bounds check below.
  if (packetStore_ == nullptr || reader_ == nullptr) return HV_STATUS_OX3_STATUS_INVALID;
  if (subband >= desc()->subbandCount || block >= desc()->blockCount(subband)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // The flag is not passed on: a block without packets comes back as a cleared array with a
  // success status.
  bool found = false;
  return packetStore_->fetch(wholeBlock(subband, block), *reader_, found, packets);
}

bool HVOX3ReaderPacketSource::hasPacketsInRange(uint8_t subband, uint32_t first, uint32_t last) {
  if (first > last) return false;
  // A source that cannot answer says yes, so that the fetch reports why.
  if (packetStore_ == nullptr || reader_ == nullptr) return true;
  const uint32_t blocks = desc()->blockCount(subband);
  if (first >= blocks) return false;
  // blocks is above first here, so it is at least 1 and the subtraction cannot wrap.
  last = std::min(last, blocks - 1);
  for (uint32_t block = first;; ++block) {
    bool found = false;
    if (packetStore_->hasPackets(wholeBlock(subband, block), *reader_, found) !=
        HV_STATUS_SUCCESS) {
      return true;
    }
    if (found) return true;
    if (block == last) return false;
  }
}

// ---- HVOX3LevelPacketSource ------------------------------------------------------

HVOX3LevelPacketSource::HVOX3LevelPacketSource(HVOX3PacketSource* inner,
                                               const HVOX3ImageDesc* outputDesc)
    : HVOX3PacketSource(inner != nullptr ? inner->store() : nullptr,
                        inner != nullptr ? inner->desc() : nullptr),
      outputDesc_(outputDesc),
      inner_(inner) {}

// Defined here because the header only forward-declares HVOX3LevelTranscoder, and deleting the
// transcoders needs the complete type.
HVOX3LevelPacketSource::~HVOX3LevelPacketSource() = default;

uint32_t HVOX3LevelPacketSource::windowRowsFor(uint32_t inputBlock, uint32_t outputBlock,
                                               uint32_t height) {
  if (inputBlock == 0 || outputBlock == 0 || height == 0) return 0;
  const uint64_t bI = inputBlock;
  const uint64_t bO = outputBlock;
  const uint64_t h = height;
  // The input rows an output block row reaches into depend only on where it
  // starts within an input block row, which repeats every bI / gcd rows;
  // further down the subband's bottom can only cut a span shorter.
  const uint64_t period = bI / std::gcd(bI, bO);
  // Rounded up, so a cut last output row counts too. With input blocks of 64, output blocks of 48
  // and a height of 200, the period is 64 / 16 = 4 and there are 5 output rows, so 4 are tried.
  // Their spans are 64, 128, 128 and 64 rows, and the result is 128.
  const uint64_t outputRows = (h + bO - 1) / bO;
  const uint64_t rows = std::min(period, outputRows);
  uint64_t most = 0;
  for (uint64_t j = 0; j < rows; ++j) {
    const uint64_t y0 = j * bO;
    const uint64_t y1 = std::min(y0 + bO, h) - 1;
    const uint64_t top = y0 / bI * bI;
    const uint64_t bottom = std::min((y1 / bI + 1) * bI, h) - 1;
    most = std::max(most, bottom - top + 1);
  }
  return static_cast<uint32_t>(most);
}

HVOX3LevelTranscoder* HVOX3LevelPacketSource::transcoder(uint8_t subband) const {
  return subband < transcoders_.size() ? transcoders_[subband].get() : nullptr;
}

// Starts by dropping the old transcoders and built_, so a failed rebuild does not leave the source
// working on the earlier set.
HVStatus HVOX3LevelPacketSource::buildLevels() {
  built_ = false;
  transcoders_.clear();
  const HVOX3ImageDesc* in = desc();
  const HVOX3ImageDesc* out = outputDesc_;
  if (inner_ == nullptr || in == nullptr || out == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  // Matching size and levels let one rectangle in subband coordinates be used with both
  // descriptions; only the code-block size may differ.
  if (in->width != out->width || in->height != out->height || in->levelCount != out->levelCount ||
      in->bandCount != out->bandCount || in->subbandCount != out->subbandCount ||
      in->subbandCount == 0 || in->packetsPerBlockBand != HV_OX3_PLANES_PER_BAND ||
      out->packetsPerBlockBand != HV_OX3_PLANES_PER_BAND || in->codeBlockSize == 0 ||
      out->codeBlockSize == 0) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const uint32_t bI = in->codeBlockSize;
  transcoders_.resize(in->subbandCount);
  for (uint32_t s = 0; s < in->subbandCount; ++s) {
    const uint8_t code = static_cast<uint8_t>(s);
    const uint32_t width = in->subbandWidth(s);
    const uint32_t height = in->subbandHeight(s);
    // The capacity covers the widest span one output block row can need, so moveWindow() can hold
    // that span without decoding a whole subband.
    const uint32_t rows = windowRowsFor(bI, out->codeBlockSize, height);
    transcoders_[s].reset(new (std::nothrow)
                              HVOX3LevelTranscoder(code, width, rows, in, inner_, nullptr, 0));
    if (transcoders_[s] == nullptr) {
      transcoders_.clear();
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    HVStatus status = transcoders_[s]->initialize();
    // A subband without blocks gets a transcoder but no load, which also keeps width - 1 and
    // height - 1 below from wrapping at zero.
    if (status == HV_STATUS_SUCCESS && in->blockCount(s) != 0) {
      // The row is cut at the subband's bottom: with blocks of 64, a height of 100 gives 63 and a
      // height of 40 gives 39.
      const int32_t firstRowBottom = static_cast<int32_t>(std::min(bI, height) - 1);
      status = transcoders_[s]->load(HVRect(0, 0, static_cast<int32_t>(width - 1), firstRowBottom));
    }
    if (status != HV_STATUS_SUCCESS) {
      transcoders_.clear();
      return status;
    }
  }
  built_ = true;
  return HV_STATUS_SUCCESS;
}

// Expects r to lie inside the subband and built_ to be true, which fetch() checks first. Loads
// span the full width, so moving along an output block row normally needs no further decoding.
HVStatus HVOX3LevelPacketSource::moveWindow(uint8_t subband, const HVRect& r) {
  HVOX3LevelTranscoder& t = *transcoders_[subband];
  // A copy, taken before the trim below, so window.y1 still tells where the decoded rows ended.
  const HVRect window = t.window();
  if (!window.isEmpty() && r.x0 >= window.x0 && r.x1 <= window.x1 && r.y0 >= window.y0 &&
      r.y1 <= window.y1) {
    return HV_STATUS_SUCCESS;
  }
  const int32_t bI = desc()->codeBlockSize;
  const int32_t top = r.y0 / bI * bI;  // the input block row r starts in
  const int32_t lastColumn = static_cast<int32_t>(t.width() - 1);
  // With input blocks of 64 and a window of rows 0 to 63, an r of rows 48 to 95 gives top 0: row 0
  // onward is kept and the load begins at row 64. Trimming comes first to make room, since the
  // window was sized for one output row's span.
  if (!window.isEmpty() && top >= window.y0 && top <= window.y1) {
    // Walking down: drop the rows above, decode the rows below.
    HV_RETURN_IF_ERROR(t.trim(top));
    return t.load(HVRect(0, window.y1 + 1, lastColumn, r.y1));
  }
  // Below the window, or above it (a new walk): start again at r's row.
  HV_RETURN_IF_ERROR(t.reset());
  return t.load(HVRect(0, top, lastColumn, r.y1));
}

HVStatus HVOX3LevelPacketSource::fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) {
  if (packets == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  clearPackets(packets);
  if (!built_) return HV_STATUS_OX3_STATUS_INVALID;
  if (subband >= outputDesc_->subbandCount || block >= outputDesc_->blockCount(subband)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const HVRect r = outputDesc_->blockRect(subband, block);
  // The re-encoding reads decoded coefficients from the window, so the window has to cover r
  // before it starts.
  HV_RETURN_IF_ERROR(moveWindow(subband, r));
  return transcoders_[subband]->reencodeBlocks(r, *outputDesc_, block, packets);
}

// Answers from the input blocks alone, without decoding: a yes means that some input block under
// the range may have packets, not that the re-encoded block was looked at.
bool HVOX3LevelPacketSource::hasPacketsInRange(uint8_t subband, uint32_t first, uint32_t last) {
  if (first > last) return false;
  if (!built_) return true;
  const HVOX3ImageDesc& in = *desc();
  const HVOX3ImageDesc& out = *outputDesc_;
  const uint32_t blocks = out.blockCount(subband);
  if (first >= blocks) return false;
  last = std::min(last, blocks - 1);
  const uint32_t outAcross = out.blocksAcross(subband);
  const uint32_t inAcross = in.blocksAcross(subband);
  const uint32_t bI = in.codeBlockSize;
  const uint32_t rowA = first / outAcross;
  const uint32_t rowB = last / outAcross;

  // Asks the inner source about every input block that the output blocks
  // from column c0 to c1 of output rows r0 to r1 reach into.
  auto askRows = [&](uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1) {
    const HVRect topLeft = out.blockRect(subband, out.blockIndex(subband, r0, c0));
    const HVRect bottomRight = out.blockRect(subband, out.blockIndex(subband, r1, c1));
    const uint32_t colA = static_cast<uint32_t>(topLeft.x0) / bI;
    const uint32_t colB = static_cast<uint32_t>(bottomRight.x1) / bI;
    const uint32_t inRowA = static_cast<uint32_t>(topLeft.y0) / bI;
    const uint32_t inRowB = static_cast<uint32_t>(bottomRight.y1) / bI;
    for (uint32_t r = inRowA; r <= inRowB; ++r) {
      // Asked one input row at a time, because a single run of indices over several rows would
      // also take in blocks left and right of the wanted columns.
      const uint32_t base = r * inAcross;
      if (inner_->hasPacketsInRange(subband, base + colA, base + colB)) return true;
    }
    return false;
  };

  const uint32_t colFirst = first % outAcross;
  const uint32_t colLast = last % outAcross;
  // Splitting is needed because block indices run row by row. With 4 blocks across, the range 2 to
  // 9 becomes row 0 columns 2 to 3, the whole of row 1, and row 2 columns 0 to 1.
  if (rowA == rowB) return askRows(rowA, rowA, colFirst, colLast);
  // The range runs on from its first row's column to the end of that row,
  // over every whole row between, to its last row's column.
  if (askRows(rowA, rowA, colFirst, outAcross - 1)) return true;
  // With adjacent rows there is nothing between, and rowA + 1 would lie past rowB - 1.
  if (rowB - rowA >= 2 && askRows(rowA + 1, rowB - 1, 0, outAcross - 1)) return true;
  return askRows(rowB, rowB, 0, colLast);
}

}  // namespace Halvern
