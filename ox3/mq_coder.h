// The MQ binary arithmetic coder with which code-block passes are coded: the
// 47-state probability table, 19 adaptive contexts, the decoder and the
// encoder.
//
// Every coding pass is a code word of its own: the coder is started afresh
// for each pass, while the context states carry over from pass to pass within
// one band of a code block and are reset at the start of each band (the
// callers do both).
//
// The decoder does no marker detection: a byte after 0xFF always carries the
// carry bit at its top and 7 code bits below. Past the end of a pass's bytes
// it reads the endless sequence 0xFF, 0x7F, 0xFF, ... (0x7F after a 0xFF,
// 0xFF otherwise), that is 1-bits only. The encoder trims exactly such tails
// off its code words and never terminates a pass with an empty one.
//
// A pass starts on two bytes b0 and b1: C = b0 * 128 + (b1 >> 1) with b1's
// lowest bit read next, or, when b0 is 0xFF, C = (b0 + (b1 >> 7)) * 128 +
// (b1 & 0x7F) with the byte after b1 read next as a whole byte (also when b1
// is 0xFF, which no encoder writes). The code window C holds 16 bits: what a
// hostile word carries above them is lost, as in a 32-bit register form.
//
// HVMQDecoder is the byte-wise register form; the block decoder's pass loops
// run a 64-bit form of it that reads ahead over a padded copy of the pass's
// bytes (HVMQWideDecoderRegisters). HVMQBitSerialDecoder reads one bit per
// renormalisation shift and is kept as the reference both are tested
// against.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

// The per-decision operations are forced inline into the pass loops, which
// keep the registers in a local copy.
#define HV_MQ_INLINE inline __attribute__((always_inline))

namespace Halvern {

constexpr uint32_t HV_MQ_CONTEXT_COUNT = 19;
constexpr uint32_t HV_MQ_STATE_COUNT = 47;

// One row of the probability state table.
struct HVMQStateEntry {
  uint16_t qe;
  uint8_t nextMps;
  uint8_t nextLps;
  uint8_t switchMps;
};
extern const HVMQStateEntry kHVMQStates[HV_MQ_STATE_COUNT];

// One adaptive context: its state index, its more probable symbol and the Qe
// of its state, kept beside the index so that coding reads it directly.
struct HVMQContext {
  uint16_t qe;
  uint8_t state;
  uint8_t mps;
};

// A context as one 32-bit word (qe in bits 0-15, the state in bits 16-23,
// the MPS in bit 24), and the context words after an MPS ([0]) and after an
// LPS ([1]) with renormalisation, indexed by word >> 16.
static_assert(sizeof(HVMQContext) == 4, "a context is one word");
constexpr uint32_t HV_MQ_TRANSITION_COUNT = 256 + HV_MQ_STATE_COUNT;
extern const std::array<std::array<uint32_t, HV_MQ_TRANSITION_COUNT>, 2> kHVMQNextContext;
// Both of them in one 64-bit word (after an MPS in bits 0-31, after an LPS
// in bits 32-63), so that a decoder loads them before it knows the outcome.
extern const std::array<uint64_t, HV_MQ_TRANSITION_COUNT> kHVMQNextContextPair;

HV_MQ_INLINE uint32_t mqContextWord(const HVMQContext& cx) {
  uint32_t w;
  std::memcpy(&w, &cx, sizeof w);
  return w;
}
HV_MQ_INLINE void mqSetContextWord(HVMQContext& cx, uint32_t w) { std::memcpy(&cx, &w, sizeof w); }

// floor(2^32 / Qe) + 1 per state: floor(x * r / 2^32) is floor(x / Qe) for
// every x below 2^16, without a division.
extern const std::array<uint64_t, HV_MQ_STATE_COUNT> kHVMQQuotientFactor;

// floor(x / Qe) of the context word's state, for x below 2^16.
HV_MQ_INLINE uint32_t mqQuotient(uint32_t x, uint32_t contextWord) {
  return static_cast<uint32_t>((x * kHVMQQuotientFactor[(contextWord >> 16) & 0xFF]) >> 32);
}

// The initial contexts: context 0 state 4, 17 state 3, 18 state 46, all
// others state 0; MPS 0 in all.
void mqResetContexts(HVMQContext* contexts);

// ---- decoding ------------------------------------------------------------------

// The byte source past the end of a pass: points the read pointer at a
// constant byte, 0x7F when the byte supplied last was 0xFF, else 0xFF, and
// sets the length to 1. lastByte is the byte supplied last (any value other
// than 0xFF when none was).
void mqRefillAtEnd(const uint8_t*& readPointer, uint32_t& length, uint32_t lastByte);

// The registers of one decoding pass, kept apart from the contexts so that a
// pass loop can hold them in a local copy. kPadded: the pass's bytes are
// followed in memory by enough bytes of the end sequence (mqPadPass) that the
// fetch needs no end test; otherwise the fetch supplies the end sequence
// itself once the read pointer reaches the end.
template <bool kPadded>
struct HVMQDecoderRegistersOf {
  uint32_t a = 0;  // interval
  uint32_t c = 0;  // code register: bits 16-31 the comparison window, below them unread bits
  uint32_t ct = 0;            // unread bits below the window
  uint32_t lastByte = 0;      // the byte supplied last
  const uint8_t* next = nullptr;  // read pointer
  const uint8_t* end = nullptr;   // one past the last byte handed over (unused when padded)

  // Supplies the next byte: from the pass's bytes, then from the end
  // sequence.
  HV_MQ_INLINE uint32_t fetch() {
    if constexpr (kPadded) {
      return *next++;
    } else {
      if (next < end) return *next++;
      return lastByte == 0xFF ? 0x7Fu : 0xFFu;
    }
  }
  // Reads the first bytes of a pass (next, and end unless padded, set).
  void begin() {
    lastByte = 0;
    const uint32_t b0 = fetch();
    lastByte = b0;
    c = b0 << 16;
    const uint32_t b1 = fetch();
    lastByte = b1;
    if (b0 == 0xFF) {
      // All of b1 goes into the window (its top bit as the carry into b0);
      // the byte after it is read whole, as its top bit is the next bit.
      c += b1 << 9;
      c <<= 7;
      const uint32_t b2 = fetch();
      lastByte = b2;
      c += b2 << 8;
      ct = 8;
    } else {
      c += b1 << 8;
      c <<= 7;
      ct = 1;
    }
    a = 0x8000;
  }
  // Padded only: once the read pointer is more than 3 bytes into the end
  // sequence starting at padStart, moves it back by a multiple of 2 bytes,
  // which the sequence repeats after, so that a bounded padding serves a pass
  // of any length.
  HV_MQ_INLINE void rewindInEndSequence(const uint8_t* padStart) {
    if (next > padStart + 3) next = padStart + 2 + ((next - padStart) & 1);
  }
  // Loads the next byte below the window: 8 bits, or 7 with the top one added
  // to the window's lowest bit when the byte before it was 0xFF.
  HV_MQ_INLINE void byteIn() {
    const uint32_t b = fetch();
    if (lastByte == 0xFF) {
      c += b << 9;
      ct = 7;
    } else {
      c += b << 8;
      ct = 8;
    }
    lastByte = b;
  }
  // Doubles A until it reaches 0x8000, shifting code bits into C.
  HV_MQ_INLINE void renormalize() {
    uint32_t n = static_cast<uint32_t>(__builtin_clz(a)) - 16;
    a <<= n;
    while (n > ct) {
      c <<= ct;
      n -= ct;
      byteIn();
    }
    c <<= n;
    ct -= n;
  }
  // Decodes one decision in the context.
  HV_MQ_INLINE uint32_t decode(HVMQContext& cx) {
    const uint32_t word = mqContextWord(cx);
    const uint32_t q = word & 0xFFFF;
    const uint32_t mps = (word >> 24) & 1;
    const uint32_t index = word >> 16;
    a -= q;
    uint32_t d;
    if ((c >> 16) < q) {
      // The lower interval: the LPS unless it is the larger one
      // (conditional exchange).
      if (a < q) {
        d = mps;
        mqSetContextWord(cx, kHVMQNextContext[0][index]);
      } else {
        d = mps ^ 1u;
        mqSetContextWord(cx, kHVMQNextContext[1][index]);
      }
      a = q;
    } else {
      c -= q << 16;
      if (a & 0x8000) return mps;
      if (a < q) {
        d = mps ^ 1u;
        mqSetContextWord(cx, kHVMQNextContext[1][index]);
      } else {
        d = mps;
        mqSetContextWord(cx, kHVMQNextContext[0][index]);
      }
    }
    renormalize();
    return d;
  }
  // The same decision without a branch on its outcome; only the byte loads
  // branch. The pass loops decode every decision outside the runs so: the
  // outcomes of a photograph's passes mispredict more often than the masks
  // cost.
  HV_MQ_INLINE uint32_t decodeBalanced(HVMQContext& cx) {
    const uint32_t word = mqContextWord(cx);
    const uint32_t q = word & 0xFFFF;
    const uint32_t mps = (word >> 24) & 1;
    const uint32_t index = word >> 16;
    a -= q;
    const uint32_t lower = static_cast<uint32_t>((c >> 16) < q);
    // Masks in place of conditions, so that no outcome is branched on.
    const uint32_t upperMask = lower - 1u;
    c -= (q << 16) & upperMask;
    const uint32_t lps = lower ^ static_cast<uint32_t>(a < q);
    const uint32_t renormalizes = lower | static_cast<uint32_t>(a < 0x8000);
    a ^= (a ^ q) & ~upperMask;
    const uint32_t next = kHVMQNextContext[lps][index];
    const uint32_t keep = renormalizes - 1u;
    mqSetContextWord(cx, (next & ~keep) | (word & keep));
    renormalize();
    return mps ^ lps;
  }
  // Decides up to n MPS decisions of 0 in the context (whose MPS must be 0)
  // that need no renormalisation, all at once: such a decision changes
  // nothing but A and C. Returns how many; the decision after them, if any
  // of the n is left, needs the full decode.
  HV_MQ_INLINE uint32_t skipZeroDecisions(const HVMQContext& cx, uint32_t n) {
    const uint32_t q = cx.qe;
    const uint32_t room = std::min(a - 0x8000u, c >> 16);
    // n < 2^17 and q < 2^15: the product fits.
    const uint32_t k = std::min(n, mqQuotient(room, mqContextWord(cx)));
    const uint32_t taken = k * q;
    a -= taken;
    c -= taken << 16;
    return k;
  }
  HV_MQ_INLINE static void mpsTransition(HVMQContext& cx) {
    const HVMQStateEntry& s = kHVMQStates[cx.state];
    cx.state = s.nextMps;
    cx.qe = kHVMQStates[s.nextMps].qe;
  }
  HV_MQ_INLINE static void lpsTransition(HVMQContext& cx) {
    const HVMQStateEntry& s = kHVMQStates[cx.state];
    cx.mps = static_cast<uint8_t>(cx.mps ^ s.switchMps);
    cx.state = s.nextLps;
    cx.qe = kHVMQStates[s.nextLps].qe;
  }
};

using HVMQDecoderRegisters = HVMQDecoderRegistersOf<false>;
using HVMQPaddedDecoderRegisters = HVMQDecoderRegistersOf<true>;

// `yes` when cond, else `no`, as a conditional move on x86-64 (where the
// compilers would otherwise branch on a condition the pass loops cannot
// predict).
HV_MQ_INLINE uint32_t mqSelect(bool cond, uint32_t yes, uint32_t no) {
#if defined(__x86_64__)
  asm("testb %[cond], %[cond]\n\t"
      "cmovnel %[yes], %[no]"
      : [no] "+r"(no)
      : [cond] "q"(cond), [yes] "r"(yes)
      : "cc");
  return no;
#else
  return cond ? yes : no;
#endif
}

// The registers of one decoding pass over padded bytes (mqPadPass) with a
// 64-bit code register: below the window it holds up to 48 bits read ahead,
// so that bytes come in four at a time and a renormalisation seldom loads
// any. Bytes read ahead only ever fill bits below those already held; the
// one byte whose load adds to bits already held (a byte of 0x80 or more
// after 0xFF carries into the 0xFF) is loaded only when its first bit is due,
// as in the byte-wise form, so that the two decide alike on any bytes.
struct HVMQWideDecoderRegisters {
  uint64_t c = 0;  // bits 48-63 the comparison window, below them ct unread bits, then zeros
  uint32_t a = 0;
  uint32_t ct = 0;            // unread bits below the window
  uint32_t lastByte = 0;      // the byte loaded last
  const uint8_t* next = nullptr;  // read pointer

  // Reads the first bytes of a pass (next set), as the byte-wise form does.
  void begin() {
    HVMQPaddedDecoderRegisters first;
    first.next = next;
    first.begin();
    c = uint64_t{first.c} << 32;
    a = first.a;
    ct = first.ct;
    lastByte = first.lastByte;
    next = first.next;
    refill();
  }
  // Once the read pointer is more than 3 bytes into the end sequence starting
  // at padStart, moves it back by a multiple of 2 bytes, which the sequence
  // repeats after.
  HV_MQ_INLINE void rewindInEndSequence(const uint8_t* padStart) {
    if (next > padStart + 3) next = padStart + 2 + ((next - padStart) & 1);
  }
  // Reads ahead while ct is at most 40 and the next byte fills bits below
  // those held. Inline like the slow path below, so that the registers are
  // never taken by address and stay in machine registers in the pass loops.
  HV_MQ_INLINE void refillBytes() {
    while (ct <= 40) {
      const uint32_t b = *next;
      if (lastByte == 0xFF) {
        if (b & 0x80) return;  // carries into the 0xFF: loaded when due
        c += uint64_t{b} << (41 - ct);
        ct += 7;
      } else {
        c += uint64_t{b} << (40 - ct);
        ct += 8;
      }
      lastByte = b;
      ++next;
    }
  }
  // Tops up the bits below the window (ct below 16 on entry): four bytes at
  // once when none of them and not the byte before them is 0xFF.
  HV_MQ_INLINE void refill() {
    uint32_t word;
    std::memcpy(&word, next, sizeof word);
    // A byte of word is 0xFF when the same byte of ~word is 0.
    const uint32_t inverted = ~word;
    const uint32_t ff = (inverted - 0x01010101u) & word & 0x80808080u;
    if ((ff | (lastByte == 0xFF)) == 0) {
      c += uint64_t{__builtin_bswap32(word)} << (16 - ct);
      ct += 32;
      next += 4;
      lastByte = word >> 24;
      return;
    }
    refillBytes();
  }
  // The renormalisation shift when it needs more bits than are held: loads
  // the held-back byte when its first bit is due.
  HV_MQ_INLINE void shiftPastHeldByte(uint32_t n) {
    while (n > ct) {
      c <<= ct;
      n -= ct;
      const uint32_t b = *next++;
      if (lastByte == 0xFF) {
        c += uint64_t{b} << 41;
        ct = 7;
      } else {
        c += uint64_t{b} << 40;
        ct = 8;
      }
      lastByte = b;
      refillBytes();
    }
    c <<= n;
    ct -= n;
  }
  HV_MQ_INLINE void renormalize() {
    // clz(a) - 16 as 15 - bsr(a): one operation after the bit scan.
    const uint32_t n = 15u - (31u ^ static_cast<uint32_t>(__builtin_clz(a)));
    a <<= n;
    if (n > ct) [[unlikely]] {
      shiftPastHeldByte(n);
    } else {
      c <<= n;
      ct -= n;
    }
    if (ct < 16) refill();
  }
  // Whether the window lies below Q (then A becomes Q), else takes Q off C;
  // A has had Q taken off. Conditional moves, never a branch: compilers
  // turn the plain selections into branches, which the outcomes of a
  // photograph's passes mispredict.
  HV_MQ_INLINE uint32_t lowerInterval(uint32_t q) {
    // Q << 48 has no bits below the window: C is compared unshifted.
    const uint64_t q48 = uint64_t{q} << 48;
#if defined(__x86_64__)
    const uint64_t cUpper = c - q48;
    uint8_t lower;
    asm("cmpq %[q48], %[c]\n\t"
        "cmovaeq %[cUpper], %[c]\n\t"
        "cmovbl %[q], %[a]\n\t"
        "setb %[lower]"
        : [c] "+r"(c), [a] "+r"(a), [lower] "=q"(lower)
        : [q48] "r"(q48), [cUpper] "r"(cUpper), [q] "r"(q)
        : "cc");
    return lower;
#else
    const uint32_t lower = static_cast<uint32_t>(c < q48);
    c -= q48 & (uint64_t{0} - (lower ^ 1u));
    a ^= (a ^ q) & (0u - lower);
    return lower;
#endif
  }
  // As HVMQDecoderRegistersOf::decodeBalanced, on a context word held by
  // the caller: returns the decision and sets `next` to the context's word
  // after it.
  HV_MQ_INLINE uint32_t decodeWord(uint32_t word, uint32_t& next) {
    const uint32_t q = word & 0xFFFF;
    const uint32_t mps = (word >> 24) & 1;
    const uint32_t index = word >> 16;
    a -= q;
    const uint32_t aBelowQ = static_cast<uint32_t>(a < q);
    const uint32_t aBelowHalf = static_cast<uint32_t>(a < 0x8000);
    const uint32_t lower = lowerInterval(q);
    const uint64_t pair = kHVMQNextContextPair[index];
    const uint32_t lps = lower ^ aBelowQ;
    const bool renormalizes = (lower | aBelowHalf) != 0;
    const uint32_t nextWord = lps != 0 ? static_cast<uint32_t>(pair >> 32)
                                       : static_cast<uint32_t>(pair);
    next = renormalizes ? nextWord : word;
    renormalize();
    return mps ^ lps;
  }
  // As HVMQDecoderRegistersOf::decodeBalanced.
  HV_MQ_INLINE uint32_t decodeBalanced(HVMQContext& cx) {
    uint32_t next;
    const uint32_t d = decodeWord(mqContextWord(cx), next);
    mqSetContextWord(cx, next);
    return d;
  }
  // As HVMQDecoderRegistersOf::skipZeroDecisions.
  HV_MQ_INLINE uint32_t skipZeroDecisions(const HVMQContext& cx, uint32_t n) {
    const uint32_t q = cx.qe;
    const uint32_t room = std::min(a - 0x8000u, static_cast<uint32_t>(c >> 48));
    const uint32_t k = std::min(n, mqQuotient(room, mqContextWord(cx)));
    const uint32_t taken = k * q;
    a -= taken;
    c -= uint64_t{taken} << 48;
    return k;
  }
};

// Copies the first min(length, keep) of the `length` bytes at data (null
// allowed when length is 0) to out, followed by `padding` bytes of the end
// sequence that a decoder reads after them; returns the count copied. A pass
// whose decoder cannot read more than `keep` bytes decodes from out exactly
// as from data, with HVMQPaddedDecoderRegisters when padding is at least the
// bytes it reads between two rewinds plus 4.
uint32_t mqPadPass(const uint8_t* data, uint32_t length, uint32_t keep, uint32_t padding,
                   uint8_t* out);

// The decoder of one band of one code block: the contexts live for the band,
// the registers for one pass.
class HVMQDecoder {
 public:
  HVMQDecoder() { resetContexts(); }

  void resetContexts() { mqResetContexts(contexts); }

  // Begins a pass over `length` bytes at `data` (null allowed when length is
  // 0). Nothing before data or at data + length onwards is ever read.
  void start(const uint8_t* data, uint32_t length);
  // Ends a pass: the read pointer and the end are cleared.
  void finish() {
    registers.next = nullptr;
    registers.end = nullptr;
  }
  uint32_t decode(uint32_t context) { return registers.decode(contexts[context]); }

  HVMQDecoderRegisters registers;
  HVMQContext contexts[HV_MQ_CONTEXT_COUNT];
};

inline void mqDecoderStart(HVMQDecoder& decoder, const uint8_t* data, uint32_t length) {
  decoder.start(data, length);
}
inline uint32_t mqDecodeDecision(HVMQDecoder& decoder, uint32_t context) {
  return decoder.decode(context);
}

// The bit-serial reference decoder: A, a 16-bit code window C, and one bit
// taken from the byte being read per renormalisation shift. It decides
// exactly as HVMQDecoder; tests compare the two.
class HVMQBitSerialDecoder {
 public:
  HVMQBitSerialDecoder() { mqResetContexts(contexts); }

  void start(const uint8_t* data, uint32_t length);
  uint32_t decode(uint32_t context);
  void finish() {
    next_ = nullptr;
    length_ = 0;
  }

  HVMQContext contexts[HV_MQ_CONTEXT_COUNT];

 private:
  uint32_t fetch();
  uint32_t nextBit();

  uint32_t a_ = 0;
  uint32_t c_ = 0;
  uint8_t ffFlag_ = 0;   // the byte being read is 0xFF
  uint8_t bitMask_ = 0;  // the next bit of the byte being read; 0 when used up
  uint32_t byte_ = 0;    // the byte being read
  uint32_t lastSupplied_ = 0;
  bool supplied_ = false;
  const uint8_t* next_ = nullptr;
  uint32_t length_ = 0;
};

// ---- encoding ------------------------------------------------------------------

// The contexts of the encoder of one band of one code block.
class HVMQCoder {
 public:
  HVMQCoder() { resetContexts(); }
  void resetContexts() { mqResetContexts(contexts); }

  HVMQContext contexts[HV_MQ_CONTEXT_COUNT];
};

// The bytes of one pass's code word. Reused from pass to pass: its storage
// only grows.
class HVMQOutputBuffer {
 public:
  uint32_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }
  uint8_t* data() { return data_.get(); }
  void clear() { size_ = 0; }
  // Makes room for at least `count` bytes in all; false when it cannot.
  bool reserve(uint32_t count);
  uint32_t capacity() const { return capacity_; }
  // Sets the count of bytes held (at most the capacity).
  void setSize(uint32_t size) { size_ = size; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

// The registers of one encoding pass.
struct HVMQEncoderRegisters {
  uint32_t a = 0;
  uint32_t c = 0;
  uint32_t ct = 0;       // shifts of C left before the next byte-out
  uint8_t b = 0;         // the byte formed last, which a carry may still raise
  bool haveB = false;    // b is a formed byte (the initial 0 is not part of the code word)
  bool failed = false;   // the output could not grow; the code word is unusable
  HVMQContext* contexts = nullptr;  // borrowed from the HVMQCoder
  HVMQOutputBuffer* out = nullptr;  // borrowed

  HV_MQ_INLINE void emit(uint8_t byte) {
    if (out->size() == out->capacity() && !out->reserve(out->size() + out->size() / 2 + 64)) {
      failed = true;
      return;
    }
    out->data()[out->size()] = byte;
    out->setSize(out->size() + 1);
  }
  void finalizeB() {
    if (haveB) emit(b);
    haveB = true;
  }
  void byteOut() {
    if (b == 0xFF) {
      finalizeB();
      b = static_cast<uint8_t>(c >> 20);
      c &= 0xFFFFF;
      ct = 7;
      return;
    }
    // The carry into b, without a branch: b is below 0xFF here.
    b = static_cast<uint8_t>(b + (c >> 27));
    c &= 0x7FFFFFF;
    finalizeB();
    if (b == 0xFF) {
      b = static_cast<uint8_t>(c >> 20);
      c &= 0xFFFFF;
      ct = 7;
      return;
    }
    b = static_cast<uint8_t>(c >> 19);
    c &= 0x7FFFF;
    ct = 8;
  }
  // Doubles A until it reaches 0x8000, with a byte-out whenever CT reaches 0.
  void renormalize() {
    uint32_t n = static_cast<uint32_t>(__builtin_clz(a)) - 16;
    a <<= n;
    while (n >= ct) {
      c <<= ct;
      n -= ct;
      byteOut();
    }
    c <<= n;
    ct -= n;
  }
  // Codes one decision (0 or 1) in the context. Branch-light: the only
  // branches are the MPS without renormalisation and the byte-outs.
  HV_MQ_INLINE void encode(uint32_t d, HVMQContext& cx) {
    const uint32_t word = mqContextWord(cx);
    const uint32_t q = word & 0xFFFF;
    const uint32_t isMps = static_cast<uint32_t>(d == ((word >> 24) & 1));
    a -= q;
    if ((isMps & (a >> 15)) != 0) {
      c += q;
      return;
    }
    // Code the upper interval (add Q to C) for an MPS unless it is the
    // smaller one, for an LPS only when it is (conditional exchange).
    const uint32_t addQ = isMps ^ static_cast<uint32_t>(a < q);
    const uint32_t addMask = 0u - addQ;
    c += q & addMask;
    a ^= (a ^ q) & ~addMask;
    mqSetContextWord(cx, kHVMQNextContext[isMps ^ 1u][word >> 16]);
    renormalize();
  }
  // The same without a branch on the decision; only the byte-outs branch.
  // The pass scan codes every decision outside the runs so, as the decoder
  // decodes them.
  HV_MQ_INLINE void encodeBalanced(uint32_t d, HVMQContext& cx) {
    const uint32_t word = mqContextWord(cx);
    const uint32_t q = word & 0xFFFF;
    const uint32_t isMps = static_cast<uint32_t>(d == ((word >> 24) & 1));
    a -= q;
    const uint32_t renormalizes = (isMps ^ 1u) | static_cast<uint32_t>(a < 0x8000);
    // An MPS without renormalisation adds Q too (A above Q leaves no
    // exchange). Masks in place of conditions.
    const uint32_t addQ = isMps ^ static_cast<uint32_t>(a < q);
    const uint32_t addMask = 0u - addQ;
    c += q & addMask;
    a ^= (a ^ q) & ~addMask;
    const uint32_t next = kHVMQNextContext[isMps ^ 1u][word >> 16];
    const uint32_t keep = renormalizes - 1u;
    mqSetContextWord(cx, (next & ~keep) | (word & keep));
    renormalize();
  }
};

// Begins a pass of about n decisions (n sizes the output's first growth):
// the registers refer to the coder's contexts and to the output, which is
// emptied; A = 0x8000, C = 0, CT = 12, B = 0.
void mqEncoderStart(HVMQCoder& coder, HVMQEncoderRegisters& registers, uint32_t n,
                    HVMQOutputBuffer& out);
// Codes n decisions (bytes holding 0 or 1) in their contexts (bytes 0-18).
void mqEncode(HVMQEncoderRegisters& registers, uint32_t n, const uint8_t* decisions,
              const uint8_t* contexts);
inline void mqEncodeDecision(HVMQEncoderRegisters& registers, uint32_t d, uint32_t context) {
  registers.encode(d, registers.contexts[context]);
}
// Terminates the code word: the output then holds the whole, trimmed,
// non-empty code word of the pass. False when the output could not grow.
bool mqFlush(HVMQEncoderRegisters& registers);

}  // namespace Halvern
