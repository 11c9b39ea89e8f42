/*
 * Derives the MQ coder's lookup tables from kHVMQStates at compile time and holds the out-of-line
 * parts of decoding and encoding. A decoding pass runs start, which consumes the first bytes, and
 * then one decode per decision, which also adapts the chosen context. An encoding pass runs
 * mqEncoderStart, mqEncode and mqFlush in that order. Its registers only point at the coder's
 * contexts and the output buffer, so both must outlive the pass. A failed allocation is remembered
 * in the registers and reported by mqFlush.
 */
#include "ox3/mq_coder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace Halvern {

// Qe, next state after an MPS, next state after an LPS, MPS switch.
constexpr HVMQStateEntry kHVMQStates[HV_MQ_STATE_COUNT] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

namespace {

// The bit positions must match the memory layout of HVMQContext, since mqContextWord copies the
// struct as raw bytes.
constexpr uint32_t packContext(uint32_t state, uint32_t mps) {
  return uint32_t{kHVMQStates[state].qe} | state << 16 | mps << 24;
}

using HVMQTransitionTable = std::array<std::array<uint32_t, HV_MQ_TRANSITION_COUNT>, 2>;

constexpr HVMQTransitionTable makeTransitions() {
  HVMQTransitionTable t{};
  for (uint32_t mps = 0; mps < 2; ++mps) {
    for (uint32_t state = 0; state < HV_MQ_STATE_COUNT; ++state) {
      const HVMQStateEntry& e = kHVMQStates[state];
      // The index equals a context word shifted right by 16. Entries 47 to 255 stay zero and are
      // not reached while states remain below 47.
      t[0][state | mps << 8] = packContext(e.nextMps, mps);
      // From state 0 with MPS 0, an LPS gives state 1 with MPS 1, the word 0x01013401.
      t[1][state | mps << 8] = packContext(e.nextLps, mps ^ e.switchMps);
    }
  }
  return t;
}

constexpr std::array<uint64_t, HV_MQ_STATE_COUNT> makeQuotientFactors() {
  std::array<uint64_t, HV_MQ_STATE_COUNT> t{};
  for (uint32_t state = 0; state < HV_MQ_STATE_COUNT; ++state) {
    // The + 1 makes exact multiples come out right: for Qe 22017 the factor is 195076, and 22017 *
    // 195076 just exceeds 2^32, giving 1, where 195075 would give 0. State 45 has Qe 1, whose
    // factor 2^32 + 1 needs the 64-bit type.
    t[state] = (uint64_t{1} << 32) / kHVMQStates[state].qe + 1;
  }
  return t;
}

}  // namespace

const std::array<uint64_t, HV_MQ_STATE_COUNT> kHVMQQuotientFactor = makeQuotientFactors();

static_assert(std::endian::native == std::endian::little,
              "context words are read in little-endian order");
const std::array<std::array<uint32_t, HV_MQ_TRANSITION_COUNT>, 2> kHVMQNextContext =
    makeTransitions();

namespace {

constexpr std::array<uint64_t, HV_MQ_TRANSITION_COUNT> makeTransitionPairs() {
  // Rebuilt here because kHVMQNextContext is const but not constexpr, so constant evaluation
  // cannot read it.
  const HVMQTransitionTable t = makeTransitions();
  std::array<uint64_t, HV_MQ_TRANSITION_COUNT> pairs{};
  for (uint32_t i = 0; i < HV_MQ_TRANSITION_COUNT; ++i) {
    pairs[i] = uint64_t{t[0][i]} | uint64_t{t[1][i]} << 32;
  }
  return pairs;
}

}  // namespace

const std::array<uint64_t, HV_MQ_TRANSITION_COUNT> kHVMQNextContextPair = makeTransitionPairs();

namespace {

constexpr uint8_t kInitialStateZero = 4;      // context 0: all neighbours insignificant
constexpr uint8_t kInitialStateRun = 3;       // context 17
constexpr uint8_t kInitialStateUniform = 46;  // context 18

// The bytes the end of a pass reads as.
const uint8_t kEndByteAfterOther = 0xFF;
// Both end bytes need static storage, as mqRefillAtEnd hands out their addresses.
const uint8_t kEndByteAfterFF = 0x7F;

void setContext(HVMQContext& cx, uint8_t state) {
  cx.state = state;
  cx.mps = 0;
  cx.qe = kHVMQStates[state].qe;
}

}  // namespace

void mqResetContexts(HVMQContext* contexts) {
  for (uint32_t i = 0; i < HV_MQ_CONTEXT_COUNT; ++i) setContext(contexts[i], 0);
  setContext(contexts[0], kInitialStateZero);
  setContext(contexts[17], kInitialStateRun);
  // State 46 leads to itself after either symbol, so this context never adapts.
  setContext(contexts[18], kInitialStateUniform);
}

void mqRefillAtEnd(const uint8_t*& readPointer, uint32_t& length, uint32_t lastByte) {
  readPointer = lastByte == 0xFF ? &kEndByteAfterFF : &kEndByteAfterOther;
  length = 1;
}

// ---- the register-form decoder -----------------------------------------------

void HVMQDecoder::start(const uint8_t* data, uint32_t length) {
  registers.next = data;
  // With null data both pointers are null, so the fetch goes straight to the end sequence.
  registers.end = data == nullptr ? nullptr : data + length;
  registers.begin();
}

// The caller provides room in out for the copied bytes plus the padding. The returned count is
// also the offset at which the end sequence starts.
uint32_t mqPadPass(const uint8_t* data, uint32_t length, uint32_t keep, uint32_t padding,
                   uint8_t* out) {
  const uint32_t copied = data == nullptr ? 0 : std::min(length, keep);
  if (copied != 0) std::memcpy(out, data, copied);
  // The sequence alternates from its first byte on: eight bytes at a time.
  const uint8_t firstEnd = copied != 0 && out[copied - 1] == 0xFF ? kEndByteAfterFF
                                                                   : kEndByteAfterOther;
  const uint8_t pair[2] = {firstEnd, firstEnd == kEndByteAfterFF ? kEndByteAfterOther
                                                                 : kEndByteAfterFF};
  uint8_t eight[8];
  for (uint32_t i = 0; i < 8; ++i) eight[i] = pair[i & 1];
  uint8_t* pad = out + copied;
  uint32_t i = 0;
  // Eight is even, so each block starts on the same byte of the pair and the tail loop continues
  // the alternation.
  for (; i + 8 <= padding; i += 8) std::memcpy(pad + i, eight, sizeof eight);
  for (; i < padding; ++i) pad[i] = pair[i & 1];
  return copied;
}

// ---- the bit-serial reference decoder -----------------------------------------

uint32_t HVMQBitSerialDecoder::fetch() {
  if (length_ == 0) mqRefillAtEnd(next_, length_, supplied_ ? lastSupplied_ : 0);
  const uint32_t v = *next_++;
  --length_;
  lastSupplied_ = v;
  supplied_ = true;
  return v;
}

void HVMQBitSerialDecoder::start(const uint8_t* data, uint32_t length) {
  next_ = data;
  length_ = data == nullptr ? 0 : length;
  supplied_ = false;
  lastSupplied_ = 0;
  // An empty pass reads 0xFF, 0x7F, 0xFF here, giving C = 255 * 128 + 127 = 0x7FFF with the third
  // byte still unread.
  const uint32_t b0 = fetch();
  const uint32_t b1 = fetch();
  if (b0 < 0xFF) {
    c_ = b0 * 128 + (b1 >> 1);
    byte_ = b1;
    bitMask_ = 0x01;
  } else {
    c_ = (b0 + (b1 >> 7)) * 128 + (b1 & 0x7F);
    byte_ = fetch();
    bitMask_ = 0x80;
  }
  ffFlag_ = byte_ == 0xFF ? 1 : 0;
  a_ = 0x8000;
}

uint32_t HVMQBitSerialDecoder::nextBit() {
  if (bitMask_ == 0) {
    const uint32_t n = fetch();
    // The flag still describes the previous byte here; it is updated only after the new byte has
    // been interpreted.
    if (ffFlag_) {
      // The carry into the 0xFF byte, then seven code bits.
      c_ = (c_ + (n >> 7)) & 0xFFFF;
      bitMask_ = 0x40;
    } else {
      bitMask_ = 0x80;
    }
    byte_ = n;
    ffFlag_ = n == 0xFF ? 1 : 0;
  }
  const uint32_t bit = (byte_ & bitMask_) != 0 ? 1 : 0;
  bitMask_ = static_cast<uint8_t>(bitMask_ >> 1);
  return bit;
}

uint32_t HVMQBitSerialDecoder::decode(uint32_t context) {
  HVMQContext& cx = contexts[context];
  const uint32_t q = cx.qe;
  uint32_t d;
  // A now holds the upper part's size. With A = 0x8000 and Qe = 0x5601 it is 0x29FF, smaller than
  // Qe, so the symbols swap: C below 0x5601 decodes the MPS, and otherwise the LPS.
  a_ -= q;
  if (c_ >= q) {
    c_ -= q;
    if (a_ >= 0x8000) return cx.mps;
    if (a_ < q) {
      d = cx.mps ^ 1u;
      HVMQDecoderRegisters::lpsTransition(cx);
    } else {
      d = cx.mps;
      HVMQDecoderRegisters::mpsTransition(cx);
    }
  } else {
    if (a_ < q) {
      d = cx.mps;
      HVMQDecoderRegisters::mpsTransition(cx);
    } else {
      d = cx.mps ^ 1u;
      HVMQDecoderRegisters::lpsTransition(cx);
    }
    // Must follow the comparison above, which needs the upper part's size. C stays as it is
    // because the lower part starts at zero.
    a_ = q;
  }
  while (a_ < 0x8000) {
    a_ <<= 1;
    const uint32_t bit = nextBit();  // may add a carry to C first
    c_ = ((c_ << 1) + bit) & 0xFFFF;
  }
  return d;
}

// ---- encoding ------------------------------------------------------------------

bool HVMQOutputBuffer::reserve(uint32_t count) {
  if (count <= capacity_) return true;
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[count]);
  if (!grown) return false;
  // Only the bytes in use are carried over. A failed allocation returns earlier and leaves the old
  // storage intact.
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = count;
  return true;
}

void mqEncoderStart(HVMQCoder& coder, HVMQEncoderRegisters& registers, uint32_t n,
                    HVMQOutputBuffer& out) {
  out.clear();
  // Computed in 64 bits so that a very large n cannot wrap to a tiny request.
  const uint64_t wanted = uint64_t{std::max<uint32_t>(n, 10)} + 8;
  registers.failed = !out.reserve(static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX)));
  registers.contexts = coder.contexts;
  registers.out = &out;
  registers.a = 0x8000;
  registers.c = 0;
  registers.ct = 12;
  registers.b = 0;
  registers.haveB = false;
}

void mqEncode(HVMQEncoderRegisters& registers, uint32_t n, const uint8_t* decisions,
              const uint8_t* contexts) {
  for (uint32_t i = 0; i < n; ++i) {
    registers.encode(decisions[i], registers.contexts[contexts[i]]);
  }
}

bool mqFlush(HVMQEncoderRegisters& r) {
  // Saved before the byte-outs overwrite them; the empty-word case below needs the state from
  // before termination.
  const uint8_t b0 = r.b;
  const uint32_t c0 = r.c;
  const uint32_t ct0 = r.ct;

  // Set as many trailing bits of C to 1 as the interval allows.
  const uint32_t t = r.c + r.a;
  r.c |= 0xFFFF;
  // C must stay below t. For C = 0 and A = 0x8000, t is 0x8000, so 0xFFFF is too large and becomes
  // 0x7FFF.
  if (r.c >= t) r.c -= 0x8000;
  r.c <<= r.ct;
  r.byteOut();
  // Uses the new shift count that the first byteOut set, 7 after a 0xFF byte and 8 otherwise.
  r.c <<= r.ct;
  r.byteOut();
  if (r.b != 0xFF) r.finalizeB();
  if (r.failed) return false;

  // The decoder reads 0xFF, 0x7F, ... past the end: such a tail need not be
  // stored.
  HVMQOutputBuffer& out = *r.out;
  uint32_t size = out.size();
  const uint8_t* bytes = out.data();
  while (size > 0) {
    const uint8_t last = bytes[size - 1];
    // The bytes 12 FF 7F shrink to 12. A 0x7F after any other byte is kept, because the decoder
    // would read 0xFF in its place.
    if (last == 0xFF || (last == 0x7F && size >= 2 && bytes[size - 2] == 0xFF)) {
      --size;
      continue;
    }
    break;
  }
  out.setSize(size);
  if (size == 0) {
    // A pass is never stored empty.
    if (b0 != 0) {
      r.emit(0xFF);
      r.emit(0x7F);
    } else {
      // Forms the first byte from C as it was before the trailing ones were set. A pass without
      // decisions has C = 0 and CT = 12, so it is stored as the single byte 0.
      const uint8_t first = static_cast<uint8_t>((uint64_t{c0} << ct0) >> 19);
      r.emit(first);
      if (first == 0xFF) r.emit(0x7F);
    }
  }
  return !r.failed;
}

}  // namespace Halvern
