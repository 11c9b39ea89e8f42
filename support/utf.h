// Conversions between UTF-8 and UTF-16.
//
// The two range conversions walk a source range and fill a target range, one
// character at a time, advancing both start pointers past what they have
// converted. When they stop early, the source pointer stands at the start of
// the character that could not be converted and the target pointer behind the
// last unit written; nothing of a partial character is written.
//
// Strict mode refuses unpaired surrogates and values above U+10FFFF; lenient
// mode writes U+FFFD for them. Illegal UTF-8 (overlong forms, stray trailing
// bytes, encoded surrogates, values above U+10FFFF) is refused in both modes.
// Every caller in the system uses strict mode.
#pragma once

#include <cstdint>
#include <string>

#include "support/status.h"

namespace Halvern {

// The outcome of a range conversion.
enum HVUtfResult : uint32_t {
  HV_UTF_OK = 0,                // the whole source was converted
  HV_UTF_SOURCE_EXHAUSTED = 1,  // the source ends inside a character
  HV_UTF_TARGET_EXHAUSTED = 2,  // the target has no room for the next character
  HV_UTF_SOURCE_ILLEGAL = 3,    // the next character is not legal
};

enum HVUtfMode : uint32_t {
  HV_UTF_STRICT = 0,
  HV_UTF_LENIENT = 1,
};

HVUtfResult utf16ToUtf8(const char16_t*& sourceStart, const char16_t* sourceEnd,
                        char*& targetStart, char* targetEnd, HVUtfMode mode);
HVUtfResult utf8ToUtf16(const char*& sourceStart, const char* sourceEnd,
                        char16_t*& targetStart, char16_t* targetEnd, HVUtfMode mode);

// Whether the `length` bytes at `source` form one legal UTF-8 character
// (length 1 to 4; any other length is not legal).
bool isLegalUtf8(const char* source, int32_t length);

// Whole NUL-terminated texts, strictly. A text that holds anything that cannot
// be converted is refused with HV_STATUS_UTILS_INVALID_FILESPEC (these serve
// file names and open modes) and `out` is left empty; a null text is refused
// with HV_STATUS_UTILS_NULL_POINTER.
HV_MUST_USE HVStatus utf8ToUtf16String(const char* text, std::u16string& out);
HV_MUST_USE HVStatus utf16ToUtf8String(const char16_t* text, std::string& out);
// Whether a NUL-terminated text is legal UTF-8 throughout (false for null).
bool isLegalUtf8Text(const char* text);

}  // namespace Halvern
