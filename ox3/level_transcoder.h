// The level transcoder: re-blocks one subband of an image to another
// code-block size.
//
// It keeps a window of decoded coefficient rows of its subband, fed whole
// input block rows at a time from a packet source, and re-encodes any output
// code block lying inside the window into new packets. The level packet
// source (ox3/packet_source.h) owns one transcoder per subband and moves each
// window down its subband as output blocks are asked for.
//
// The window always spans the full subband width. Its planes (one per band,
// row stride = the subband width, window rows high) are allocated once, at
// the first load that finds packets, and kept until the transcoder is
// deleted; a window none of whose input rows had packets holds no planes and
// re-encodes every block as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/codeblock_encoder.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "support/status.h"

namespace Halvern {

class HVOX3PacketSource;

class HVOX3LevelTranscoder {
 public:
  // `inputDesc` and `source` are borrowed. bandSelection (borrowed, may be
  // null) names the bands of the input the window holds, selectionLength of
  // them; null holds every band of the description.
  HVOX3LevelTranscoder(uint8_t subband, uint32_t width, uint32_t windowRows,
                       const HVOX3ImageDesc* inputDesc, HVOX3PacketSource* source,
                       const uint16_t* bandSelection, uint16_t selectionLength);
  virtual ~HVOX3LevelTranscoder();
  HVOX3LevelTranscoder(const HVOX3LevelTranscoder&) = delete;
  HVOX3LevelTranscoder& operator=(const HVOX3LevelTranscoder&) = delete;

  // Checks the set-up against the description and makes the work arrays.
  // HV_STATUS_OX3_BAD_ARGUMENT for a subband outside the description, a
  // width other than the subband's, no window rows, a band selection naming
  // a band the description lacks; HV_STATUS_OX3_OUT_OF_MEMORY when the work
  // arrays cannot be had. A second call answers HV_STATUS_SUCCESS.
  HV_MUST_USE HVStatus initialize();

  // Brings the input block rows that the rectangle's rows reach into the
  // window, each whole (the rectangle's top is widened to its input block
  // row's top, its bottom to that row's bottom). The rectangle must span the
  // subband width. When the rows continue the window (the first new row lies
  // right below it, or inside it) the window grows downwards; otherwise it
  // starts again with those rows. Rows without packets are not decoded and
  // read 0. HV_STATUS_OX3_BAD_ARGUMENT, the window unchanged, for a
  // rectangle outside the subband, not spanning its width, or a window that
  // would exceed the window rows. A failing decode empties the window and
  // its status is returned.
  HV_MUST_USE virtual HVStatus load(const HVRect& rect);
  // Drops the window's rows above `top`. HV_STATUS_OX3_BAD_ARGUMENT when the
  // window is empty or top lies outside it.
  HV_MUST_USE HVStatus trim(int32_t top);
  // Empties the window (the planes are kept for the next load). Always 0.
  HV_MUST_USE HVStatus reset();

  // Decodes the input blocks first to last, one run of one block row, into
  // the planes, the first block at (rowOffset, columnOffset) of the window
  // and the others to its right. HV_STATUS_OX3_BAD_ARGUMENT without planes,
  // for a run outside the subband or across block rows, or one that would
  // not fit the planes. Statuses of the packet source are returned as they
  // are.
  HV_MUST_USE HVStatus decodeLevel(uint32_t first, uint32_t last, uint32_t rowOffset, uint32_t columnOffset);

  // Fills `packets` (the output description's bands x packets per block and
  // band records) with the re-encoded output block `outputBlock`, whose
  // rectangle in the subband is blockRect. Packets the array held are
  // cleared first. HV_STATUS_OX3_BAD_ARGUMENT when blockRect is not the
  // block's rectangle, does not lie inside the window, or the output
  // description's bands differ from the window's; the encoder's status
  // otherwise.
  HV_MUST_USE HVStatus reencodeBlocks(const HVRect& blockRect, const HVOX3ImageDesc& outputDesc,
                          uint32_t outputBlock, HVOX3Packet* packets);

  uint8_t subband() const { return subband_; }
  uint32_t width() const { return width_; }
  uint32_t windowRows() const { return windowRows_; }
  uint16_t bandCount() const { return bandCount_; }
  // The subband rectangle the window holds; buffer row 0 is its top row.
  const HVRect& window() const { return window_; }
  // Whether the window holds decoded coefficients (some row had packets).
  bool hasPlanes() const { return planesLive_; }
  // The plane of a band (row stride = width); null without planes.
  const int32_t* plane(uint16_t band) const {
    return planesLive_ && band < bandCount_ ? planePointers_[band] : nullptr;
  }
  // Input blocks decoded since the transcoder was made.
  uint64_t blocksDecoded() const { return blocksDecoded_; }

 private:
  // Makes the planes on first use and clears them for a new window.
  HV_MUST_USE HVStatus activatePlanes();
  void zeroRows(uint32_t firstRow, uint32_t rowCount);

  uint8_t subband_;
  const HVOX3ImageDesc* inputDesc_;  // borrowed
  HVOX3PacketSource* source_;        // borrowed
  const uint16_t* bandSelection_;    // borrowed, may be null
  uint16_t bandCount_;
  uint32_t width_;
  uint32_t windowRows_;
  HVRect window_;
  bool initialized_ = false;

  // bandCount x windowRows x width coefficients, and a pointer per band.
  std::unique_ptr<int32_t[]> planes_;
  std::vector<int32_t*> planePointers_;
  std::vector<const int32_t*> readPointers_;  // the same, for the encoder
  bool planesLive_ = false;

  // Reused for every block: the fetched packets of one input block, the
  // selected bands' view of them, the write positions of a decode and the
  // encoder's per-band packet pointers.
  std::vector<HVOX3Packet> fetched_;
  std::vector<HVOX3Packet> selected_;
  std::vector<int32_t*> writePositions_;
  std::vector<HVOX3Packet*> bandPackets_;
  std::unique_ptr<HVDistortionTables> tables_;
  // Pointed at each input, respectively output, block in turn.
  HVOX3CodeBlockDecoder decoder_;
  HVOX3CodeBlockEncoder encoder_;
  uint64_t blocksDecoded_ = 0;
};

}  // namespace Halvern
