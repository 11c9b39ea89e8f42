/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, together with the legality test
 * for single sequences and whole texts. Two tables drive the converters; each row gives the input,
 * the expected result, the output written before the stop and how far the source pointer moved.
 * The converters advance the source and target pointers they are given, so the tests read progress
 * from those pointers afterwards. Further tests cover a full target, a round trip through each
 * scalar value, an independent definition of legality compared by brute force, and the string
 * wrappers, which convert a text completely or refuse it.
 */
#include "support/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Halvern {
namespace {

struct Utf8Case {
  std::string bytes;
  HVUtfResult result;
  std::u16string units;  // written before the stop
  // On a failure this is the offset of the first byte of the sequence that stopped the conversion,
  // not of the byte that spoilt it: "ok" followed by ED B0 80 gives 2.
  size_t consumed;       // source bytes behind the source pointer afterwards
};

const Utf8Case kUtf8Cases[] = {
    {"", HV_UTF_OK, u"", 0},
    {"A~", HV_UTF_OK, u"A~", 2},
    {"\xC2\x80", HV_UTF_OK, u"\u0080", 2},
    {"\xC3\xA9", HV_UTF_OK, u"\u00E9", 2},
    {"\xDF\xBF", HV_UTF_OK, u"\u07FF", 2},
    {"\xE0\xA0\x80", HV_UTF_OK, u"\u0800", 3},
    {"\xE2\x82\xAC", HV_UTF_OK, u"\u20AC", 3},
    {"\xED\x9F\xBF", HV_UTF_OK, u"\uD7FF", 3},
    {"\xEE\x80\x80", HV_UTF_OK, u"\uE000", 3},
    {"\xEF\xBF\xBF", HV_UTF_OK, u"\uFFFF", 3},
    {"\xF0\x90\x80\x80", HV_UTF_OK, u"\U00010000", 4},
    {"\xF0\x9F\x98\x80", HV_UTF_OK, u"\U0001F600", 4},
    {"\xF4\x8F\xBF\xBF", HV_UTF_OK, u"\U0010FFFF", 4},
    {std::string("a\0b", 3), HV_UTF_OK, std::u16string(u"a\0b", 3), 3},
    // Overlong forms.
    {"\xC0\x80", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xC1\xBF", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xE0\x80\xAF", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xE0\x9F\xBF", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xF0\x8F\xBF\xBF", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    // Encoded surrogates.
    {"\xED\xA0\x80", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xED\xBF\xBF", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"ok\xED\xB0\x80", HV_UTF_SOURCE_ILLEGAL, u"ok", 2},
    // Beyond U+10FFFF, and the old five- and six-byte forms.
    {"\xF4\x90\x80\x80", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xF5\x80\x80\x80", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xF7\xBF\xBF\xBF", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xF8\x88\x80\x80\x80", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xFC\x84\x80\x80\x80\x80", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xFF\xFF\xFF\xFF\xFF\xFF", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    // Stray and missing trailing bytes.
    {"\x80", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"a\xBF", HV_UTF_SOURCE_ILLEGAL, u"a", 1},
    {"\xE2\x28\xA1", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {"\xC3\xC3\xA9", HV_UTF_SOURCE_ILLEGAL, u"", 0},
    {std::string("\xE2\x82\0", 3), HV_UTF_SOURCE_ILLEGAL, u"", 0},
    // Truncated sequences.
    {"\xC3", HV_UTF_SOURCE_EXHAUSTED, u"", 0},
    {"\xE2\x82", HV_UTF_SOURCE_EXHAUSTED, u"", 0},
    {"a\xF0\x9F\x98", HV_UTF_SOURCE_EXHAUSTED, u"a", 1},
};

TEST(Utf8ToUtf16, ConvertsLegalAndStopsAtIllegalSequences) {
  // The rows hold one expected result for both modes, so lenient mode must refuse the same
  // malformed UTF-8 as strict mode does.
  for (const HVUtfMode mode : {HV_UTF_STRICT, HV_UTF_LENIENT}) {
    for (const Utf8Case& c : kUtf8Cases) {
      SCOPED_TRACE(testing::PrintToString(c.bytes) + " mode " + std::to_string(mode));
      // The fill value shows whether anything was written past the reported end. The longest
      // expected output has three units, so with sixteen available the later look at *out stays
      // inside the buffer.
      std::vector<char16_t> target(16, u'\xAAAA');
      const char* source = c.bytes.data();
      char16_t* out = target.data();
      EXPECT_EQ(c.result, utf8ToUtf16(source, c.bytes.data() + c.bytes.size(), out,
                                       target.data() + target.size(), mode));
      EXPECT_EQ(c.consumed, static_cast<size_t>(source - c.bytes.data()));
      EXPECT_EQ(c.units, std::u16string(target.data(), out));
      // Nothing beyond what was reported is touched.
      EXPECT_EQ(u'\xAAAA', *out);
    }
  }
}

struct Utf16Case {
  // A hex escape takes in as many hex digits as follow it. Rows that continue with a letter such
  // as A therefore split the literal in two, or the letter would become part of the surrogate's
  // value.
  std::u16string units;
  HVUtfMode mode;
  HVUtfResult result;
  std::string bytes;
  // Counted in UTF-16 units, not characters, so one surrogate pair that yields four bytes counts
  // as 2.
  size_t consumed;
};

// Strict mode stops at an unpaired surrogate, while lenient mode writes EF BF BD for it and goes
// on with the next unit. For D800 D800 DC00 that means one replacement, then the remaining two
// units as the pair for U+10000, or F0 90 80 80. A high surrogate at the very end is reported as
// exhausted in both modes.
const Utf16Case kUtf16Cases[] = {
    {u"", HV_UTF_STRICT, HV_UTF_OK, "", 0},
    {u"A", HV_UTF_STRICT, HV_UTF_OK, "A", 1},
    {u"\u007F\u0080", HV_UTF_STRICT, HV_UTF_OK, "\x7F\xC2\x80", 2},
    {u"\u07FF\u0800", HV_UTF_STRICT, HV_UTF_OK, "\xDF\xBF\xE0\xA0\x80", 2},
    {u"\uD7FF\uE000\uFFFF", HV_UTF_STRICT, HV_UTF_OK, "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", 3},
    {u"\U00010000", HV_UTF_STRICT, HV_UTF_OK, "\xF0\x90\x80\x80", 2},
    {u"\U0001F600", HV_UTF_STRICT, HV_UTF_OK, "\xF0\x9F\x98\x80", 2},
    {u"\U0010FFFF", HV_UTF_STRICT, HV_UTF_OK, "\xF4\x8F\xBF\xBF", 2},
    // A high surrogate as the last unit: the source ends inside the pair.
    {u"\xD800", HV_UTF_STRICT, HV_UTF_SOURCE_EXHAUSTED, "", 0},
    {u"a\xDBFF", HV_UTF_LENIENT, HV_UTF_SOURCE_EXHAUSTED, "a", 1},
    // Unpaired surrogates.
    {u"\xD800" u"A", HV_UTF_STRICT, HV_UTF_SOURCE_ILLEGAL, "", 0},
    {u"x\xDC00", HV_UTF_STRICT, HV_UTF_SOURCE_ILLEGAL, "x", 1},
    {u"\xD800\xD800\xDC00", HV_UTF_STRICT, HV_UTF_SOURCE_ILLEGAL, "", 0},
    {u"\xDC00\xD800", HV_UTF_STRICT, HV_UTF_SOURCE_ILLEGAL, "", 0},
    {u"\xD800" u"A", HV_UTF_LENIENT, HV_UTF_OK, "\xEF\xBF\xBD" "A", 2},
    {u"x\xDC00", HV_UTF_LENIENT, HV_UTF_OK, "x\xEF\xBF\xBD", 2},
    {u"\xD800\xD800\xDC00", HV_UTF_LENIENT, HV_UTF_OK, "\xEF\xBF\xBD\xF0\x90\x80\x80", 3},
};

TEST(Utf16ToUtf8, ConvertsPairsAndRefusesUnpairedSurrogates) {
  for (const Utf16Case& c : kUtf16Cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " mode " + std::to_string(c.mode));
    std::vector<char> target(32, '\x55');
    const char16_t* source = c.units.data();
    char* out = target.data();
    EXPECT_EQ(c.result, utf16ToUtf8(source, c.units.data() + c.units.size(), out,
                                     target.data() + target.size(), c.mode));
    EXPECT_EQ(c.consumed, static_cast<size_t>(source - c.units.data()));
    EXPECT_EQ(c.bytes, std::string(target.data(), out));
    EXPECT_EQ('\x55', *out);
  }
}

// When the target runs out, both pointers must rest on a character boundary: the character that
// did not fit is neither consumed nor partly written, and a caller can continue from there with
// more room.
TEST(Utf, FullTargetStopsBeforeTheCharacter) {
  {
    const std::string bytes = "a\xF0\x9F\x98\x80";
    char16_t target[2] = {0, 0};
    const char* source = bytes.data();
    char16_t* out = target;
    // Room for 'a' and one unit: the pair does not fit.
    EXPECT_EQ(HV_UTF_TARGET_EXHAUSTED,
              utf8ToUtf16(source, bytes.data() + bytes.size(), out, target + 2, HV_UTF_STRICT));
    EXPECT_EQ(bytes.data() + 1, source);
    EXPECT_EQ(target + 1, out);
  }
  {
    // The second character needs three bytes and only two remain after 'a', so just one unit is
    // consumed.
    const std::u16string units = u"a\u20AC";
    char target[3] = {0, 0, 0};
    const char16_t* source = units.data();
    char* out = target;
    EXPECT_EQ(HV_UTF_TARGET_EXHAUSTED,
              utf16ToUtf8(source, units.data() + units.size(), out, target + 3, HV_UTF_STRICT));
    EXPECT_EQ(units.data() + 1, source);
    EXPECT_EQ(target + 1, out);
  }
}

// Every scalar value through UTF-16 and UTF-8 and back.
TEST(Utf, EveryScalarValueRoundTrips) {
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and strict conversion refuses them on their own.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char16_t units[2];
    size_t n = 1;
    if (c < 0x10000) {
      units[0] = static_cast<char16_t>(c);
    } else {
      // The pair is worked out here rather than taken from the converter, so an error shared by
      // both directions still shows. For U+1F600 the offset is 0xF600; its upper bits 0x3D give
      // 0xD83D and its lower ten bits 0x200 give 0xDE00.
      units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      n = 2;
    }
    char bytes[4];
    const char16_t* s16 = units;
    char* t8 = bytes;
    ASSERT_EQ(HV_UTF_OK, utf16ToUtf8(s16, units + n, t8, bytes + 4, HV_UTF_STRICT)) << c;
    const size_t length = static_cast<size_t>(t8 - bytes);
    ASSERT_EQ(c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u, length) << c;
    ASSERT_TRUE(isLegalUtf8(bytes, static_cast<int32_t>(length))) << c;
    char16_t back[2] = {0, 0};
    const char* s8 = bytes;
    char16_t* t16 = back;
    ASSERT_EQ(HV_UTF_OK, utf8ToUtf16(s8, bytes + length, t16, back + 2, HV_UTF_STRICT)) << c;
    ASSERT_EQ(n, static_cast<size_t>(t16 - back)) << c;
    ASSERT_EQ(units[0], back[0]) << c;
    // The second unit is set only for pairs, so it may be compared only for them.
    if (n == 2) {
      ASSERT_EQ(units[1], back[1]) << c;
    }
  }
}

// Legality from first principles: the bit patterns of lead and trailing
// bytes, then the shortest form of a scalar value.
bool legalByDefinition(const uint8_t* s, int32_t length) {
  int32_t announced = 0;
  uint32_t value = 0;
  if ((s[0] & 0x80) == 0x00) {
    announced = 1;
    value = s[0];
  } else if ((s[0] & 0xE0) == 0xC0) {
    announced = 2;
    value = s[0] & 0x1F;
  } else if ((s[0] & 0xF0) == 0xE0) {
    announced = 3;
    value = s[0] & 0x0F;
  } else if ((s[0] & 0xF8) == 0xF0) {
    announced = 4;
    value = s[0] & 0x07;
  } else {
    // Reached by a trailing byte in the lead position (0x80 to 0xBF) and by leads from 0xF8
    // upwards.
    return false;
  }
  if (announced != length) return false;
  for (int32_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return false;
    // Each trailing byte adds six bits. E2 82 AC starts with 0x02, becomes 0x82 and ends as
    // 0x20AC.
    value = (value << 6) | (s[i] & 0x3F);
  }
  // Indexed by sequence length, which is 1 to 4 here. A smaller value would have fitted a shorter
  // form: E0 9F BF yields 0x7FF, below 0x800, and is refused as overlong.
  const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < minimum[length]) return false;
  if (value >= 0xD800 && value <= 0xDFFF) return false;
  return value <= 0x10FFFF;
}

// Compares one sequence; reports the first disagreement only.
bool agrees(const uint8_t* s, int32_t length) {
  if (legalByDefinition(s, length) == isLegalUtf8(reinterpret_cast<const char*>(s), length)) {
    return true;
  }
  std::string bytes;
  for (int32_t i = 0; i < length; ++i) bytes += std::to_string(s[i]) + " ";
  ADD_FAILURE() << "disagreement at " << bytes;
  return false;
}

// Sequences of one to three bytes are compared exhaustively, nearly 17 million of them. Four full
// bytes would take over four billion, so the last two are limited to eight values each. The test
// returns at the first disagreement, which keeps a broken rule from flooding the log.
TEST(IsLegalUtf8, AgreesWithTheDefinition) {
  uint8_t s[4];
  for (uint32_t a = 0; a < 256; ++a) {
    s[0] = static_cast<uint8_t>(a);
    if (!agrees(s, 1)) return;
    for (uint32_t b = 0; b < 256; ++b) {
      s[1] = static_cast<uint8_t>(b);
      if (!agrees(s, 2)) return;
      for (uint32_t c = 0; c < 256; ++c) {
        s[2] = static_cast<uint8_t>(c);
        if (!agrees(s, 3)) return;
      }
    }
  }
  // Four bytes: every lead and second byte, the edges of the trailing range.
  const uint8_t edges[] = {0x00, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t b = 0; b < 256; ++b) {
      for (uint8_t c : edges) {
        for (uint8_t d : edges) {
          const uint8_t q[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), c, d};
          if (!agrees(q, 4)) return;
        }
      }
    }
  }
  // These calls go straight to the function because the definition above reads the first byte
  // unconditionally and so cannot be given a null pointer or an empty sequence.
  EXPECT_FALSE(isLegalUtf8("\xF8\x88\x80\x80\x80", 5));
  EXPECT_FALSE(isLegalUtf8("a", 0));
  EXPECT_FALSE(isLegalUtf8(nullptr, 1));
}

TEST(UtfStrings, ConvertWholeTextsOrRefuseThem) {
  std::u16string wide = u"stale";
  EXPECT_EQ(HV_STATUS_SUCCESS, utf8ToUtf16String("d\xC3\xA4t\xF0\x9F\x98\x80", wide));
  EXPECT_EQ(u"d\u00E4t\U0001F600", wide);
  // The legal "ab" in front must not survive: a refused text leaves the result empty, neither
  // partly converted nor holding its earlier content.
  EXPECT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, utf8ToUtf16String("ab\xC0\x80", wide));
  EXPECT_TRUE(wide.empty());
  // A whole text has no continuation to wait for, so a truncated sequence gets the same status as
  // an illegal one.
  EXPECT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, utf8ToUtf16String("ab\xE2\x82", wide));
  EXPECT_EQ(HV_STATUS_UTILS_NULL_POINTER, utf8ToUtf16String(nullptr, wide));
  EXPECT_EQ(HV_STATUS_SUCCESS, utf8ToUtf16String("", wide));
  EXPECT_TRUE(wide.empty());

  std::string narrow = "stale";
  EXPECT_EQ(HV_STATUS_SUCCESS, utf16ToUtf8String(u"d\u00E4t\U0001F600", narrow));
  EXPECT_EQ("d\xC3\xA4t\xF0\x9F\x98\x80", narrow);
  EXPECT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, utf16ToUtf8String(u"ab\xD800", narrow));
  EXPECT_TRUE(narrow.empty());
  EXPECT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, utf16ToUtf8String(u"\xDC00" u"ab", narrow));
  EXPECT_EQ(HV_STATUS_UTILS_NULL_POINTER, utf16ToUtf8String(nullptr, narrow));

  EXPECT_TRUE(isLegalUtf8Text(""));
  EXPECT_TRUE(isLegalUtf8Text("plain/\xE2\x82\xAC.tif"));
  EXPECT_FALSE(isLegalUtf8Text("cut\xE2\x82"));
  EXPECT_FALSE(isLegalUtf8Text("\xED\xA0\x80"));
  EXPECT_FALSE(isLegalUtf8Text(nullptr));
}

}  // namespace
}  // namespace Halvern
