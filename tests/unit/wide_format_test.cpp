/*
 * Tests formatWide, the UTF-16 formatter with %s, %d, %u, %X, %.2X and %%, its handling of output
 * that does not fit, and wideLength. formatWide returns true only when the whole text and its
 * terminator fit; otherwise it writes capacity minus one units and a terminator.
 */
#include <string>

#include <gtest/gtest.h>

#include "util/wide_string.h"
#include "session/session_registry.h"

namespace cv {
namespace {

TEST(WideFormatTest, Conversions) {
    char16_t out[64];
    EXPECT_TRUE(formatWide(out, 64, u"%s/%d/%s", u"abc", int32_t(7), u"bob"));
    EXPECT_EQ(std::u16string(out), u"abc/7/bob");
    // INT32_MIN is printed in full, with no overflow from negating it.
    EXPECT_TRUE(formatWide(out, 64, u"%d %d %d", int32_t(-1), int32_t(INT32_MIN), int32_t(0)));
    EXPECT_EQ(std::u16string(out), u"-1 -2147483648 0");
    // %.2X pads to two uppercase digits, so 0x0A and 0xFF print as "0AFF".
    EXPECT_TRUE(formatWide(out, 64, u"err=0x%X %.2X%.2X %u", uint32_t(0x80070057), uint32_t(0x0A), uint32_t(0xFF),
                           uint32_t(4294967295u)));
    EXPECT_EQ(std::u16string(out), u"err=0x80070057 0AFF 4294967295");
    // A null string argument prints as "(null)".
    EXPECT_TRUE(formatWide(out, 64, u"100%% %s", static_cast<const char16_t*>(nullptr)));
    EXPECT_EQ(std::u16string(out), u"100% (null)");
    EXPECT_TRUE(formatWide(out, 64, u"Zażółć %s", u"gęślą"));
    EXPECT_EQ(std::u16string(out), u"Zażółć gęślą");
}

TEST(WideFormatTest, TextThatDoesNotFitIsCutAndTerminated) {
    const std::u16string long3000(3000, u'x');
    std::u16string buffer(2048, u'?');
    // 3000 units into 2048 keep 2047 of them plus the terminator.
    EXPECT_FALSE(formatWide(buffer.data(), 2048, u"%s", long3000.c_str()));
    EXPECT_EQ(std::u16string(buffer.c_str()), std::u16string(2047, u'x'));

    char16_t small[4];
    EXPECT_FALSE(formatWide(small, 4, u"%d", int32_t(12345)));
    EXPECT_EQ(std::u16string(small), u"123");
    // "123" needs 3 units and a terminator, exactly 4, so it fits.
    EXPECT_TRUE(formatWide(small, 4, u"%d", int32_t(123)));
    // A string argument cut where the buffer ends, after text already written.
    EXPECT_FALSE(formatWide(small, 4, u"a%s", u"bcdef"));
    EXPECT_EQ(std::u16string(small), u"abc");
    EXPECT_TRUE(formatWide(small, 4, u"a%s", u"bc"));
    EXPECT_EQ(std::u16string(small), u"abc");
}

TEST(WideLengthTest, EveryLengthAtEveryAlignment) {
    // Units after the terminator are not zero, so a scan that overshoots the
    // terminator, or stops early, gives a wrong length.
    alignas(64) char16_t buffer[128];
    for (size_t start = 0; start < 16; ++start) {
        for (size_t length = 0; length < 64; ++length) {
            // Refilled on every pass with a nonzero unit, so only the terminator just placed can
            // end the scan.
            for (char16_t& unit : buffer) unit = u'\u0100';
            buffer[start + length] = 0;
            EXPECT_EQ(wideLength(buffer + start), length) << "start " << start << ", length " << length;
        }
    }
    // A null pointer has length 0.
    EXPECT_EQ(wideLength(nullptr), 0u);
}

} // namespace
} // namespace cv
