#include "platform/base64.h"

#include <array>
#include <cstring>

namespace cv {
namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, so a 3-byte group is encoded
// with two look-ups.
struct CharPair {
    char16_t first;
    char16_t second;
};
constexpr std::array<CharPair, 4096> makePairTable() {
    std::array<CharPair, 4096> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return table;
}
constexpr std::array<CharPair, 4096> kPairs = makePairTable();

constexpr uint8_t kInvalid = 0xFF;

// Sextet of every code unit below 256; kInvalid for the rest ('=' included).
constexpr std::array<uint8_t, 256> makeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < 64; ++i) table[size_t(kAlphabet[i])] = uint8_t(i);
    return table;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

uint32_t sextet(char16_t unit) { return unit < 256 ? kDecode[unit] : kInvalid; }

// Size the text decodes to, from its length and padding alone; -1 when the
// length is not a multiple of 4 or the size does not fit 32 bits.
int64_t sizeFromLength(const char16_t* text, size_t length) {
    if (length % 4 != 0) return -1;
    if (length == 0) return 0;
    if (!text) return -1;
    const size_t padding = text[length - 1] != u'=' ? 0 : text[length - 2] != u'=' ? 1 : 2;
    const uint64_t size = uint64_t(length) / 4 * 3 - padding;
    if (size > UINT32_MAX) return -1;
    return int64_t(size);
}

// Checks the last group, whose padding sizeFromLength has counted: the units
// before the padding are in the alphabet and, canonical form only, the bits
// a padded group leaves unused are 0. Writes its 1 to 3 bytes when out is set.
bool decodeLastGroup(const char16_t* group, size_t padding, uint8_t* out) {
    const uint32_t a = sextet(group[0]), b = sextet(group[1]);
    const uint32_t c = padding >= 2 ? 0 : sextet(group[2]);
    const uint32_t d = padding >= 1 ? 0 : sextet(group[3]);
    if (((a | b | c | d) & 0x80) != 0) return false;
    if (padding == 2 && (b & 0x0F) != 0) return false;
    if (padding == 1 && (c & 0x03) != 0) return false;
    const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    if (out) {
        out[0] = uint8_t(bits >> 16);
        if (padding < 2) out[1] = uint8_t(bits >> 8);
        if (padding < 1) out[2] = uint8_t(bits);
    }
    return true;
}

// Decodes (out set) or only checks (out null) a text whose size
// sizeFromLength has accepted, in one pass.
bool decode(const char16_t* text, size_t length, size_t size, uint8_t* out) {
    if (length == 0) return true;
    const size_t whole = length - 4;  // every group but the last has no padding
    const size_t padding = length / 4 * 3 - size;
    uint32_t seen = 0;
    for (size_t i = 0; i < whole; i += 4) {
        const uint32_t a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
        seen |= a | b | c | d;
        if (out) {
            const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
            out[0] = uint8_t(bits >> 16);
            out[1] = uint8_t(bits >> 8);
            out[2] = uint8_t(bits);
            out += 3;
        }
    }
    // An invalid unit anywhere sets the top bit; one test after the loop
    // keeps the loop free of branches on the data.
    if ((seen & 0x80) != 0) return false;
    return decodeLastGroup(text + whole, padding, out);
}

} // namespace

bool binaryToBase64(const uint8_t* data, uint32_t length, char16_t* out, uint32_t* chars) noexcept {
    if (!chars || (length != 0 && !data)) return false;
    const uint64_t needed = (uint64_t(length) + 2) / 3 * 4;
    if (needed + 1 > UINT32_MAX) return false;
    if (!out) {
        *chars = uint32_t(needed + 1);
        return true;
    }
    if (*chars < needed + 1) return false;
    char16_t* w = out;
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        std::memcpy(w, &kPairs[group >> 12], sizeof(CharPair));
        std::memcpy(w + 2, &kPairs[group & 0xFFF], sizeof(CharPair));
        w += 4;
    }
    if (const uint32_t rest = length - i; rest > 0) {
        const uint32_t group = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0u);
        *w++ = kAlphabet[group >> 18];
        *w++ = kAlphabet[(group >> 12) & 63];
        *w++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : u'=';
        *w++ = u'=';
    }
    *w = 0;
    *chars = uint32_t(needed);
    return true;
}

bool base64ToBinary(const char16_t* text, size_t length, uint8_t* out, uint32_t* bytes) noexcept {
    if (!bytes) return false;
    const int64_t size = sizeFromLength(text, length);
    if (size < 0) return false;
    if (out && *bytes < size) return false;
    if (!decode(text, length, size_t(size), out)) return false;
    *bytes = uint32_t(size);
    return true;
}

uint32_t base64DecodedSize(const char16_t* text, size_t length) noexcept {
    const int64_t size = sizeFromLength(text, length);
    return size < 0 ? 0 : uint32_t(size);
}

} // namespace cv
