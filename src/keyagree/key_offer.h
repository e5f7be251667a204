// The key offer's text: "DH1-" followed by the 128-byte public value as 256
// hexadecimal digits. Pure formatting and parsing; the caller logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyagree/dh_group.h"
#include "util/wide_string.h"

namespace cv {

inline constexpr size_t kOfferPrefixLength = 4; // "DH1-"
inline constexpr size_t kOfferLength = kOfferPrefixLength + 2 * kDhBytes;

// Writes "DH1-" and 256 upper-case digits of the value, terminated.
void makeKeyOfferText(const uint8_t publicValue[kDhBytes], char16_t (&out)[kOfferLength + 1]) noexcept;

enum class OfferShape : uint8_t {
    Valid,     // the value was decoded
    TooSmall,  // nothing behind the prefix
    WrongSize, // a digit count other than 256; `bytes` tells the size found
};

struct ParsedOffer {
    OfferShape shape;
    int32_t bytes; // for WrongSize: digits / 2 (0 for an odd count), capped at INT32_MAX
};

// Decodes the digits behind the prefix into `value`. Digits are not checked:
// anything that is not a hex digit counts as 0.
[[nodiscard]] ParsedOffer parseKeyOffer(const char16_t* text, uint8_t (&value)[kDhBytes]) noexcept;

// 256 upper-case hex digits of 128 bytes; null for null input or no memory.
OwnedWide bytesToHex(const uint8_t* bytes) noexcept;

// '0'-'9', 'A'-'F', 'a'-'f' give 0..15; anything else gives 0.
uint8_t hexDigitValue(char16_t unit) noexcept;

} // namespace cv
