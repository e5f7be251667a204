/*
 * Converts between a 128-byte public value and its offer text, "DH1-" followed by 256 upper-case
 * hex digits. It reports the shape of a received text without logging anything. writeHex serves
 * both makeKeyOfferText and bytesToHex.
 */
#include "keyagree/key_offer.h"

#include <cstring>

namespace cv {
namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

void writeHex(const uint8_t* bytes, char16_t* out) noexcept {
    for (size_t i = 0; i < kDhBytes; ++i) {
        // The high nibble comes first, so 0x3C becomes "3C".
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    out[2 * kDhBytes] = 0;
}

} // namespace

void makeKeyOfferText(const uint8_t publicValue[kDhBytes], char16_t (&out)[kOfferLength + 1]) noexcept {
    // Only the four prefix units are copied here; writeHex writes the terminator at out[260].
    std::memcpy(out, u"DH1-", kOfferPrefixLength * sizeof(char16_t));
    writeHex(publicValue, out + kOfferPrefixLength);
}

ParsedOffer parseKeyOffer(const char16_t* text, uint8_t (&value)[kDhBytes]) noexcept {
    const size_t length = wideLength(text);
    if (length <= kOfferPrefixLength) return {OfferShape::TooSmall, 0};
    const char16_t* digits = text + kOfferPrefixLength;
    const size_t count = length - kOfferPrefixLength;
    if (count % 2 != 0) return {OfferShape::WrongSize, 0};
    if (count / 2 != kDhBytes) {
        const size_t bytes = count / 2;
        // WrongSize carries the byte count for the caller's message, clamped to INT32_MAX; an odd
        // count carries 0.
        return {OfferShape::WrongSize, int32_t(bytes > INT32_MAX ? INT32_MAX : bytes)};
    }
    for (size_t i = 0; i < kDhBytes; ++i) {
        value[i] = uint8_t(hexDigitValue(digits[2 * i]) * 16 + hexDigitValue(digits[2 * i + 1]));
    }
    return {OfferShape::Valid, int32_t(kDhBytes)};
}

OwnedWide bytesToHex(const uint8_t* bytes) noexcept {
    if (!bytes) return nullptr;
    char16_t digits[2 * kDhBytes + 1];
    writeHex(bytes, digits);
    return OwnedWide(dupWide(digits));
}

// Both cases are accepted. Any other unit maps to 0, so parseKeyOffer never rejects a digit.
uint8_t hexDigitValue(char16_t unit) noexcept {
    if (unit >= u'0' && unit <= u'9') return uint8_t(unit - u'0');
    if (unit >= u'A' && unit <= u'F') return uint8_t(unit - u'A' + 10);
    if (unit >= u'a' && unit <= u'f') return uint8_t(unit - u'a' + 10);
    return 0;
}

} // namespace cv
