/*
 * Decides which coding passes of each record reach the sink, by three strategies behind one
 * interface. The single-pass controller reduces records to keys and lengths, and when the last one
 * arrives it picks candidates from a heap by falling slope, then writes the whole output. The
 * two-pass controller sums bytes and distortion per slope key in a first walk, derives a threshold
 * key, and writes during a second walk over the same records in the same order. The keep-all
 * controller writes each record as it comes. The first two price empty runs with runCodeLength.
 */
#include "optimizer/rate_controllers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "optimizer/subband_weights.h"
#include "ox3/packet_source.h"

namespace Halvern {

namespace {

constexpr uint32_t kKeyCount = 65536;

// A key is the upper half of a float's bit pattern: 0x3F80 becomes 0x3F800000, which is 1.0.
float keyFloat(uint16_t key) {
  const uint32_t bits = uint32_t{key} << 16;
  float f = 0.0f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

struct SlopeKeyOrder {
  uint16_t sorted[kKeyCount];
  uint16_t rank[kKeyCount];
  // The order of compareSlopeKeys, sorted as plain integers: NaN keys after
  // all others by key; the others by falling value (the upper half of the
  // float's pattern mapped to a rising integer, then turned over), the key
  // in the low bits (+0 before -0, as the comparison has them).
  SlopeKeyOrder() {
    std::vector<uint64_t> order(kKeyCount);
    for (uint32_t k = 0; k < kKeyCount; ++k) {
      const bool nan = (k & 0x7F80u) == 0x7F80u && (k & 0x7Fu) != 0;
      // 2.0 (0x4000) rises to 0xC000 and turns over to 0x3FFF; 1.0 (0x3F80) rises to 0xBF80 and
      // turns over to 0x407F, so 2.0 sorts first. A negative key is subtracted because its pattern
      // grows as its value falls.
      const uint32_t rising = (k & 0x8000u) != 0 ? 0xFFFFu - k : k | 0x8000u;
      order[k] = nan ? (uint64_t{1} << 32) | k : (uint64_t{0xFFFFu - rising} << 16) | k;
    }
    std::sort(order.begin(), order.end());
    for (uint32_t i = 0; i < kKeyCount; ++i) sorted[i] = static_cast<uint16_t>(order[i]);
    for (uint32_t i = 0; i < kKeyCount; ++i) rank[sorted[i]] = static_cast<uint16_t>(i);
  }
};

const SlopeKeyOrder& slopeKeyOrder() {
  static const SlopeKeyOrder order;
  return order;
}

}  // namespace

// Whether a comes before b: steeper first, NaN keys last, equal values by key. The order is
// strict, so equal keys give false.
bool compareSlopeKeys(uint16_t a, uint16_t b) {
  const float fa = keyFloat(a);
  const float fb = keyFloat(b);
  const bool nanA = std::isnan(fa);
  const bool nanB = std::isnan(fb);
  if (nanA != nanB) return nanB;
  if (nanA) return a < b;
  if (fa != fb) return fa > fb;
  return a < b;
}

const uint16_t* sortedSlopeKeys() { return slopeKeyOrder().sorted; }
const uint16_t* slopeKeyRanks() { return slopeKeyOrder().rank; }

// ---- single pass -----------------------------------------------------------------

HVSinglePassRateController::HVSinglePassRateController(
    const HVOX3ImageDesc* inputDesc, const HVOX3ImageDesc* outputDesc, HVOX3PacketSink* sink,
    HVOX3PacketSource* source, uint64_t byteTarget, float distortionRatio, float slopeFloor)
    : HVRateController(inputDesc, outputDesc, sink, byteTarget, distortionRatio, slopeFloor, 1),
      source_(source) {}

HVSinglePassRateController::~HVSinglePassRateController() = default;

std::unique_ptr<HVCodeBlockFeeder> HVSinglePassRateController::createFeeder(
    uint32_t packetOrder, uint32_t packetLayout, HVOX3PacketSource* source,
    HVProgressStepper* stepper) {
  // A controller constructed without a source adopts the first one given here. This has to happen
  // before the first block: startCollecting and processBlock choose by source_ between keeping
  // packets and fetching them again in writeAll.
  if (source_ == nullptr) source_ = source;
  return std::make_unique<HVCodeBlockFeeder>(packetOrder, packetLayout, sink_, this, source,
                                             stepper);
}

// Runs before collecting and again at the end, also when allocation or writing failed. The
// shrink_to_fit calls are there because clear alone keeps the memory. truncationPoints_ is left
// alone, so the cut points recorded by writeAll outlast the release.
void HVSinglePassRateController::release() {
  held_.clear();
  held_.shrink_to_fit();
  blocks_.clear();
  blocks_.shrink_to_fit();
  chunks_.clear();
  chunks_.shrink_to_fit();
  // A full count with no chunk present makes hold open a new chunk before it reads chunks_.back().
  chunkUsed_ = kChunkPasses;
  longLengths_.clear();
  longLengths_.shrink_to_fit();
  weighed_.clear();
  weighed_.shrink_to_fit();
  kept_.clear();
  kept_.shrink_to_fit();
  heap_.clear();
  heap_.shrink_to_fit();
}

HVStatus HVSinglePassRateController::startCollecting() {
  release();
  totalDistortion_ = 0.0;
  heldPassCount_ = 0;
  const uint16_t bands = bandCount();
  if (bands == 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  try {
    held_.assign(recordCount_, HeldRecord{});
    blocks_.assign((recordCount_ + bands - 1) / bands, HeldBlock{});
    if (source_ == nullptr) kept_.resize(recordCount_);
    if (view_ == nullptr) {
      view_ = std::make_unique<HVCodeBlockRecord>(*inputDesc_, HVOX3PacketSlot{},
                                                  HVBandPackets(), this);
    }
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  heldBytes_ = held_.size() * sizeof(HeldRecord) + blocks_.size() * sizeof(HeldBlock) +
               kept_.size() * sizeof(HVBandPackets);
  weighed_.clear();
  // The table's tag leaves out the block, so it is usable only when the weighting treats blocks
  // alike; otherwise weighed_ stays empty and distortionOf computes each value.
  if (weighting() == nullptr || weighting()->weighsBlocksAlike()) {
    try {
      weighedBits_ = kMinWeighedBits;
      while (weighedBits_ < kMaxWeighedBits && (uint64_t{1} << (weighedBits_ + 1)) <= recordCount_) {
        ++weighedBits_;
      }
      weighed_.assign(size_t{1} << weighedBits_, Weighed{});
    } catch (const std::bad_alloc&) {
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
  }
  return HV_STATUS_SUCCESS;
}

// Returns the weighted distortion through a direct-mapped table: a slot holds one tag, and a
// different tag landing on it overwrites the entry. That costs a recomputation but never gives
// another key's value, as the full tag is compared.
inline double HVSinglePassRateController::distortionOf(uint16_t key,
                                                        const HVOX3PacketSlot& address) {
  if (weighed_.empty()) return weightedDistortion(key, address);
  const uint64_t tag =
      1 + ((uint64_t{address.subband} << 32) | (uint64_t{address.band} << 16) | key);
  Weighed& entry = weighed_[(tag * 0x9E3779B97F4A7C15ull) >> (64 - weighedBits_)];
  if (entry.tag != tag) {
    entry.tag = tag;
    entry.distortion = weightedDistortion(key, address);
  }
  return entry.distortion;
}

// Reduces a record to a key and a length per keyed pass. Band and pass numbers are not stored;
// load rebuilds them from the record's index and its mask.
HVStatus HVSinglePassRateController::hold(const HVOX3PacketSlot& address,
                                          const HVOX3Packet* packets, uint32_t mask,
                                          bool transcoded) {
  const uint32_t count = countBits(mask);
  float sum = 0.0f;
  HV_RETURN_IF_ERROR(HVCodeBlockRecord::measurePasses(packets, mask, packetKeyBytes(), *this,
                                                      address, scratch_, sum));
  HeldRecord& held = held_[recordsSeen_];
  if (count != 0) {
    try {
      // A record's passes never straddle two chunks, since the record stores one offset only; the
      // unused tail of the old chunk is given up.
      if (chunkUsed_ + count > kChunkPasses) {
        Chunk chunk;
        chunk.passes.reset(new (std::nothrow) HeldPass[kChunkPasses]);
        if (chunk.passes == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
        chunk.firstRecord = recordsSeen_;
        chunks_.push_back(std::move(chunk));
        chunkUsed_ = 0;
        heldBytes_ += kChunkPasses * sizeof(HeldPass);
      }
      HeldPass* out = chunks_.back().passes.get() + chunkUsed_;
      uint32_t k = 0;
      // Each turn clears the lowest set bit: mask 0b10110 visits passes 1, 2 and 4 with k = 0, 1
      // and 2.
      for (uint32_t rest = mask; rest != 0; rest &= rest - 1, ++k) {
        const HVOX3Packet& packet = packets[__builtin_ctz(rest)];
        out[k].key = packet.key;
        if (packet.length < kLongLength) {
          out[k].length = static_cast<uint16_t>(packet.length);
          continue;
        }
        // The 16-bit field then holds only a marker; the real length goes to a side list keyed by
        // chunk and position, (3 << 16) | 5 for position 5 of chunk 3. Appending in this order
        // keeps the list sorted for the binary search in longLength.
        out[k].length = static_cast<uint16_t>(kLongLength);
        longLengths_.emplace_back((uint64_t{chunks_.size() - 1} << 16) | (chunkUsed_ + k),
                                  packet.length);
      }
    } catch (const std::bad_alloc&) {
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    held.offset = static_cast<uint16_t>(chunkUsed_);
    chunkUsed_ += count;
    heldPassCount_ += count;
  }
  held.keyedMask = mask;
  // As a record sums it: finite and not negative.
  totalDistortion_ += sum < 0.0f ? 0.0f : std::min(sum, FLT_MAX);

  const uint16_t bands = bandCount();
  HeldBlock& block = blocks_[recordsSeen_ / bands];
  // The first band with packets names the block, and later bands must agree. A mismatch is only
  // noted here; writeAll ends with HV_STATUS_OX3_NOTREACHED when it meets the block.
  if (block.hasLead == 0) {
    block.hasLead = 1;
    block.block = address.block;
    block.subband = address.subband;
    block.transcoded = transcoded ? 1 : 0;
  } else if (block.block != address.block || block.subband != address.subband) {
    block.consistent = 0;
  }
  if (address.band != recordsSeen_ % bands) block.consistent = 0;
  return HV_STATUS_SUCCESS;
}

// Finds the last chunk whose firstRecord is at most the record: with firsts 0, 40 and 90, record
// 60 is in chunk 1. The answer has meaning only for a record with keyed passes, which the callers
// check first.
size_t HVSinglePassRateController::chunkOf(uint64_t record) const {
  size_t lo = 0;
  size_t hi = chunks_.size();
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (chunks_[mid].firstRecord <= record) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

uint32_t HVSinglePassRateController::longLength(uint64_t at) const {
  const auto it = std::lower_bound(
      longLengths_.begin(), longLengths_.end(), at,
      [](const std::pair<uint64_t, uint32_t>& e, uint64_t v) { return e.first < v; });
  return it != longLengths_.end() && it->first == at ? it->second : kLongLength;
}

// The last record triggers allocation and output, so their statuses come back from the call that
// delivers it. done_ is set even after a failure, and later records are refused.
HVStatus HVSinglePassRateController::advance() {
  ++recordsSeen_;
  if (recordsSeen_ < recordCount_) return HV_STATUS_SUCCESS;
  HVStatus status = allocate();
  if (status == HV_STATUS_SUCCESS) status = writeAll();
  release();
  done_ = true;
  currentPass_ = 1;
  return status;
}

// Does without the base's record objects: each band is held directly from its packets. With a
// source the array is recycled at once, as writeAll fetches the packets again; without one the
// packets are kept until the end.
HVStatus HVSinglePassRateController::processBlock(const HVOX3PacketSlot& address,
                                                  HVPacketTable& table, bool transcode) {
  const uint16_t bands = bandCount();
  if (table.size() != bands ||
      inputDesc_->packetsPerBlockBand != outputDesc_->packetsPerBlockBand) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (transcode) HV_RETURN_IF_ERROR(transcodeBlock(address, table));
  const uint8_t passes = packetsPerBand();
  for (uint16_t b = 0; b < bands; ++b) {
    if (table[b] != nullptr && passes > 32) return HV_STATUS_OX3_BAD_ARGUMENT;
    if (done_ || recordsSeen_ >= recordCount_) return HV_STATUS_OX3_BAD_ARGUMENT;
    if (recordsSeen_ == 0) HV_RETURN_IF_ERROR(startCollecting());
    if (table[b] != nullptr) {
      HVOX3PacketSlot bandAddress = address;
      bandAddress.band = b;
      HVOX3Packet* packets = table[b].get();
      HV_RETURN_IF_ERROR(
          hold(bandAddress, packets, HVCodeBlockRecord::keyedMaskOf(packets, passes), transcode));
      if (source_ != nullptr) {
        recycleBand(std::move(table[b]));
      } else {
        HV_RETURN_IF_ERROR(HVCodeBlockRecord::ownBandPackets(packets, passes));
        kept_[recordsSeen_] = std::move(table[b]);
      }
    }
    HV_RETURN_IF_ERROR(advance());
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVSinglePassRateController::addBlock(std::unique_ptr<HVCodeBlockRecord> record) {
  if (done_ || recordsSeen_ >= recordCount_) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (recordsSeen_ == 0) HV_RETURN_IF_ERROR(startCollecting());
  // hold reads keys and lengths from the packets, so a record whose mask names passes is refused
  // when its packets are gone.
  if (record != nullptr) {
    // The passes are weighed again through this controller from their keys.
    if (!record->hasPackets() && record->keyedMask() != 0) return HV_STATUS_OX3_BAD_ARGUMENT;
    record->setSequence(recordsSeen_);
    HV_RETURN_IF_ERROR(hold(record->address(), record->packets(), record->keyedMask(),
                            record->transcoded()));
    if (source_ == nullptr) {
      HV_RETURN_IF_ERROR(record->ownPackets());
      kept_[recordsSeen_] = record->releasePackets();
    }
  }
  return advance();
}

HVStatus HVSinglePassRateController::finishWalk() {
  if (done_ || recordCount_ == 0) return HV_STATUS_SUCCESS;
  return HV_STATUS_OX3_BAD_ARGUMENT;
}

// Rebuilds the passes of record i in scratch_ and binds the shared view to them, with the cut
// point and candidate last stored. Passes up to the cut are left out unless all is set, as
// writeAll needs when it writes them.
void HVSinglePassRateController::load(uint64_t i, bool all) {
  const HeldRecord& held = held_[i];
  const uint32_t mask = held.keyedMask;
  if (mask != 0) {
    const size_t c = chunkOf(i);
    const HeldPass* passes = chunks_[c].passes.get() + held.offset;
    const uint16_t bands = bandCount();
    const HeldBlock& block = blocks_[i / bands];
    HVOX3PacketSlot address;
    address.block = block.block;
    address.band = static_cast<uint16_t>(i % bands);
    address.subband = block.subband;
    const uint32_t headerBytes = packetKeyBytes();
    int32_t previous = -1;
    uint32_t k = 0;
    for (uint32_t rest = mask; rest != 0; rest &= rest - 1, ++k) {
      const int32_t p = __builtin_ctz(rest);
      if (all || p > held.truncation) {
        address.pass = static_cast<uint8_t>(p);
        const double d = distortionOf(passes[k].key, address);
        std::memcpy(scratch_[k].distortionBits, &d, sizeof d);
        uint32_t length = passes[k].length;
        if (length == kLongLength) length = longLength((uint64_t{c} << 16) | (held.offset + k));
        // Length 100 has a 2-byte header code; with a 2-byte key and a gap before the pass the
        // cost is 100 + 2 + 2 + 1 = 105. previous starts at -1, so pass 0 never pays the gap byte.
        scratch_[k].cost = length + headerLength(length) + headerBytes + (p > previous + 1 ? 1u : 0u);
      }
      previous = p;
    }
  }
  view_->bindPasses(scratch_, mask, held.truncation, held.candidateEnd);
}

void HVSinglePassRateController::prefetchPasses(uint64_t i) const {
  const HeldRecord& held = held_[i];
  if (held.keyedMask == 0) return;
  __builtin_prefetch(chunks_[chunkOf(i)].passes.get() + held.offset);
}

// Must follow any change to the view before the next load, which rebinds it and would lose the new
// state. Cut points run from -1, nothing kept, to 31 and fit 8 bits.
void HVSinglePassRateController::store(uint64_t i) {
  HeldRecord& held = held_[i];
  held.truncation = static_cast<int8_t>(view_->truncationPoint());
  held.candidateEnd = static_cast<int8_t>(view_->candidateEnd());
}

// Entry 0 is a placeholder and the root is entry 1, so the parent of i is i / 2: entries 6 and 7
// hang under 3. Keys are negated slopes, so the smallest key on top is the steepest candidate:
// slopes 4 and 9 give -9 first.
void HVSinglePassRateController::heapPush(const HeapEntry& entry) {
  heap_.push_back(entry);
  size_t i = heap_.size() - 1;
  while (i > 1 && heap_[i / 2].key > entry.key) {
    heap_[i] = heap_[i / 2];
    i /= 2;
  }
  heap_[i] = entry;
}

HVSinglePassRateController::HeapEntry HVSinglePassRateController::heapPop() {
  const HeapEntry top = heap_[1];
  const HeapEntry last = heap_.back();
  heap_.pop_back();
  const size_t n = heap_.size() - 1;
  if (n == 0) return top;
  size_t i = 1;
  while (2 * i <= n) {
    size_t child = 2 * i;
    if (child + 1 <= n && heap_[child + 1].key < heap_[child].key) ++child;
    if (last.key <= heap_[child].key) break;
    heap_[i] = heap_[child];
    i = child;
  }
  heap_[i] = last;
  return top;
}

HVStatus HVSinglePassRateController::allocate() {
  // Links of 32 bits hold every record index of images of fewer records.
  if (recordCount_ + 2 < static_cast<uint64_t>(INT32_MAX)) return allocateWith<int32_t>();
  return allocateWith<int64_t>();
}

template <typename Link>
HVStatus HVSinglePassRateController::allocateWith() {
  const int64_t n = static_cast<int64_t>(recordCount_);
  const int64_t target = byteTarget_;
  // Cost with nothing kept, one run over all slots: 1000 records of 32 passes are 32000 slots, a
  // 3-byte run code. It is taken off the budget at the start, and keepCost then charges only
  // changes against it.
  const int64_t emptyStream = runCodeLength(n * packetsPerBand());
  // A later candidate can save at most this much on the runs around it, so
  // candidates are formed with that much room beyond the remaining budget.
  const int64_t slack = emptyStream + 1;

  HVKeptRecordLinks<Link> links;
  try {
    heap_.clear();
    heap_.reserve(static_cast<size_t>(n) + 1);
    heap_.push_back(HeapEntry{});
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  HV_RETURN_IF_ERROR(links.reset(n));
  heldBytes_ += heap_.capacity() * sizeof(HeapEntry) + links.bytes();

  openFirstCandidates(saturatingAdd(target, 1));
  allocation_ = Allocation{};
  Spending spending{target - emptyStream, 0.0};
  // True means that the ratio or the slope floor ended the selection; budget may then be left on
  // purpose, so the sweep is skipped.
  const bool stopped = selectFromHeap(links, spending, slack);
  // A candidate turned down earlier may fit now: the runs around a record
  // shrink as its neighbours take passes. Sweep until none does, so that no
  // further candidate would still fit the budget.
  if (!stopped) {
    while (sweepTurnedDown(links, spending, slack)) {
    }
  }
  heap_.clear();
  allocation_.budget = target;
  allocation_.remaining = spending.remaining;
  allocation_.predictedBytes = target - spending.remaining;
  allocation_.keptDistortion = spending.kept;
  return HV_STATUS_SUCCESS;
}

void HVSinglePassRateController::openFirstCandidates(int64_t budget) {
  HVCodeBlockRecord& view = *view_;
  HVTruncationCandidate candidate;
  for (uint64_t i = 0; i < recordCount_; ++i) {
    if (held_[i].keyedMask == 0) continue;
    load(i, false);
    if (view.nextCandidateFromEnd(budget, candidate)) open(i, candidate);
    store(i);
  }
}

// Empty slots at the front of record x: all of them without a keyed pass, and 0 for the position
// past the last record, where a run ends with the image.
int64_t HVSinglePassRateController::firstKeyedOf(int64_t x) const {
  if (x == static_cast<int64_t>(recordCount_)) return 0;
  const uint32_t mask = held_[static_cast<size_t>(x)].keyedMask;
  return mask == 0 ? packetsPerBand() : __builtin_ctz(mask);
}

// Record -1 stands before the image and counts as fully kept: with 32 passes its end is slot -1 *
// 32 + 31 = -1, so a run from there starts at slot 0.
int64_t HVSinglePassRateController::keptEndOf(int64_t x) const {
  return x == -1 ? packetsPerBand() - 1 : held_[static_cast<size_t>(x)].truncation;
}

// Prices a candidate by what it changes: its bytes, plus the runs on both sides, minus the run
// they replace. With 3 records of 32 passes, nothing kept, and a candidate of 200 bytes for passes
// 0 to 4 of record 1, the runs are 32 and 59 slots in place of 96, each a 2-byte code: 200 + 2 + 2
// - 2 = 202. held_ must still have the record's old cut point.
template <typename Link>
int64_t HVSinglePassRateController::keepCost(const HVKeptRecordLinks<Link>& links,
                                             const HVTruncationCandidate& c, int64_t s,
                                             int64_t& p, int64_t& q) const {
  const int64_t passes = packetsPerBand();
  p = links.keptAtOrBelow(s);
  q = links.keptAbove(p);
  int64_t cost = c.bytes;
  cost += runCodeLength((q - s) * passes - c.end + firstKeyedOf(q) - 1);
  if (p < s) {
    const int64_t fs = firstKeyedOf(s);
    if (fs > 0) cost -= 1;  // the skip byte belongs to the run before the record
    cost += runCodeLength((s - p) * passes - keptEndOf(p) + fs - 1);
  }
  cost -= runCodeLength((q - p) * passes - keptEndOf(p) + firstKeyedOf(q) - 1);
  return cost;
}

// The slope is distortion per byte, so bytes times slope is the distortion removed. The record is
// linked only the first time; later candidates extend one that is already linked.
template <typename Link>
void HVSinglePassRateController::accept(HVKeptRecordLinks<Link>& links,
                                        const HVTruncationCandidate& c, int64_t s, int64_t p,
                                        int64_t q, int64_t cost, Spending& spending) {
  spending.remaining -= cost;
  spending.kept += static_cast<double>(c.bytes) * c.slope;
  ++allocation_.accepted;
  if (p < s) links.keep(s, p, q);
}

template <typename Link>
bool HVSinglePassRateController::selectFromHeap(HVKeptRecordLinks<Link>& links,
                                                Spending& spending, int64_t slack) {
  HVCodeBlockRecord& view = *view_;
  const bool ratioOn = distortionRatio_ > 0.0f;
  const bool floorOn = slopeFloor_ >= 0.0f;
  while (heap_.size() > 1) {
    // Stops once the distortion left is at most the ratio's share: ratio 0.25 and total 800 stop
    // at 600 kept.
    if (ratioOn && double{distortionRatio_} * totalDistortion_ >= totalDistortion_ - spending.kept) {
      return true;
    }
    const HeapEntry entry = heapPop();
    // The next record is most likely the new top: its record is fetched
    // into the cache while this one is worked.
    if (heap_.size() > 1) __builtin_prefetch(&held_[heap_[1].record]);
    load(entry.record, false);
    HVTruncationCandidate c;
    c.record = &view;
    c.slope = -entry.key;
    c.bytes = view.candidateBytes();
    c.end = view.candidateEnd();
    const int64_t s = static_cast<int64_t>(entry.record);
    // No entry left in the heap is steeper than the one popped, so all of them miss the floor too.
    if (floorOn && double{slopeFloor_} > c.slope) return true;
    int64_t p = 0;
    int64_t q = 0;
    const int64_t cost = keepCost(links, c, s, p, q);
    HVTruncationCandidate next;
    if (cost <= spending.remaining) {
      accept(links, c, s, p, q, cost, spending);
      if (view.nextCandidateFromEnd(saturatingAdd(spending.remaining, slack), next)) {
        open(entry.record, next);
      }
    } else {
      ++allocation_.rejected;
      // The limit is one byte below the rejected size, so a record's retries get smaller and run
      // out. The replacement goes back into the heap and competes at its own slope instead of
      // taking the space at once.
      if (view.retryCandidate(c.bytes - 1, next)) open(entry.record, next);
    }
    store(entry.record);
    if (heap_.size() > 1) prefetchPasses(heap_[1].record);
  }
  return false;
}

template <typename Link>
bool HVSinglePassRateController::sweepTurnedDown(HVKeptRecordLinks<Link>& links,
                                                 Spending& spending, int64_t slack) {
  HVCodeBlockRecord& view = *view_;
  const int64_t n = static_cast<int64_t>(recordCount_);
  bool changed = false;
  for (int64_t s = 0; s < n; ++s) {
    if (held_[static_cast<size_t>(s)].keyedMask == 0) continue;
    load(static_cast<uint64_t>(s), false);
    HVTruncationCandidate c;
    bool have = view.retryCandidate(saturatingAdd(spending.remaining, slack), c);
    while (have) {
      int64_t p = 0;
      int64_t q = 0;
      const int64_t cost = keepCost(links, c, s, p, q);
      if (cost <= spending.remaining) {
        accept(links, c, s, p, q, cost, spending);
        // The cut point goes to the view and to held_ before the next keepCost, which reads the
        // record's old end from held_.
        view.setTruncationPoint(c.end);
        store(static_cast<uint64_t>(s));
        changed = true;
        have = view.retryCandidate(saturatingAdd(spending.remaining, slack), c);
      } else {
        have = view.retryCandidate(c.bytes - 1, c);
      }
    }
    store(static_cast<uint64_t>(s));
  }
  return changed;
}

// Writes in stream order, with empty blocks gathered into one count and flushed before the next
// kept block, so that a run across blocks is passed on as one. Blocks with nothing kept are not
// fetched: ten of 3 bands and 32 passes add 960 slots.
HVStatus HVSinglePassRateController::writeAll() {
  const uint64_t bands = bandCount();
  const uint64_t passes = packetsPerBand();
  if (bands == 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (keepTruncation_) truncationPoints_.assign(recordCount_, -1);
  HVCodeBlockRecord& view = *view_;
  // A stored image's reader is asked for the kept passes only.
  auto* readerSource = dynamic_cast<HVOX3ReaderPacketSource*>(source_);
  HVOX3PacketReader* reader = readerSource != nullptr ? readerSource->reader() : nullptr;
  if (reader != nullptr) {
    try {
      keptPasses_.assign(bands, -1);
    } catch (const std::bad_alloc&) {
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
  }
  uint64_t empty = 0;
  for (uint64_t g = 0; g < recordCount_; g += bands) {
    const HeldBlock& block = blocks_[g / bands];
    bool anyKept = false;
    for (uint64_t b = 0; b < bands && g + b < recordCount_; ++b) {
      const HeldRecord& held = held_[g + b];
      if (keepTruncation_) truncationPoints_[g + b] = held.truncation;
      anyKept = anyKept || held.truncation >= 0;
    }
    if (block.consistent == 0) return HV_STATUS_OX3_NOTREACHED;
    if (!anyKept) {
      empty += bands * passes;
      continue;
    }
    HV_RETURN_IF_ERROR(addEmptyPackets(empty));
    empty = 0;
    HVOX3PacketSlot address;
    address.block = block.block;
    address.band = 0;
    address.subband = block.subband;
    address.pass = 0;
    if (source_ != nullptr) {
      // A block to be transcoded needs all its passes.
      const bool keptOnly = reader != nullptr && block.transcoded == 0;
      if (keptOnly) {
        for (uint64_t b = 0; b < bands; ++b) keptPasses_[b] = held_[g + b].truncation;
        reader->setKeptPasses(keptPasses_.data());
      }
      const HVStatus fetched =
          fetchBlockPackets(source_, address, static_cast<uint16_t>(bands),
                            static_cast<uint8_t>(passes), fetched_, table_, &spareBands());
      // Withdrawn before the status is looked at, so that a failed fetch does not leave the reader
      // with the pointer.
      if (keptOnly) reader->setKeptPasses(nullptr);
      HV_RETURN_IF_ERROR(fetched);
      // The cut points were chosen on the transcoded passes, so the freshly fetched originals have
      // to be transcoded again.
      if (block.transcoded != 0) HV_RETURN_IF_ERROR(transcodeBlock(address, table_));
    }
    for (uint64_t b = 0; b < bands; ++b) {
      // A record without kept passes (or none at all) is one run of empty slots.
      if (held_[g + b].truncation < 0) {
        HV_RETURN_IF_ERROR(addEmptyPackets(passes));
        continue;
      }
      load(g + b, true);
      HVOX3PacketSlot bandAddress = address;
      bandAddress.band = static_cast<uint16_t>(b);
      view.setAddress(bandAddress);
      if (source_ == nullptr) {
        HV_RETURN_IF_ERROR(view.writePasses(kept_[g + b].get(), false));
      } else {
        HV_RETURN_IF_ERROR(view.writePasses(table_[b].get(), true));
      }
    }
    for (auto& entry : table_) recycleBand(std::move(entry));
  }
  return addEmptyPackets(empty);
}

// ---- two pass --------------------------------------------------------------------

HVTwoPassRateController::HVTwoPassRateController(const HVOX3ImageDesc* inputDesc,
                                                 const HVOX3ImageDesc* outputDesc,
                                                 HVOX3PacketSink* sink, uint64_t byteTarget,
                                                 float distortionRatio)
    : HVRateController(inputDesc, outputDesc, sink, byteTarget, distortionRatio, -1.0f, 2),
      bytes_(kKeyCount, 0),
      distortion_(kKeyCount, 0.0),
      P_(inputDesc != nullptr ? inputDesc->packetsPerBlockBand : 0),
      stackKey_(kKeyCount + 3, 0),
      stackPos_(kKeyCount + 3, 0) {
  // Entry 1 is the start of the image: slot -1 under the first key in the order, so its bytes
  // count for any threshold. Entry 0 is not used.
  stackKey_[1] = sortedSlopeKeys()[0];
  stackPos_[1] = -1;
}

HVTwoPassRateController::~HVTwoPassRateController() = default;

std::unique_ptr<HVCodeBlockFeeder> HVTwoPassRateController::createFeeder(
    uint32_t packetOrder, uint32_t packetLayout, HVOX3PacketSource* source,
    HVProgressStepper* stepper) {
  return std::make_unique<HVCodeBlockFeeder>(packetOrder, packetLayout, sink_, this, source,
                                             stepper);
}

// The first walk measures, its last record sets the threshold, and the second walk writes.
// Counters advance even when a pass fails, so the status is returned only at the end.
HVStatus HVTwoPassRateController::addBlock(std::unique_ptr<HVCodeBlockRecord> record) {
  if (done_ || recordsSeen_ >= recordCount_) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (record != nullptr) record->setSequence(recordsSeen_);
  HVStatus status = HV_STATUS_SUCCESS;
  if (currentPass_ == 0) {
    status = passOne(record.get(), recordsSeen_);
    ++recordsSeen_;
    if (recordsSeen_ == recordCount_) {
      recordsSeen_ = 0;
      currentPass_ = 1;
      findThreshold();
    }
  } else {
    status = passTwo(record.get(), recordsSeen_);
    ++recordsSeen_;
    if (recordsSeen_ == recordCount_) {
      done_ = true;
      currentPass_ = 2;
    }
  }
  // The record's packet array goes back to the spare ones for the next fetch.
  if (record != nullptr) recycleBand(record->releasePackets());
  return status;
}

HVStatus HVTwoPassRateController::finishWalk() {
  if (done_ || recordCount_ == 0) return HV_STATUS_SUCCESS;
  return HV_STATUS_OX3_BAD_ARGUMENT;
}

// Books each candidate under its slope key, so that summing bytes_ from the steepest key down to a
// threshold gives the output size with that threshold. The stack remembers the last slot kept so
// far for the different thresholds, with flatter keys and later slots towards the top, because the
// length of the next run depends on it.
HVStatus HVTwoPassRateController::passOne(HVCodeBlockRecord* record, uint64_t s) {
  if (record == nullptr) return HV_STATUS_SUCCESS;
  int64_t budget = saturatingAdd(byteTarget_, 1);
  HVTruncationCandidate c;
  if (!record->nextCandidateFromEnd(budget, c)) return HV_STATUS_SUCCESS;
  const uint16_t* rank = slopeKeyRanks();
  const int64_t passes = P_;
  const int64_t first = record->firstKeyedPass();
  const int64_t pos = static_cast<int64_t>(s) * passes + first;
  // Entries above the image start are flatter than the ones below them; those
  // flatter than this record's first candidate end here.
  int64_t h = runCodeLength(pos - stackPos_[stackTop_] - 1);
  while (stackTop_ > 1 && rank[stackKey_[stackTop_]] > rank[c.key]) {
    const int64_t below = runCodeLength(pos - stackPos_[stackTop_ - 1] - 1);
    if (below != h) {
      // Take an entry at slot 100 under a flatter key and a record starting at slot 4128: the run
      // is 4027 slots, 2 bytes, from the entry but 4128 slots, 3 bytes, from the image start. The
      // flatter key is credited 1 byte, and the 3 bytes go to the candidate's key.
      bytes_[stackKey_[stackTop_]] -= below - h;
      h = below;
    }
    --stackTop_;
  }
  bytes_[c.key] += h - (first > 0 ? 1 : 0);
  while (true) {
    distortion_[c.key] += c.slope * static_cast<double>(c.bytes);
    bytes_[c.key] += c.bytes;
    const int64_t end = static_cast<int64_t>(s) * passes + c.end;
    if (stackTop_ > 1 && stackKey_[stackTop_] == c.key) {
      stackPos_[stackTop_] = end;
    } else {
      if (stackTop_ + 1 >= stackKey_.size()) return HV_STATUS_OX3_NOTREACHED;
      ++stackTop_;
      stackKey_[stackTop_] = c.key;
      stackPos_[stackTop_] = end;
    }
    budget -= c.bytes;
    if (!record->nextCandidateFromEnd(budget, c)) break;
  }
  return HV_STATUS_SUCCESS;
}

// Closes the open runs at the end of the image with the same credits as passOne; the last share
// goes to the first key, as even an empty output pays for it.
void HVTwoPassRateController::findThreshold() {
  const int64_t slots = static_cast<int64_t>(recordCount_) * P_;
  int64_t h = runCodeLength(slots - stackPos_[stackTop_] - 1);
  for (uint32_t e = stackTop_; e > 1; --e) {
    const int64_t below = runCodeLength(slots - stackPos_[e - 1] - 1);
    if (below != h) {
      bytes_[stackKey_[e]] -= below - h;
      h = below;
    }
  }
  bytes_[stackKey_[1]] += h;

  totalDistortion_ = 0.0;
  for (uint32_t k = 0; k < kKeyCount; ++k) totalDistortion_ += distortion_[k];
  chooseThreshold();
}

// Repeats only the decision and the writing walk: the sums in bytes_ and distortion_ are still
// there from the first walk. Before that walk has ended they are incomplete, so the call does
// nothing.
void HVTwoPassRateController::restartDecision(int64_t target) {
  if (currentPass_ == 0) return;
  setByteTarget(target);
  recordsSeen_ = 0;
  currentPass_ = 1;
  done_ = false;
  chooseThreshold();
}

// Takes whole keys from the steepest on while they fit. Keys costing 300, 400 and 500 bytes under
// a target of 1000 stop at the third, with beforeBytes_ 700 and 300 left for passTwo to spend on
// single candidates of that key. If all fit, the threshold is the last key in the order.
void HVTwoPassRateController::chooseThreshold() {
  const uint16_t* sorted = sortedSlopeKeys();
  thresholdKey_ = sorted[kKeyCount - 1];
  thresholdSlope_ = keyFloat(thresholdKey_);
  beforeBytes_ = 0;
  beforeDistortion_ = 0.0;
  thresholdBytes_ = 0;
  thresholdDistortion_ = 0.0;
  acceptedRecord_ = -1;
  acceptedEnd_ = static_cast<int32_t>(P_) - 1;
  thresholdRecord_ = -1;
  thresholdEnd_ = static_cast<int32_t>(P_) - 1;
  thresholdLast_ = false;
  const bool ratioOn = distortionRatio_ > 0.0f;
  for (uint32_t i = 0; i < kKeyCount; ++i) {
    const uint16_t k = sorted[i];
    if (beforeBytes_ + bytes_[k] > byteTarget_ ||
        (ratioOn && double{distortionRatio_} * totalDistortion_ >=
                        totalDistortion_ - (beforeDistortion_ + distortion_[k]))) {
      thresholdKey_ = k;
      thresholdSlope_ = keyFloat(k);
      break;
    }
    beforeDistortion_ += distortion_[k];
    beforeBytes_ += bytes_[k];
  }
}

// Candidates steeper than the threshold are kept without a check, as beforeBytes_ already covers
// them; flatter ones end the record, and those of the threshold key are kept while they fit.
HVStatus HVTwoPassRateController::passTwo(HVCodeBlockRecord* record, uint64_t index) {
  if (record == nullptr) return addEmptyPackets(P_);
  const uint16_t* rank = slopeKeyRanks();
  const int64_t passes = P_;
  const int64_t x = static_cast<int64_t>(index);
  const int64_t first = record->firstKeyedPass();
  const int64_t start = x * passes + first;  // slot of the record's first keyed pass
  const bool ratioOn = distortionRatio_ > 0.0f;
  int64_t budget = saturatingAdd(byteTarget_, 1);
  HVTruncationCandidate c;
  bool have = record->nextCandidateFromEnd(budget, c);
  while (have) {
    if (c.key != thresholdKey_) {
      if (rank[c.key] > rank[thresholdKey_]) break;
      if (thresholdLast_) {
        const int64_t h1 = runCodeLength(start - (thresholdRecord_ * passes + thresholdEnd_) - 1);
        const int64_t h2 = runCodeLength(start - (acceptedRecord_ * passes + acceptedEnd_) - 1);
        // passOne priced this run from the last steeper slot, h2, but it now starts after a
        // threshold pass and costs h1. The difference, say 3 - 2 = 1 byte, is given back to the
        // threshold candidates.
        if (h2 != h1) thresholdBytes_ -= h2 - h1;
        thresholdLast_ = false;
      }
      acceptedRecord_ = x;
      acceptedEnd_ = c.end;
    } else {
      if (!thresholdLast_) {
        thresholdRecord_ = acceptedRecord_;
        thresholdEnd_ = acceptedEnd_;
      }
      int64_t cost = c.bytes;
      if (thresholdRecord_ != x) {
        cost += runCodeLength(start - (thresholdRecord_ * passes + thresholdEnd_) - 1);
        if (first > 0) cost -= 1;  // the skip byte belongs to the run before the record
      }
      cost += thresholdBytes_;
      // A candidate that does not fit ends only this record; the sums are unchanged, and a later
      // one of the same key may still fit.
      if (beforeBytes_ + cost > byteTarget_) break;
      if (ratioOn && double{distortionRatio_} * totalDistortion_ >=
                         totalDistortion_ - (beforeDistortion_ + thresholdDistortion_)) {
        break;
      }
      thresholdBytes_ = cost;
      thresholdLast_ = true;
      thresholdRecord_ = x;
      thresholdEnd_ = c.end;
      thresholdDistortion_ += c.slope * static_cast<double>(c.bytes);
    }
    budget -= c.bytes;
    have = record->nextCandidateFromEnd(budget, c);
  }
  return record->write();
}

// ---- keep all ----------------------------------------------------------------------

HVKeepAllRateController::HVKeepAllRateController(const HVOX3ImageDesc* inputDesc,
                                                 const HVOX3ImageDesc* outputDesc,
                                                 HVOX3PacketSink* sink)
    : HVRateController(inputDesc, outputDesc, sink, 0, 0.0f, -1.0f, 1) {}

HVKeepAllRateController::~HVKeepAllRateController() = default;

std::unique_ptr<HVCodeBlockFeeder> HVKeepAllRateController::createFeeder(
    uint32_t packetOrder, uint32_t packetLayout, HVOX3PacketSource* source,
    HVProgressStepper* stepper) {
  return std::make_unique<HVKeepAllBlockFeeder>(packetOrder, packetLayout, sink_, this, source,
                                                stepper);
}

// A null record becomes a run of one band's slots, so the output keeps its slot count.
HVStatus HVKeepAllRateController::addBlock(std::unique_ptr<HVCodeBlockRecord> record) {
  if (record == nullptr) return addEmptyPackets(packetsPerBand());
  return record->writeAll();
}

}  // namespace Halvern
