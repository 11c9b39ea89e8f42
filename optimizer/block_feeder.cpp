/*
 * Walks an image's code blocks, fetches their packets for the rate controller, and finds where the
 * passes of one band of a block are best cut. HVCodeBlockFeeder::run moves a cursor over the
 * blocks once per controller pass, and feedBlock hands each block's packet table to processBlock;
 * the keep-all feeder writes the present packets itself. A record is measured by initialize or
 * given its measures by bindPasses, then offers cut points through the candidate methods, which
 * move truncation_ and candidateEnd_, and writes its passes up to truncation_. Empty slots are
 * counted and reported between packets, so slot order is kept.
 */
#include "optimizer/block_feeder.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <new>

#include "optimizer/progress_stepper.h"
#include "ox3/packet_cursor.h"
#include "ox3/packet_source.h"

namespace Halvern {

namespace {

// Passes per band that a 32-bit mask can hold.
constexpr uint32_t kMaxPasses = 32;
static_assert(sizeof(double) == 2 * sizeof(uint32_t), "a distortion is kept in two words");

// Wider than the keyed mask: a packet that is loaded but has no key counts here, yet the
// truncating writes treat its slot as empty.
bool present(const HVOX3Packet& packet) { return packet.isLoaded() || packet.hasKey(); }

void resetPacket(HVOX3Packet& packet) {
  packet.clear();
  packet.length = 0;
  packet.key = 0;
  packet.flags = 0;
}

}  // namespace

// Keeps the upper half of the float: sign, exponent and 7 mantissa bits. Slopes less than about 1
// percent apart can therefore share a key: 1.0 and 1.005 both give 0x3F80, 1.0078125 gives 0x3F81.
// NaN becomes 0, and the clamp keeps the narrowing to float from overflowing.
uint16_t slopeKey(double slope) {
  double held = slope;
  if (!(held == held)) held = 0.0;
  held = std::clamp(held, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
  const float f = static_cast<float>(held);
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

// ---- HVCodeBlockRecord -------------------------------------------------------------

HVCodeBlockRecord::HVCodeBlockRecord(const HVOX3ImageDesc& inputDesc,
                                     const HVOX3PacketSlot& address, HVBandPackets packets,
                                     HVRateController* controller)
    : address_(address),
      controller_(controller),
      packets_(std::move(packets)),
      passCount_(inputDesc.packetsPerBlockBand),
      firstKeyed_(inputDesc.packetsPerBlockBand) {
  if (controller_ != nullptr) {
    headerBytes_ = controller_->packetKeyBytes();
  } else {
    headerBytes_ = inputDesc.optimizable ? 2 : 0;
  }
}

HVCodeBlockRecord::~HVCodeBlockRecord() = default;

// Bit p stands for pass p, so passCount must not exceed 32; initialize checks that before it
// calls.
uint32_t HVCodeBlockRecord::keyedMaskOf(const HVOX3Packet* packets, uint8_t passCount) {
  uint32_t mask = 0;
  for (uint32_t p = 0; p < passCount; ++p) {
    if (packets[p].hasKey()) mask |= 1u << p;
  }
  return mask;
}

// Fills one entry per keyed pass, packed in pass order, so out needs room for as many entries as
// mask has bits. The sum is rounded to float after each addition, so another order of passes could
// give another total. On a failure out is partly filled.
HVStatus HVCodeBlockRecord::measurePasses(const HVOX3Packet* packets, uint32_t mask,
                                          uint8_t headerBytes, const HVRateController& controller,
                                          HVOX3PacketSlot address, StoredPass* out, float& sum) {
  // Summed in single precision, from the last keyed pass down.
  sum = 0.0f;
  for (uint32_t rest = mask; rest != 0;) {
    const int32_t p = 31 - __builtin_clz(rest);
    rest &= ~(1u << p);
    address.pass = static_cast<uint8_t>(p);
    const HVOX3Packet& packet = packets[p];
    const double d = controller.weightedDistortion(packet.key, address);
    // With the top bit cleared, rest holds just the keyed passes below p, and their number is p's
    // index. For mask 0b10110 the passes 4, 2 and 1 go to entries 2, 1 and 0.
    StoredPass& stored = out[countBits(rest)];
    if (packet.length > kMaxLength) return HV_STATUS_OX3_FORMAT_ERROR;
    std::memcpy(stored.distortionBits, &d, sizeof d);
    // The skip byte: passes lie between this pass and the keyed one below.
    const int32_t previous = rest == 0 ? -1 : 31 - __builtin_clz(rest);
    // The skip byte assumes that the keyed pass below is kept. With passes 0 and 3 keyed, pass 3
    // pays one byte and pass 0 none; a first keyed pass above 0 pays it too.
    stored.cost = packet.length + headerLength(packet.length) + headerBytes +
                  (p > previous + 1 ? 1u : 0u);
    sum = static_cast<float>(static_cast<double>(sum) + d);
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVCodeBlockRecord::initialize() {
  if (packets_ == nullptr || controller_ == nullptr || passCount_ > kMaxPasses) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  keyedMask_ = keyedMaskOf(packets_.get(), passCount_);
  ownedCosts_.reset();
  costs_ = nullptr;
  // passCount_ stands for "no keyed pass"; the test is needed because counting the trailing zeros
  // of 0 is undefined.
  firstKeyed_ = keyedMask_ == 0 ? passCount_ : static_cast<uint8_t>(__builtin_ctz(keyedMask_));
  if (keyedMask_ != 0) {
    ownedCosts_.reset(new (std::nothrow) StoredPass[countBits(keyedMask_)]);
    if (ownedCosts_ == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    costs_ = ownedCosts_.get();
  }
  float sum = 0.0f;
  HV_RETURN_IF_ERROR(measurePasses(packets_.get(), keyedMask_, headerBytes_, *controller_,
                                   address_, ownedCosts_.get(), sum));
  // Finite: a hostile file's many largest keys must not sum to infinity.
  summedDistortion_ = sum < 0.0f ? 0.0f : std::min(sum, FLT_MAX);
  return HV_STATUS_SUCCESS;
}

// Puts the record back into a known state without measuring again. The array is borrowed: it must
// outlive its use here and hold one entry per bit of mask, in pass order, as measurePasses lays
// them out.
void HVCodeBlockRecord::bindPasses(const StoredPass* passes, uint32_t mask, int16_t truncation,
                                   int16_t candidateEnd) {
  packets_.reset();
  ownedCosts_.reset();
  costs_ = passes;
  keyedMask_ = mask;
  firstKeyed_ = mask == 0 ? passCount_ : static_cast<uint8_t>(__builtin_ctz(mask));
  truncation_ = truncation;
  candidateEnd_ = candidateEnd;
}

// Bytes that moving the cut from truncation_ to candidateEnd_ would add; 0 when no keyed pass lies
// between them. The first pass's skip byte is counted anew from truncation_, while later passes
// keep their stored cost because the keyed pass before them is in the sum.
int64_t HVCodeBlockRecord::candidateBytes() const {
  bool skipped = false;
  const uint32_t j = nextKeyedPass(truncation_, skipped);
  if (j >= passCount_ || static_cast<int32_t>(j) > candidateEnd_) return 0;
  int64_t r = passBytes(j) + (skipped ? 1 : 0);
  for (uint32_t k = nextKeyedPass(static_cast<int32_t>(j), skipped);
       static_cast<int32_t>(k) <= candidateEnd_ && k < passCount_;
       k = nextKeyedPass(static_cast<int32_t>(k), skipped)) {
    r += passCost(k).cost;
  }
  return r;
}

int32_t HVCodeBlockRecord::lastKeyedPass() const {
  if (keyedMask_ == 0) return -1;
  return 31 - __builtin_clz(keyedMask_);
}

// The index is the number of keyed passes below this one, so pass itself must be keyed: for an
// unkeyed pass the lookup would land on the entry of a later one or past the end.
HVCodeBlockRecord::PassCost HVCodeBlockRecord::passCost(uint32_t pass) const {
  const StoredPass& stored = costs_[countBits(keyedMask_ & ((1u << pass) - 1u))];
  PassCost out;
  std::memcpy(&out.distortion, stored.distortionBits, sizeof out.distortion);
  out.cost = stored.cost;
  return out;
}

uint32_t HVCodeBlockRecord::skipByte(uint32_t pass) const {
  const uint32_t below = keyedMask_ & ((1u << pass) - 1u);
  const int32_t previous = below == 0 ? -1 : 31 - __builtin_clz(below);
  return static_cast<int32_t>(pass) > previous + 1 ? 1u : 0u;
}

// The stored cost without its skip byte, for callers that decide about that byte from where the
// cut really stands.
int64_t HVCodeBlockRecord::passBytes(uint32_t pass) const {
  return int64_t{passCost(pass).cost} - skipByte(pass);
}

// Finds the first keyed pass after i, with i = -1 for the start, and returns passCount_ when there
// is none. The two shifts clear the bits below from. With passes 0 and 3 keyed and i = 0, from is
// 1, the result is 3 and skipped is true.
uint32_t HVCodeBlockRecord::nextKeyedPass(int32_t i, bool& skipped) const {
  skipped = false;
  const int32_t from = i + 1;
  if (from >= static_cast<int32_t>(passCount_)) return passCount_;
  const uint64_t mask = from <= 0 ? keyedMask_ : (uint64_t{keyedMask_} >> from) << from;
  if (mask == 0) return passCount_;
  const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(mask));
  skipped = static_cast<int32_t>(j) > from;
  return j;
}

bool HVCodeBlockRecord::nextCandidate(int32_t i, int64_t budget, HVTruncationCandidate& out) {
  out = HVTruncationCandidate{};
  bool skipped = false;
  uint32_t j = nextKeyedPass(i, skipped);
  if (j >= passCount_) return false;
  // The keyed passes are stored in pass order: the ones after j follow j's
  // entry, so the walk counts bits once.
  const StoredPass* stored = costs_ + countBits(keyedMask_ & ((1u << j) - 1u));
  // Shifting a 32-bit one by 32 is undefined, so a full set of passes gets its mask separately.
  const uint32_t inRange = passCount_ >= 32 ? ~0u : (1u << passCount_) - 1u;
  // The skip byte of the first pass counts from pass i.
  int64_t r = int64_t{stored->cost} - skipByte(j) + (skipped ? 1 : 0);
  if (r > budget) return false;
  double d = 0.0;
  std::memcpy(&d, stored->distortionBits, sizeof d);
  int32_t end = static_cast<int32_t>(j);
  double slope = d / static_cast<double>(r);
  uint16_t key = slopeKey(slope);
  double pendingD = 0.0;
  int64_t pendingR = 0;
  // The last term removes passes 0 to j. For j = 31 the shift wraps to 0, minus 1 gives all ones,
  // and no pass is left, as it should be.
  for (uint32_t rest = keyedMask_ & inRange & ~((2u << j) - 1u); rest != 0; rest &= rest - 1) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(rest));
    ++stored;
    double nextD = 0.0;
    std::memcpy(&nextD, stored->distortionBits, sizeof nextD);
    pendingD += nextD;
    pendingR += stored->cost;
    // pendingR already includes pass k when the loop stops here, so the negative-slope case below
    // finds the whole group over budget and gives no candidate. For other slopes the pending
    // passes are just left out of this one.
    if (r + pendingR > budget) break;
    const double s = pendingD / static_cast<double>(pendingR);
    if (s >= slope || slopeKey(s) == key) {
      d += pendingD;
      r += pendingR;
      end = static_cast<int32_t>(k);
      slope = d / static_cast<double>(r);
      key = slopeKey(slope);
      pendingD = 0.0;
      pendingR = 0;
    }
  }
  if (slope < 0.0) {
    // Passes that only add error are kept all together or not at all, at
    // slope 0. The group ends at the last keyed pass: the slots after it
    // belong to the run that follows the record.
    if (r + pendingR > budget) return false;
    r += pendingR;
    end = lastKeyedPass();
    slope = 0.0;
    key = 0;
  }
  candidateEnd_ = static_cast<int16_t>(end);
  out.record = this;
  out.slope = slope;
  out.key = key;
  out.bytes = r;
  out.end = static_cast<int16_t>(end);
  return true;
}

// Accepts the current candidate by moving the cut to its end, then looks for the next. The cut
// stays moved even when no further candidate is found.
bool HVCodeBlockRecord::nextCandidateFromEnd(int64_t budget, HVTruncationCandidate& out) {
  truncation_ = candidateEnd_;
  return nextCandidate(truncation_, budget, out);
}

// Searches again from the unchanged cut, so the last candidate is replaced and not accepted, for
// instance under another budget.
bool HVCodeBlockRecord::retryCandidate(int64_t budget, HVTruncationCandidate& out) {
  return nextCandidate(truncation_, budget, out);
}

// Accounts for exactly passCount_ slots on success, as packets or as empty ones, so that whatever
// follows the record keeps its place. Null packets are accepted as long as no keyed pass lies at
// or before the cut.
HVStatus HVCodeBlockRecord::writeRange(const HVOX3Packet* packets, bool verify) {
  HVOX3PacketSlot address = address_;
  uint64_t empty = 0;
  const int32_t last = std::min<int32_t>(truncation_, static_cast<int32_t>(passCount_) - 1);
  for (int32_t p = 0; p <= last; ++p) {
    if ((keyedMask_ & (1u << p)) == 0) {
      ++empty;
      continue;
    }
    if (packets == nullptr) return HV_STATUS_OX3_NOTREACHED;
    const HVOX3Packet& packet = packets[p];
    // Packets handed in from outside must have the size that was measured, or the bytes written
    // would differ from those the cut was chosen by. The length limit is tested before the sizes
    // are added up.
    if (verify && (!packet.hasKey() || packet.length > kMaxLength ||
                   int64_t{packet.length} + headerLength(packet.length) + headerBytes_ !=
                       passBytes(static_cast<uint32_t>(p)))) {
      return HV_STATUS_OX3_NOTREACHED;
    }
    HV_RETURN_IF_ERROR(controller_->addEmptyPackets(empty));
    empty = 0;
    address.pass = static_cast<uint8_t>(p);
    HV_RETURN_IF_ERROR(controller_->writePacket(&address, packet));
  }
  // Slots behind the cut. With 8 passes and last = 4 these are 3 more; with a cut of -1 the loop
  // does not run and all 8 are empty.
  empty += static_cast<uint64_t>(static_cast<int32_t>(passCount_) - 1 - last);
  return controller_->addEmptyPackets(empty);
}

HVStatus HVCodeBlockRecord::write() { return writeRange(packets_.get(), false); }

HVStatus HVCodeBlockRecord::writePasses(const HVOX3Packet* packets, bool verify) {
  return writeRange(packets, verify);
}

HVStatus HVCodeBlockRecord::writeFrom(const HVOX3Packet* packets) {
  return writeRange(packets, true);
}

// Ignores the cut and the keyed mask: each present packet goes out, with or without a key.
HVStatus HVCodeBlockRecord::writeAll() {
  if (packets_ == nullptr) return HV_STATUS_OX3_NOTREACHED;
  HVOX3PacketSlot address = address_;
  uint64_t empty = 0;
  for (uint32_t p = 0; p < passCount_; ++p) {
    if (!present(packets_[p])) {
      ++empty;
      continue;
    }
    HV_RETURN_IF_ERROR(controller_->addEmptyPackets(empty));
    empty = 0;
    address.pass = static_cast<uint8_t>(p);
    HV_RETURN_IF_ERROR(controller_->writePacket(&address, packets_[p]));
  }
  return controller_->addEmptyPackets(empty);
}

HVStatus HVCodeBlockRecord::writePass(uint32_t i) {
  if (packets_ == nullptr || i >= passCount_) return HV_STATUS_OX3_NOTREACHED;
  if (!present(packets_[i])) return controller_->addEmptyPacket();
  HVOX3PacketSlot address = address_;
  address.pass = static_cast<uint8_t>(i);
  return controller_->writePacket(&address, packets_[i]);
}

// Mask and costs stay, so the candidate search still works. Writing a keyed pass afterwards needs
// packets from the caller, through writePasses or writeFrom.
void HVCodeBlockRecord::dropPackets() { packets_.reset(); }

// Replaces borrowed packet data by copies, so the packets no longer depend on the buffer they came
// from. If memory runs out, the packets already copied keep their copies.
HVStatus HVCodeBlockRecord::ownBandPackets(HVOX3Packet* packets, uint8_t passCount) {
  for (uint32_t p = 0; p < passCount; ++p) {
    HVOX3Packet& packet = packets[p];
    if (packet.isOwned()) continue;
    if (!packet.isLoaded() || packet.data == nullptr || packet.length == 0) {
      packet.data = nullptr;
      continue;
    }
    std::unique_ptr<uint8_t[]> copy = HVOX3Packet::allocateData(packet.length);
    if (copy == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    std::memcpy(copy.get(), packet.data, packet.length);
    packet.adoptData(std::move(copy), packet.length);
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVCodeBlockRecord::ownPackets() {
  if (packets_ == nullptr) return HV_STATUS_SUCCESS;
  return ownBandPackets(packets_.get(), passCount_);
}

// ---- fetching ----------------------------------------------------------------------

HVStatus fetchBlockPackets(HVOX3PacketSource* source, const HVOX3PacketSlot& address,
                           uint16_t bands, uint8_t packetsPerBand,
                           std::vector<HVOX3Packet>& work, HVPacketTable& table,
                           std::vector<HVBandPackets>* spare) {
  // Emptied before any check, so a failure never leaves a former block's packets in the table.
  for (auto& entry : table) entry.reset();
  table.resize(bands);
  const size_t slots = size_t{bands} * packetsPerBand;
  if (source == nullptr || source->slotsPerBlock() != slots) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (work.size() < slots) work.resize(slots);
  HV_RETURN_IF_ERROR(source->getPackets(address.subband, address.block, work.data()));
  for (uint16_t b = 0; b < bands; ++b) {
    HVOX3Packet* fetched = work.data() + size_t{b} * packetsPerBand;
    bool any = false;
    for (uint32_t p = 0; p < packetsPerBand && !any; ++p) any = present(fetched[p]);
    if (!any) continue;
    HVBandPackets band;
    // A spare array must have at least packetsPerBand packets and hold none from earlier use,
    // because only the present slots are assigned below.
    if (spare != nullptr && !spare->empty()) {
      band = std::move(spare->back());
      spare->pop_back();
    } else {
      band.reset(new (std::nothrow) HVOX3Packet[packetsPerBand]);
      if (band == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    for (uint32_t p = 0; p < packetsPerBand; ++p) {
      if (present(fetched[p])) band[p] = std::move(fetched[p]);
    }
    table[b] = std::move(band);
  }
  // The work array is used again for the next block; clearing also the moved-from packets keeps
  // old lengths, keys and flags from showing up there.
  for (size_t i = 0; i < slots; ++i) resetPacket(work[i]);
  return HV_STATUS_SUCCESS;
}

// ---- HVCodeBlockFeeder -------------------------------------------------------------

HVCodeBlockFeeder::HVCodeBlockFeeder(uint32_t packetOrder, uint32_t packetLayout,
                                     HVOX3PacketSink* sink, HVRateController* controller,
                                     HVOX3PacketSource* source, HVProgressStepper* stepper)
    : packetOrder_(packetOrder),
      packetLayout_(packetLayout),
      sink_(sink),
      controller_(controller),
      source_(source),
      stepper_(stepper) {
  if (stepper_ == nullptr || controller_ == nullptr || controller_->outputDesc() == nullptr) {
    return;
  }
  const uint32_t total = controller_->outputDesc()->totalBlocks;
  const uint32_t walks = controller_->passCount();
  // The steps of all blocks over all walks add up to 1: 1000 blocks and 2 walks give 0.0005 each.
  // The interval grows with the image: 40000 blocks and 2 walks give 2 * 2 = 4, and below 16384
  // blocks it is 0.
  stepper_->setStep(total == 0 || walks == 0 ? 0.0 : 1.0 / total / walks);
  stepper_->setInterval(walks * (total >> 14));
}

HVCodeBlockFeeder::~HVCodeBlockFeeder() = default;

void HVCodeBlockFeeder::releaseTable(HVPacketTable& table) {
  for (auto& entry : table) entry.reset();
}

HVStatus HVCodeBlockFeeder::fetchPackets(const HVOX3PacketSlot& address, uint16_t bands,
                                         uint8_t packetsPerBand, HVPacketTable& table) {
  return fetchBlockPackets(source_, address, bands, packetsPerBand, fetched_, table,
                           &controller_->spareBands());
}

HVStatus HVCodeBlockFeeder::run() {
  if (controller_ == nullptr || controller_->outputDesc() == nullptr) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const HVOX3ImageDesc& desc = *controller_->outputDesc();
  std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(packetOrder_));
  if (cursor == nullptr || !cursor->init(desc)) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint16_t bands = desc.bandCount;
  const uint8_t passes = desc.packetsPerBlockBand;
  table_.resize(bands);
  for (uint32_t walk = 0; walk < controller_->passCount(); ++walk) {
    cursor->reset();
    while (!cursor->atEnd()) {
      // A block is fed whole, with all its bands and passes, so its address starts at band 0 and
      // pass 0.
      HVOX3PacketSlot address = cursor->slot();
      address.band = 0;
      address.pass = 0;
      HVStatus status = feedBlock(address, table_, bands, passes, desc);
      if (status == HV_STATUS_SUCCESS && stepper_ != nullptr) status = stepper_->advance();
      if (status != HV_STATUS_SUCCESS) {
        releaseTable(table_);
        return status;
      }
      cursor->advance(1);
    }
  }
  // Reached once, after the last walk, and only if every block succeeded.
  return controller_->finishWalk();
}

// A block outside the region still goes to processBlock, with a table of null entries, so the
// controller sees each block of the walk in cursor order. Only a block that the region cuts is
// marked for transcoding.
HVStatus HVCodeBlockFeeder::feedBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                                      uint16_t bands, uint8_t packetsPerBand,
                                      const HVOX3ImageDesc& /*outputDesc*/) {
  releaseTable(table);
  table.resize(bands);
  bool transcode = false;
  if (controller_->regionCovers(address)) {
    transcode = controller_->regionCuts(address);
    const HVStatus status = fetchPackets(address, bands, packetsPerBand, table);
    if (status != HV_STATUS_SUCCESS) {
      releaseTable(table);
      return status;
    }
  }
  const HVStatus status = controller_->processBlock(address, table, transcode);
  releaseTable(table);
  return status;
}

// ---- HVKeepAllBlockFeeder ----------------------------------------------------------

HVKeepAllBlockFeeder::~HVKeepAllBlockFeeder() = default;

// Writes without any cut and reports bands * packetsPerBand slots for each block that succeeds,
// also for one outside the region, where all are empty.
HVStatus HVKeepAllBlockFeeder::feedBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                                         uint16_t bands, uint8_t packetsPerBand,
                                         const HVOX3ImageDesc& /*outputDesc*/) {
  const uint64_t slots = uint64_t{bands} * packetsPerBand;
  if (!controller_->regionCovers(address)) return controller_->addEmptyPackets(slots);

  HVOX3PacketSlot slot = address;
  uint64_t empty = 0;
  // A block that is not cut needs no change, so its packets are written straight from the fetch
  // buffer and no band arrays are built.
  if (!controller_->regionCuts(address)) {
    if (source_ == nullptr || source_->slotsPerBlock() != slots) return HV_STATUS_OX3_BAD_ARGUMENT;
    if (fetched_.size() < slots) fetched_.resize(slots);
    HV_RETURN_IF_ERROR(source_->getPackets(address.subband, address.block, fetched_.data()));
    for (uint16_t b = 0; b < bands; ++b) {
      for (uint32_t p = 0; p < packetsPerBand; ++p) {
        const HVOX3Packet& packet = fetched_[size_t{b} * packetsPerBand + p];
        if (!present(packet)) {
          ++empty;
          continue;
        }
        HV_RETURN_IF_ERROR(controller_->addEmptyPackets(empty));
        empty = 0;
        slot.band = b;
        slot.pass = static_cast<uint8_t>(p);
        HV_RETURN_IF_ERROR(controller_->writePacket(&slot, packet));
      }
    }
    for (uint64_t i = 0; i < slots; ++i) resetPacket(fetched_[i]);
    return controller_->addEmptyPackets(empty);
  }

  // Transcoding works on the packet table, so this path builds one and must finish transcodeBlock
  // before it looks at which packets are present.
  HVStatus status = fetchPackets(address, bands, packetsPerBand, table);
  if (status == HV_STATUS_SUCCESS) status = controller_->transcodeBlock(address, table);
  // Failures end the loops through status instead of returning, so that the table is released in
  // either case.
  for (uint16_t b = 0; b < bands && status == HV_STATUS_SUCCESS; ++b) {
    for (uint32_t p = 0; p < packetsPerBand && status == HV_STATUS_SUCCESS; ++p) {
      if (table[b] == nullptr || !present(table[b][p])) {
        ++empty;
        continue;
      }
      status = controller_->addEmptyPackets(empty);
      empty = 0;
      slot.band = b;
      slot.pass = static_cast<uint8_t>(p);
      if (status == HV_STATUS_SUCCESS) status = controller_->writePacket(&slot, table[b][p]);
    }
  }
  if (status == HV_STATUS_SUCCESS) status = controller_->addEmptyPackets(empty);
  releaseTable(table);
  return status;
}

}  // namespace Halvern
