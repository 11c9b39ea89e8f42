#include "support/utf.h"

#include <cstddef>

namespace Halvern {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxScalar = 0x10FFFF;
constexpr char32_t kHighFirst = 0xD800;
constexpr char32_t kHighLast = 0xDBFF;
constexpr char32_t kLowFirst = 0xDC00;
constexpr char32_t kLowLast = 0xDFFF;

bool isHighSurrogate(char32_t c) { return c >= kHighFirst && c <= kHighLast; }
bool isLowSurrogate(char32_t c) { return c >= kLowFirst && c <= kLowLast; }
bool isSurrogate(char32_t c) { return c >= kHighFirst && c <= kLowLast; }

// The length of the sequence that a lead byte announces. Stray trailing bytes
// (0x80-0xBF) count as one byte and are refused by isLegalUtf8; the old five-
// and six-byte leads keep their lengths so that the whole sequence is skipped
// in the exhaustion test before it is refused.
int32_t sequenceLength(uint8_t lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

// The number of UTF-8 bytes that encode `c` (c <= kMaxScalar).
ptrdiff_t encodedLength(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

void encodeUtf8(char32_t c, char* out) {
  const ptrdiff_t n = encodedLength(c);
  if (n == 1) {
    out[0] = static_cast<char>(c);
    return;
  }
  // Trailing bytes carry six bits each, from the last byte backwards.
  for (ptrdiff_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  static constexpr uint8_t kLeadMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  out[0] = static_cast<char>(kLeadMark[n] | c);
}

}  // namespace

bool isLegalUtf8(const char* source, int32_t length) {
  if (source == nullptr || length < 1 || length > 4) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(source);
  const uint8_t lead = s[0];
  if (length == 1) return lead < 0x80;
  // Every byte after the lead is a trailing byte.
  for (int32_t i = 1; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return false;
  }
  // The lead must announce this length, and the second byte must keep the
  // value out of the overlong forms, the surrogates and beyond U+10FFFF.
  if (sequenceLength(lead) != length) return false;
  const uint8_t second = s[1];
  switch (lead) {
    case 0xE0: return second >= 0xA0;  // below U+0800: overlong
    case 0xED: return second <= 0x9F;  // U+D800..U+DFFF: surrogates
    case 0xF0: return second >= 0x90;  // below U+10000: overlong
    case 0xF4: return second <= 0x8F;  // above U+10FFFF
    default: break;
  }
  if (lead < 0xC2) return false;  // 0xC0, 0xC1: overlong two-byte forms
  if (lead > 0xF4) return false;
  return true;
}

HVUtfResult utf16ToUtf8(const char16_t*& sourceStart, const char16_t* sourceEnd,
                        char*& targetStart, char* targetEnd, HVUtfMode mode) {
  const char16_t* source = sourceStart;
  char* target = targetStart;
  HVUtfResult result = HV_UTF_OK;
  while (source < sourceEnd) {
    const char16_t* charStart = source;
    char32_t c = *source++;
    if (isHighSurrogate(c)) {
      if (source == sourceEnd) {
        // The pair's second half is not in the source.
        source = charStart;
        result = HV_UTF_SOURCE_EXHAUSTED;
        break;
      }
      const char32_t low = *source;
      if (isLowSurrogate(low)) {
        c = 0x10000 + ((c - kHighFirst) << 10) + (low - kLowFirst);
        ++source;
      } else if (mode == HV_UTF_STRICT) {
        source = charStart;
        result = HV_UTF_SOURCE_ILLEGAL;
        break;
      } else {
        c = kReplacement;
      }
    } else if (isLowSurrogate(c)) {
      if (mode == HV_UTF_STRICT) {
        source = charStart;
        result = HV_UTF_SOURCE_ILLEGAL;
        break;
      }
      c = kReplacement;
    }
    const ptrdiff_t n = encodedLength(c);
    if (targetEnd - target < n) {
      source = charStart;
      result = HV_UTF_TARGET_EXHAUSTED;
      break;
    }
    encodeUtf8(c, target);
    target += n;
  }
  sourceStart = source;
  targetStart = target;
  return result;
}

HVUtfResult utf8ToUtf16(const char*& sourceStart, const char* sourceEnd,
                        char16_t*& targetStart, char16_t* targetEnd, HVUtfMode mode) {
  const char* source = sourceStart;
  char16_t* target = targetStart;
  HVUtfResult result = HV_UTF_OK;
  while (source < sourceEnd) {
    const int32_t length = sequenceLength(static_cast<uint8_t>(*source));
    if (sourceEnd - source < length) {
      result = HV_UTF_SOURCE_EXHAUSTED;
      break;
    }
    if (!isLegalUtf8(source, length)) {
      result = HV_UTF_SOURCE_ILLEGAL;
      break;
    }
    // Legal, so length is 1 to 4 and the lead's payload bits are below its mark.
    static constexpr uint8_t kLeadBits[5] = {0x00, 0x7F, 0x1F, 0x0F, 0x07};
    const auto* s = reinterpret_cast<const uint8_t*>(source);
    char32_t c = s[0] & kLeadBits[length];
    for (int32_t i = 1; i < length; ++i) c = (c << 6) | (s[i] & 0x3F);

    if (isSurrogate(c) || c > kMaxScalar) {
      if (mode == HV_UTF_STRICT) {
        result = HV_UTF_SOURCE_ILLEGAL;
        break;
      }
      c = kReplacement;
    }
    const ptrdiff_t units = c > 0xFFFF ? 2 : 1;
    if (targetEnd - target < units) {
      result = HV_UTF_TARGET_EXHAUSTED;
      break;
    }
    if (units == 1) {
      *target++ = static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      *target++ = static_cast<char16_t>(kHighFirst + (c >> 10));
      *target++ = static_cast<char16_t>(kLowFirst + (c & 0x3FF));
    }
    source += length;
  }
  sourceStart = source;
  targetStart = target;
  return result;
}

HVStatus utf8ToUtf16String(const char* text, std::u16string& out) {
  out.clear();
  if (text == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  const size_t length = std::char_traits<char>::length(text);
  // Never more UTF-16 units than UTF-8 bytes.
  std::u16string buffer(length, u'\0');
  const char* source = text;
  char16_t* target = buffer.data();
  const HVUtfResult r =
      utf8ToUtf16(source, text + length, target, buffer.data() + length, HV_UTF_STRICT);
  if (r != HV_UTF_OK) return HV_STATUS_UTILS_INVALID_FILESPEC;
  buffer.resize(static_cast<size_t>(target - buffer.data()));
  out = std::move(buffer);
  return HV_STATUS_SUCCESS;
}

HVStatus utf16ToUtf8String(const char16_t* text, std::string& out) {
  out.clear();
  if (text == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  const size_t length = std::char_traits<char16_t>::length(text);
  // At most three bytes per unit (a pair of units makes four bytes).
  std::string buffer(length * 3, '\0');
  const char16_t* source = text;
  char* target = buffer.data();
  const HVUtfResult r =
      utf16ToUtf8(source, text + length, target, buffer.data() + buffer.size(), HV_UTF_STRICT);
  if (r != HV_UTF_OK) return HV_STATUS_UTILS_INVALID_FILESPEC;
  buffer.resize(static_cast<size_t>(target - buffer.data()));
  out = std::move(buffer);
  return HV_STATUS_SUCCESS;
}

bool isLegalUtf8Text(const char* text) {
  if (text == nullptr) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  while (*s != 0) {
    const int32_t length = sequenceLength(*s);
    // The terminator is not a trailing byte, so a sequence cut by it fails the
    // legality test before anything beyond the terminator is read.
    int32_t available = 1;
    while (available < length && s[available] != 0) ++available;
    if (available < length) return false;
    if (!isLegalUtf8(reinterpret_cast<const char*>(s), length)) return false;
    s += length;
  }
  return true;
}

}  // namespace Halvern
