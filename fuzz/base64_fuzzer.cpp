// The Base64 codec against a strict reference decoder written here from the
// rules (standard alphabet, length a multiple of 4, at most two '=' and only
// at the very end, unused bits of the last group zero, nothing else) and
// against the library's encoder; every text encoded must decode back.
//
// Input: byte 0 picks the mode: decode the rest as one unit per byte, as two
// bytes per unit, or mapped mostly onto the alphabet; or encode the rest.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "platform/base64.h"
#include "reference_crypto.h"

using cvfuzz::fail;

namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextetOf(char16_t c) {
    for (int i = 0; i < 64; ++i) {
        if (kAlphabet[i] == c) return i;
    }
    return -1;
}

std::optional<std::vector<uint8_t>> referenceDecode(const std::u16string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool lastGroup = i + 4 == text.size();
        uint32_t bits = 0;
        int padding = 0;
        int values[4] = {};
        for (int j = 0; j < 4; ++j) {
            const char16_t c = text[i + size_t(j)];
            if (c == u'=') {
                if (!lastGroup || j < 2) return std::nullopt;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;
            values[j] = sextetOf(c);
            if (values[j] < 0) return std::nullopt;
        }
        if (padding == 2 && (values[1] & 0x0F) != 0) return std::nullopt;
        if (padding == 1 && (values[2] & 0x03) != 0) return std::nullopt;
        bits = uint32_t(values[0]) << 18 | uint32_t(values[1]) << 12 | uint32_t(values[2]) << 6 | uint32_t(values[3]);
        out.push_back(uint8_t(bits >> 16));
        if (padding < 2) out.push_back(uint8_t(bits >> 8));
        if (padding < 1) out.push_back(uint8_t(bits));
    }
    return out;
}

void checkDecode(const std::u16string& text) {
    const std::optional<std::vector<uint8_t>> expected = referenceDecode(text);
    uint32_t size = 0;
    const bool valid = cv::base64ToBinary(text.data(), text.size(), nullptr, &size);
    if (valid != expected.has_value()) fail(valid ? "accepted text the strict rules refuse" : "refused valid Base64");
    if (!valid) return;
    if (size != expected->size()) fail("wrong decoded size");
    std::vector<uint8_t> out(size);
    uint32_t capacity = size;
    if (!cv::base64ToBinary(text.data(), text.size(), out.data(), &capacity) || capacity != size || out != *expected) {
        fail("decoded bytes differ from the reference");
    }
    if (size > 0) {
        // Never empty: a null buffer asks for the size instead.
        std::vector<uint8_t> small(size);
        capacity = size - 1;
        if (cv::base64ToBinary(text.data(), text.size(), small.data(), &capacity)) fail("decoded into a too small buffer");
    }
}

void checkEncode(const uint8_t* data, size_t size) {
    const std::string reference = cvtest::base64Of(data, size);
    uint32_t chars = 0;
    if (!cv::binaryToBase64(data, uint32_t(size), nullptr, &chars) || chars != reference.size() + 1) {
        fail("wrong encoded size");
    }
    std::u16string text(chars, u'\0');
    uint32_t capacity = chars;
    if (!cv::binaryToBase64(data, uint32_t(size), text.data(), &capacity) || capacity != reference.size()) {
        fail("encoding failed");
    }
    text.resize(capacity);
    if (text != std::u16string(reference.begin(), reference.end())) fail("encoded text differs from the reference");
    capacity = chars - 1;
    std::u16string small(chars - 1, u'\0');
    if (cv::binaryToBase64(data, uint32_t(size), small.data(), &capacity)) fail("encoded into a too small buffer");
    checkDecode(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;
    std::u16string text;
    switch (mode) {
    case 0:
        text.assign(data, data + size);
        break;
    case 1:
        for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
        break;
    case 2:
        for (size_t i = 0; i < size; ++i) {
            const uint8_t b = data[i];
            text.push_back(b < 0xF8 ? kAlphabet[b % 64] : b < 0xFE ? u'=' : b == 0xFE ? u'\n' : u'\u0141');
        }
        break;
    default:
        checkEncode(data, size);
        return 0;
    }
    checkDecode(text);
    return 0;
}
