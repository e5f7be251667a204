/*
 * Standard Base64 with '=' padding over UTF-16 text. Encoding answers a size query when no output
 * is given. Decoding checks the whole text strictly, canonical padding bits included, before
 * writing any byte.
 */
#include "platform/base64.h"

#include <array>

namespace cv {
namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry outside the 64-character alphabet stays -1, marking it invalid.
constexpr std::array<int8_t, 128> makeDecodeTable() {
    std::array<int8_t, 128> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[size_t(kAlphabet[i])] = int8_t(i);
    return table;
}
constexpr std::array<int8_t, 128> kDecode = makeDecodeTable();

// Units of 128 and above lie outside the table and are rejected.
int sextet(char16_t unit) { return unit < 128 ? kDecode[unit] : -1; }

// Validates the text and returns the decoded size, or -1.
int64_t decodedSize(const char16_t* text, size_t length) {
    if (length % 4 != 0) return -1;
    if (length == 0) return 0;
    if (!text) return -1;
    size_t padding = 0;
    // A nonzero length is at least 4 here, so text[length - 2] is within the text; an '=' anywhere
    // but the end fails the loop below.
    if (text[length - 1] == u'=') padding = (text[length - 2] == u'=') ? 2 : 1;
    for (size_t i = 0; i < length - padding; ++i) {
        if (sextet(text[i]) < 0) return -1;
    }
    // Canonical form only: the bits a padded group leaves unused must be 0.
    if (padding == 2 && (sextet(text[length - 3]) & 0x0F) != 0) return -1;
    if (padding == 1 && (sextet(text[length - 2]) & 0x03) != 0) return -1;
    // For example, "QUI=" has length 4 and one pad, giving 3 - 1 = 2 bytes.
    const uint64_t size = uint64_t(length) / 4 * 3 - padding;
    if (size > UINT32_MAX) return -1;
    return int64_t(size);
}

} // namespace

bool binaryToBase64(const uint8_t* data, uint32_t length, char16_t* out, uint32_t* chars) noexcept {
    if (!chars || (length != 0 && !data)) return false;
    // Four characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8
    // characters.
    const uint64_t needed = (uint64_t(length) + 2) / 3 * 4;
    if (needed + 1 > UINT32_MAX) return false;
    // The size query reports room for the terminator, needed + 1, while a write reports needed,
    // the characters without it.
    if (!out) {
        *chars = uint32_t(needed + 1);
        return true;
    }
    if (*chars < needed + 1) return false;
    char16_t* w = out;
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        *w++ = kAlphabet[group >> 18];
        *w++ = kAlphabet[(group >> 12) & 63];
        *w++ = kAlphabet[(group >> 6) & 63];
        *w++ = kAlphabet[group & 63];
    }
    // A final group of one byte ends in two '=', a group of two bytes in one.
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
    const int64_t size = decodedSize(text, length);
    if (size < 0) return false;
    if (!out) {
        *bytes = uint32_t(size);
        return true;
    }
    if (*bytes < size) return false;
    uint8_t* w = out;
    for (size_t i = 0; i < length; i += 4) {
        const uint32_t group = uint32_t(sextet(text[i])) << 18 | uint32_t(sextet(text[i + 1])) << 12 |
                               uint32_t(text[i + 2] == u'=' ? 0 : sextet(text[i + 2])) << 6 |
                               uint32_t(text[i + 3] == u'=' ? 0 : sextet(text[i + 3]));
        // Limits the last group to the bytes that remain: "QQ==" has remaining 1 and decodes to a
        // single byte.
        const size_t remaining = size_t(size) - size_t(w - out);
        *w++ = uint8_t(group >> 16);
        if (remaining > 1) *w++ = uint8_t(group >> 8);
        if (remaining > 2) *w++ = uint8_t(group);
    }
    *bytes = uint32_t(size);
    return true;
}

} // namespace cv
