#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base64.h"
#ifndef _WIN32
#include "platform/posix/base64_paths.h"
#endif

namespace cv {
namespace {

std::u16string encode(const std::string& bytes) {
    uint32_t chars = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_TRUE(binaryToBase64(data, uint32_t(bytes.size()), nullptr, &chars));
    std::u16string out(chars, u'?');
    EXPECT_TRUE(binaryToBase64(data, uint32_t(bytes.size()), out.data(), &chars));
    out.resize(chars);
    return out;
}

// The decoded bytes, or nothing when the text is refused.
std::optional<std::string> decode(const std::u16string& text) {
    uint32_t size = 0;
    if (!base64ToBinary(text.data(), text.size(), nullptr, &size)) return std::nullopt;
    std::string out(size, '\0');
    if (!base64ToBinary(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data()), &size)) return std::nullopt;
    return out;
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::u16string> vectors[] = {
        {"", u""},         {"f", u"Zg=="},         {"fo", u"Zm8="},         {"foo", u"Zm9v"},
        {"foob", u"Zm9vYg=="}, {"fooba", u"Zm9vYmE="}, {"foobar", u"Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes);
        EXPECT_EQ(base64DecodedSize(text.data(), text.size()), bytes.size());
    }
}

TEST(Base64Test, AllByteValuesRoundTripWithoutLineBreaks) {
    std::string bytes;
    for (int i = 0; i < 3 * 256; ++i) bytes += char(i * 7);
    const std::u16string text = encode(bytes);
    EXPECT_EQ(text.size(), 4 * bytes.size() / 3);
    EXPECT_EQ(text.find(u'\n'), std::u16string::npos);
    EXPECT_EQ(decode(text), bytes);
}

// Text no encoder produces. The POSIX layer is a strict RFC 4648 decoder and
// refuses all of it; the Windows build decodes with CryptStringToBinaryW,
// whose results here were measured under Wine. std::nullopt: refused.
TEST(Base64Test, NonCanonicalTextPerPlatform) {
    using Bytes = std::optional<std::string>;
    const struct {
        std::u16string text;
        Bytes windows;
    } cases[] = {
        // A lone character or a group cut short: decoded as far as it goes.
        {u"A", std::string(1, '\0')},
        {u"AB", std::string(1, '\0')},
        {u"ABC", std::string("\0\x10", 2)},
        {u"Zg", "f"},
        // Padding: one '=' where two belong is refused, surplus is ignored,
        // and decoding stops at the first padded group.
        {u"Zg=", std::nullopt},
        {u"Z===", "d"},
        {u"Zm9v====", "foo"},
        {u"=Zg=", ""},
        {u"Zg==Zg==", "f"},
        {u"Zm9v=Zm9v", "foo"},
        // Unused bits of the last group set: dropped.
        {u"Zh==", "f"},
        {u"Zm9=", "fo"},
        // White space anywhere: skipped.
        {u"Zm9v\n", "foo"},
        {u"Zm 9v", "foo"},
        {u"QUJD\r\n", "ABC"},
        {u"\tZm9v", "foo"},
        // Characters outside the alphabet: refused everywhere.
        {u"Zm-v", std::nullopt},
        {u"Zm_v", std::nullopt},
        {u"Zm9\u00e9", std::nullopt},
        {u"Zm9vZm9v!m9vZm9v", std::nullopt},
        {u"Zm9vZm9vZ\u01619vZm9v", std::nullopt},
        {u"Zm9vZm9vZ\u01419vZm9v", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string shown(c.text.begin(), c.text.end());
#ifdef _WIN32
        const Bytes expected = c.windows;
#else
        const Bytes expected = std::nullopt;
#endif
        EXPECT_EQ(decode(c.text), expected) << shown;
        if (expected) {
            EXPECT_EQ(base64DecodedSize(c.text.data(), c.text.size()), expected->size()) << shown;
        }
        // Straight into a large enough buffer, without asking for the size first.
        uint8_t out[32];
        uint32_t size = sizeof out;
        EXPECT_EQ(base64ToBinary(c.text.data(), c.text.size(), out, &size), expected.has_value()) << shown;
    }
}

TEST(Base64Test, TooSmallBuffersAreRefused) {
    uint32_t chars = 4;  // "Zm9v" needs 5 with the terminator
    char16_t out[8];
    EXPECT_FALSE(binaryToBase64(reinterpret_cast<const uint8_t*>("foo"), 3, out, &chars));
    uint8_t bytes[2];
    uint32_t size = 2;
    EXPECT_FALSE(base64ToBinary(u"Zm9v", 4, bytes, &size));
}

#ifndef _WIN32
// Every set of vector kernels the processor runs against the scalar loops,
// on the same input: every length around their steps, and every code unit
// at places each step reads.
struct PathResult {
    bool ok;
    std::u16string text;
    std::string bytes;
    bool operator==(const PathResult&) const = default;
};

PathResult encodeWith(Base64Kernels kernels, const std::string& bytes) {
    uint32_t chars = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!binaryToBase64Using(kernels, data, uint32_t(bytes.size()), nullptr, &chars)) return {false, {}, {}};
    std::u16string out(chars, u'?');
    const bool ok = binaryToBase64Using(kernels, data, uint32_t(bytes.size()), out.data(), &chars);
    out.resize(chars);
    return {ok, out, {}};
}

PathResult decodeWith(Base64Kernels kernels, const std::u16string& text) {
    uint32_t size = 0;
    if (!base64ToBinaryUsing(kernels, text.data(), text.size(), nullptr, &size)) return {false, {}, {}};
    std::string out(size, '\0');
    const bool ok = base64ToBinaryUsing(kernels, text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data()), &size);
    return {ok, {}, ok ? out : std::string()};
}

TEST(Base64PathsTest, VectorKernelsAgreeWithTheScalarLoops) {
    std::vector<Base64Kernels> vectorKernels;
    for (Base64Kernels k : {Base64Kernels::ssse3, Base64Kernels::avx2}) {
        if (k <= base64BestKernels()) vectorKernels.push_back(k);
    }
    if (vectorKernels.empty()) GTEST_SKIP() << "no vector kernels on this processor";
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, uint8_t(seed >> 16); };
    for (size_t length = 0; length <= 160; ++length) {
        std::string bytes;
        for (size_t i = 0; i < length; ++i) bytes += char(next());
        const PathResult scalar = encodeWith(Base64Kernels::scalar, bytes);
        ASSERT_TRUE(scalar.ok);
        EXPECT_EQ(scalar.text, encode(bytes)) << length;
        for (Base64Kernels k : vectorKernels) {
            EXPECT_EQ(encodeWith(k, bytes), scalar) << length << " kernels " << int(k);
            const PathResult decoded = decodeWith(k, scalar.text);
            EXPECT_TRUE(decoded.ok) << length;
            EXPECT_EQ(decoded.bytes, bytes) << length << " kernels " << int(k);
        }
    }
    // A 64-unit text: AVX2 reads units 0-31 in one step and SSSE3 32-47 (or
    // SSSE3 alone 0-47); the scalar loop does the rest. Every code unit at
    // places in both halves of each step.
    const std::u16string base = encode("chatVault vector kernels, checked unit by unit");  // 47 bytes
    ASSERT_EQ(base.size(), 64u);
    for (size_t position : {0, 9, 16, 27, 31, 32, 47}) {
        for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
            std::u16string text = base;
            text[position] = char16_t(unit);
            const PathResult scalar = decodeWith(Base64Kernels::scalar, text);
            for (Base64Kernels k : vectorKernels) {
                ASSERT_EQ(decodeWith(k, text), scalar) << position << " " << unit << " kernels " << int(k);
            }
        }
    }
}
#endif

} // namespace
} // namespace cv
