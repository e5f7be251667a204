#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base64.h"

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

TEST(Base64Test, StrictDecoderRefusesEverythingButCanonicalText) {
    const std::u16string refused[] = {
        u"A",      u"AB",    u"ABC",     u"Zg=",   u"Zg",     u"Z===",     u"=Zg=",  u"Zm9v\n",
        u"Zm 9v",  u"Zm-v",  u"Zm_v",    u"Zh==",  u"Zm9=",   u"Zg==Zg==", u"Zm9\u00e9",
        u"Zm9vZm9v!m9vZm9v", u"Zm9vZm9vZ\u01619vZm9v", u"Zm9vZm9vZ\u01419vZm9v",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(decode(text).has_value()) << std::string(text.begin(), text.end());
        // Straight into a large enough buffer, without asking for the size first.
        uint8_t out[32];
        uint32_t size = sizeof out;
        EXPECT_FALSE(base64ToBinary(text.data(), text.size(), out, &size)) << std::string(text.begin(), text.end());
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

} // namespace
} // namespace cv
