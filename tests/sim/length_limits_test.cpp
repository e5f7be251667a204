// Length arithmetic at the 32-bit limits of the records, checked on the
// plug-in's own code without allocating gigabytes: every refusal here
// happens before any memory is touched.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "message/envelope.h"
#include "platform/base64.h"
#include "util/wide_string.h"

namespace cv {
namespace {

// A text's plain block is 2 * (length + 1) bytes rounded up to 16, and its
// length is 32 bits: the longest text that fits has 0x7FFFFFF7 units (a
// block of 0xFFFFFFF0 bytes). Longer ones are refused, also where the byte
// count would wrap around in 64 bits.
TEST(TextBufferLimit, TextsWhosePlainBlockExceeds32BitsAreRefused) {
    const char16_t text[] = u"abcdefg";
    const struct {
        size_t length;
        bool accepted;
        uint32_t bytes;
    } cases[] = {
        {0, true, 0},
        {7, true, 16},
        {8, true, 32},
        {0x7FFFFFF8, false, 0},
        {0x7FFFFFFF, false, 0},
        {0x80000000, false, 0},
        {std::numeric_limits<size_t>::max() / 2, false, 0},
        {std::numeric_limits<size_t>::max(), false, 0},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(buffer.allocate(4));
        EXPECT_EQ(makeTextBuffer(buffer, text, c.length), c.accepted) << c.length;
        EXPECT_EQ(buffer.length(), c.bytes) << c.length;
        if (!c.accepted) {
            EXPECT_EQ(buffer.data(), nullptr) << "a refused text leaves the buffer empty";
        }
    }
}

// The envelope's Base64 text is counted in 32 bits too, terminator included:
// 0xBFFFFFFD bytes is the most that can be enveloped. A block that fits the
// plain-block limit but not this one is refused when the envelope is made,
// so the message is reported as not sent instead of leaving in the clear.
TEST(Base64Limit, SizeQueryRefusesBlocksWhoseTextExceeds32Bits) {
    const uint8_t byte = 0;
    const struct {
        uint32_t length;
        bool accepted;
        uint32_t chars;
    } cases[] = {
        {0, true, 1},
        {16, true, 25},
        {0xBFFFFFFD, true, 0xFFFFFFFD},
        {0xBFFFFFFE, false, 0},
        {0xFFFFFFF0, false, 0},
        {UINT32_MAX, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t chars = 0;
        const bool accepted = binaryToBase64(&byte, c.length, nullptr, &chars);
#ifdef _WIN32
        // CryptBinaryToStringW's count may wrap around for blocks of gigabytes
        // (it does under Wine); the platform layer then refuses the block
        // rather than report a wrong size. It never accepts what is refused here.
        EXPECT_TRUE(accepted == c.accepted || (!accepted && c.length > 0x40000000)) << c.length;
#else
        EXPECT_EQ(accepted, c.accepted) << c.length;
#endif
        if (accepted) {
            EXPECT_EQ(chars, c.chars) << c.length;
        }
    }
}

// A precision with more digits than an int holds once overflowed the
// formatter's count; numbers are padded to at most 24 digits whatever it says.
TEST(FormatterLimit, HugePrecisionPadsToTwentyFourDigits) {
    char16_t out[64];
    EXPECT_TRUE(formatWide(out, 64, u"%.99999999999999999999X", uint32_t(0xAB)));
    EXPECT_EQ(std::u16string(out), u"0000000000000000000000AB");
    EXPECT_TRUE(formatWide(out, 64, u"[%.2147483648d]", int32_t(-5)));
    EXPECT_EQ(std::u16string(out), u"[-000000000000000000000005]");
}

} // namespace
} // namespace cv
