/*
 * Turns the decoded coefficients of one subband into code blocks of another size by way of a
 * sliding window of rows. load() widens the asked rows to whole input block rows, has
 * decodeLevel() fetch and decode their packets into one plane per band, and reencodeBlocks()
 * encodes output blocks straight from those planes. initialize() must succeed first, and a caller
 * moving down the subband calls trim() to make room before the next load(). The window rectangle
 * and planesLive_ tie these steps together: the rectangle says which rows are held, the flag
 * whether the planes hold coefficients for them.
 */
#include "ox3/level_transcoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ox3/codeblock_decoder.h"
#include "ox3/packet_source.h"

namespace Halvern {

namespace {

// Edges are inclusive, so equal edges count as inside. An empty rectangle on either side fails,
// which is how reencodeBlocks() refuses every block after reset().
bool rectInside(const HVRect& inner, const HVRect& outer) {
  return !inner.isEmpty() && !outer.isEmpty() && inner.x0 >= outer.x0 && inner.x1 <= outer.x1 &&
         inner.y0 >= outer.y0 && inner.y1 <= outer.y1;
}

void clearAll(std::vector<HVOX3Packet>& packets) {
  for (HVOX3Packet& p : packets) p.clear();
}

}  // namespace

// Tolerates a null description so that initialize() can report it with a status.
HVOX3LevelTranscoder::HVOX3LevelTranscoder(uint8_t subband, uint32_t width, uint32_t windowRows,
                                           const HVOX3ImageDesc* inputDesc,
                                           HVOX3PacketSource* source, const uint16_t* bandSelection,
                                           uint16_t selectionLength)
    : subband_(subband),
      inputDesc_(inputDesc),
      source_(source),
      bandSelection_(bandSelection),
      bandCount_(bandSelection != nullptr ? selectionLength
                 : inputDesc != nullptr   ? inputDesc->bandCount
                                          : 0),
      width_(width),
      windowRows_(windowRows) {}

HVOX3LevelTranscoder::~HVOX3LevelTranscoder() = default;

HVStatus HVOX3LevelTranscoder::initialize() {
  if (initialized_) return HV_STATUS_SUCCESS;
  // The null and subband tests must stay ahead of subbandWidth(), which needs both to hold. The
  // packets per band are pinned to HV_OX3_PLANES_PER_BAND because packet slots are addressed with
  // that stride later on.
  if (inputDesc_ == nullptr || source_ == nullptr || subband_ >= inputDesc_->subbandCount ||
      width_ != inputDesc_->subbandWidth(subband_) || bandCount_ == 0 ||
      inputDesc_->packetsPerBlockBand != HV_OX3_PLANES_PER_BAND || inputDesc_->codeBlockSize == 0) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (bandSelection_ != nullptr) {
    for (uint16_t i = 0; i < bandCount_; ++i) {
      // Each entry later indexes the fetched packets, so one out of range would read past them.
      // Order is free and repeats are accepted: every entry gets a plane of its own.
      if (bandSelection_[i] >= inputDesc_->bandCount) return HV_STATUS_OX3_BAD_ARGUMENT;
    }
  }
  tables_.reset(new (std::nothrow) HVDistortionTables(7));
  if (tables_ == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  tables_->weight = subbandEnergyFactor(subband_);
  // Sized for all bands of the input, even with a selection, because a block is fetched with every
  // band and the selection is picked out afterwards.
  const size_t slots = size_t{inputDesc_->bandCount} * inputDesc_->packetsPerBlockBand;
  fetched_ = std::vector<HVOX3Packet>(slots);
  if (bandSelection_ != nullptr) {
    selected_ = std::vector<HVOX3Packet>(size_t{bandCount_} * HV_OX3_PLANES_PER_BAND);
  }
  planePointers_.assign(bandCount_, nullptr);
  readPointers_.assign(bandCount_, nullptr);
  writePositions_.assign(bandCount_, nullptr);
  bandPackets_.assign(bandCount_, nullptr);
  initialized_ = true;
  return HV_STATUS_SUCCESS;
}

// Called before each decode, but clears the planes only when they go live. That covers earlier
// rows of the same window that were skipped while no planes were live.
HVStatus HVOX3LevelTranscoder::activatePlanes() {
  if (planesLive_) return HV_STATUS_SUCCESS;
  const uint64_t perBand = uint64_t{windowRows_} * width_;
  const uint64_t words = perBand * bandCount_;  // both factors below 2^32 and 2^16
  if (words == 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (words > SIZE_MAX / sizeof(int32_t)) return HV_STATUS_OX3_OUT_OF_MEMORY;
  if (planes_ == nullptr) {
    planes_.reset(new (std::nothrow) int32_t[static_cast<size_t>(words)]);
    if (planes_ == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    for (uint16_t b = 0; b < bandCount_; ++b) {
      // Bands lie one after another: with 128 window rows and a width of 1000, band 1 starts at
      // word 128000.
      planePointers_[b] = planes_.get() + static_cast<size_t>(perBand) * b;
      readPointers_[b] = planePointers_[b];
    }
  }
  // A new window: rows no decode writes must read 0.
  std::memset(planes_.get(), 0, static_cast<size_t>(words) * sizeof(int32_t));
  planesLive_ = true;
  return HV_STATUS_SUCCESS;
}

// Without live planes there is nothing to clear, since activatePlanes() zeroes everything when
// they go live.
void HVOX3LevelTranscoder::zeroRows(uint32_t firstRow, uint32_t rowCount) {
  if (!planesLive_ || rowCount == 0) return;
  const size_t offset = size_t{firstRow} * width_;
  const size_t words = size_t{rowCount} * width_;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    std::memset(planePointers_[b] + offset, 0, words * sizeof(int32_t));
  }
}

HVStatus HVOX3LevelTranscoder::load(const HVRect& rect) {
  if (!initialized_) return HV_STATUS_OX3_STATUS_INVALID;
  const int64_t height = inputDesc_->subbandHeight(subband_);
  const int64_t blockSize = inputDesc_->codeBlockSize;
  if (rect.isEmpty() || rect.x0 != 0 || int64_t{rect.x1} != int64_t{width_} - 1 || rect.y0 < 0 ||
      rect.y1 >= height) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // Whole input block rows only, so that every decoded row lands at its own
  // window rows.
  const int64_t top = rect.y0 / blockSize * blockSize;
  // With a block size of 64 and a height of 200, rows 70 to 130 become 64 to 191; a rectangle
  // ending at row 195 is cut to row 199, the subband's last.
  const int64_t bottom = std::min((rect.y1 / blockSize + 1) * blockSize, height) - 1;

  // The test uses the widened top. After trim() to row 32, a request from row 40 widens to row 0,
  // lies above the window and starts it again.
  const bool continues = !window_.isEmpty() && top >= window_.y0 && top <= int64_t{window_.y1} + 1;
  int64_t windowTop = top;
  int64_t firstNew = top;
  if (continues) {
    if (bottom <= window_.y1) return HV_STATUS_SUCCESS;
    windowTop = window_.y0;
    // This is the top of a block row, because load() ends every window at the end of one and
    // trim() leaves the bottom alone. No block row is therefore decoded twice while the window
    // grows.
    firstNew = int64_t{window_.y1} + 1;
  }
  // Checked before any member changes, so a refused load keeps the old window. With 128 window
  // rows, a window of 0 to 127 cannot take 128 to 191 until trim(64) has run.
  if (bottom - windowTop + 1 > int64_t{windowRows_}) return HV_STATUS_OX3_BAD_ARGUMENT;

  // A window that does not continue holds nothing of the old one.
  if (!continues) planesLive_ = false;
  window_.set(0, static_cast<int32_t>(windowTop), static_cast<int32_t>(width_ - 1),
              static_cast<int32_t>(bottom));

  const uint16_t across = inputDesc_->blocksAcross(subband_);
  for (int64_t k = firstNew / blockSize; k <= bottom / blockSize; ++k) {
    const int64_t rowTop = k * blockSize;
    const uint32_t rowOffset = static_cast<uint32_t>(rowTop - windowTop);
    const uint32_t rowHeight = static_cast<uint32_t>(std::min(blockSize, height - rowTop));
    const uint32_t first = inputDesc_->blockIndex(subband_, static_cast<uint32_t>(k), 0);
    const uint32_t last = first + across - 1;
    // Skipped rows do not bring planes to life, so a window made only of them stays without planes
    // and its blocks are re-encoded as empty.
    if (!source_->hasPacketsInRange(subband_, first, last)) {
      zeroRows(rowOffset, rowHeight);
      continue;
    }
    HVStatus status = activatePlanes();
    if (status == HV_STATUS_SUCCESS) status = decodeLevel(first, last, rowOffset, 0);
    // Some rows may already be written while the window claims all of them, so the whole window is
    // given up.
    if (status != HV_STATUS_SUCCESS) {
      (void)reset();  // cleanup
      return status;
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3LevelTranscoder::trim(int32_t top) {
  if (window_.isEmpty() || top < window_.y0 || top > window_.y1) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (planesLive_ && top != window_.y0) {
    const size_t shift = static_cast<size_t>(int64_t{top} - window_.y0);
    const size_t keep = static_cast<size_t>(int64_t{window_.y1} - top + 1);
    for (uint16_t b = 0; b < bandCount_; ++b) {
      int32_t* plane = planePointers_[b];
      // Source and target overlap when more rows are kept than dropped, hence memmove. For a
      // window of 0 to 191 and a top of 64, 128 rows move up and the 64 freed at the end are
      // zeroed.
      std::memmove(plane, plane + shift * width_, keep * width_ * sizeof(int32_t));
    }
    zeroRows(static_cast<uint32_t>(keep), static_cast<uint32_t>(shift));
  }
  window_.y0 = top;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3LevelTranscoder::reset() {
  window_ = HVRect();
  planesLive_ = false;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3LevelTranscoder::decodeLevel(uint32_t first, uint32_t last, uint32_t rowOffset,
                                           uint32_t columnOffset) {
  if (!initialized_ || !planesLive_) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint16_t across = inputDesc_->blocksAcross(subband_);
  // Both ends must fall in the same block row: with 5 blocks across, 5 to 9 is a valid run, 4 to 5
  // is not.
  if (across == 0 || first > last || last >= inputDesc_->blockCount(subband_) ||
      first / across != last / across) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const HVRect firstRect = inputDesc_->blockRect(subband_, first);
  const HVRect lastRect = inputDesc_->blockRect(subband_, last);
  // Measured from the real rectangles, as the last block of a row or column can be smaller than
  // the code-block size. The sums are 64-bit so that large offsets cannot wrap.
  if (uint64_t{columnOffset} + static_cast<uint64_t>(lastRect.x1 - firstRect.x0 + 1) > width_ ||
      uint64_t{rowOffset} + static_cast<uint64_t>(firstRect.height()) > windowRows_) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }

  HVStatus status = HV_STATUS_SUCCESS;
  const size_t rowStart = size_t{rowOffset} * width_;
  for (uint32_t index = first; index <= last; ++index) {
    status = source_->getPackets(subband_, index, fetched_.data());
    // Failures leave the loop instead of returning, so that the packets are cleared below on every
    // path.
    if (status != HV_STATUS_SUCCESS) break;
    const HVOX3Packet* entries = fetched_.data();
    if (bandSelection_ != nullptr) {
      for (uint16_t b = 0; b < bandCount_; ++b) {
        // With a selection of 2, 0 the window's band 0 takes the packets of input band 2, and band
        // 1 those of input band 0.
        const size_t from = size_t{bandSelection_[b]} * HV_OX3_PLANES_PER_BAND;
        const size_t to = size_t{b} * HV_OX3_PLANES_PER_BAND;
        for (uint32_t p = 0; p < HV_OX3_PLANES_PER_BAND; ++p) {
          selected_[to + p].shallowCopyFrom(fetched_[from + p]);
        }
      }
      entries = selected_.data();
    }
    const size_t column =
        size_t{columnOffset} + static_cast<size_t>(index - first) * inputDesc_->codeBlockSize;
    for (uint16_t b = 0; b < bandCount_; ++b) {
      // The decoder writes in place, with the window width as row stride, so neighbouring blocks
      // join up in the plane without a further copy.
      writePositions_[b] = planePointers_[b] + rowStart + column;
    }
    const HVOX3BlockGeometry geometry(*inputDesc_, subband_, index);
    decoder_.reset(geometry, bandCount_);
    status = decoder_.decodeBands(entries, writePositions_.data(), width_);
    if (status != HV_STATUS_SUCCESS) break;
    ++blocksDecoded_;
  }
  // Fetched packets may point into the source's storage or own their bytes:
  // none is kept past the run.
  clearAll(selected_);
  clearAll(fetched_);
  return status;
}

HVStatus HVOX3LevelTranscoder::reencodeBlocks(const HVRect& blockRect,
                                              const HVOX3ImageDesc& outputDesc,
                                              uint32_t outputBlock, HVOX3Packet* packets) {
  if (packets == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint32_t slots = uint32_t{outputDesc.bandCount} * outputDesc.packetsPerBlockBand;
  // Done ahead of the checks, so a refused call leaves no packets of an earlier block behind. The
  // array must hold this many records even then.
  for (uint32_t i = 0; i < slots; ++i) packets[i].clear();
  if (!initialized_) return HV_STATUS_OX3_STATUS_INVALID;
  // Both descriptions must agree on the bands and the subband's size; only the block grid may
  // differ. The band count is compared with the window's, which a selection can make smaller than
  // the input's.
  if (outputDesc.bandCount != bandCount_ ||
      outputDesc.packetsPerBlockBand != HV_OX3_PLANES_PER_BAND ||
      subband_ >= outputDesc.subbandCount || outputBlock >= outputDesc.blockCount(subband_) ||
      outputDesc.subbandWidth(subband_) != width_ ||
      outputDesc.subbandHeight(subband_) != inputDesc_->subbandHeight(subband_) ||
      outputDesc.blockRect(subband_, outputBlock) != blockRect || !rectInside(blockRect, window_)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // No input row of the window had packets: the block is empty.
  if (!planesLive_) return HV_STATUS_SUCCESS;

  for (uint16_t b = 0; b < bandCount_; ++b) {
    bandPackets_[b] = packets + size_t{b} * HV_OX3_PLANES_PER_BAND;
  }
  // The encoder reads at the block's place relative to the window: a block starting at row 192 in
  // a window starting at row 128 is read from plane row 64.
  const HVOX3BlockGeometry geometry(outputDesc, subband_, outputBlock);
  // A slot table that cannot be had is answered by encode().
  (void)encoder_.reset(geometry, readPointers_.data(), bandPackets_.data(),
                       static_cast<int32_t>(width_),
                       static_cast<uint32_t>(blockRect.x0 - window_.x0),
                       static_cast<uint32_t>(blockRect.y0 - window_.y0));
  const HVStatus status = encoder_.encode(*tables_, false, false);
  // Only passes with bytes are handed out.
  for (uint32_t i = 0; i < slots; ++i) {
    if (!packets[i].isLoaded()) packets[i].clear();
  }
  return status;
}

}  // namespace Halvern
