// The chat program's framing: what goes out comes back the same, however the
// socket splits it, and every kind of broken frame is refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_fixture.h"
#include "wire_frame.h"

namespace chat {
namespace {

// A frame with the right header around any payload.
std::string framed(const std::string& payload) { return std::string("CVC\x01", 4) + bigEndian32(payload.size()) + payload; }

// Four frames are encoded into one stream and fed in pieces of 1, 7 and 4096 bytes and as a whole.
// The frames cover non-ASCII text, a negative time, an empty text with a subject, and an empty
// subject with a 70000-byte text.
TEST(FrameTest, FramesSurviveAnySplitOfTheStream) {
    const std::vector<Frame> frames = {
        HelloFrame{"alice"},
        ChatFrame{1700000000, std::nullopt, "Zażółć gęślą jaźń"},
        ChatFrame{-5, std::string("temat"), ""},
        ChatFrame{0, std::string(""), std::string(70000, 'x')},
    };
    std::string stream;
    for (const Frame& frame : frames) {
        stream += encodeFrame(frame);
    }
    // With 1-byte pieces, every header and length field is split. Pieces of 7 land at shifting
    // offsets. Pieces of 4096 cut through the long text. The whole stream checks a single feed.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
        FrameReader reader;
        std::vector<Frame> got;
        // substr clamps the last piece to whatever is left of the stream.
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(std::string_view(stream).substr(at, piece));
            // Drains every complete frame after each feed. next yields nothing while a frame is
            // still incomplete.
            while (auto frame = reader.next()) {
                got.push_back(*frame);
            }
        }
        EXPECT_FALSE(reader.failed()) << reader.error();
        // No partial frame may remain once the whole stream has been consumed.
        EXPECT_FALSE(reader.midFrame());
        EXPECT_EQ(got, frames) << "pieces of " << piece;
    }
}

TEST(FrameTest, BrokenFramesAreRefusedWithTheirReason) {
    // Eight zero bytes fill the message's time field in the hand-built frames below.
    const std::string time(8, '\0');
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"text protocol", "GET / HTTP/1.1\r\n", "does not start with the chat protocol's marker"},
        {"garbage in the first byte", "X", "does not start with the chat protocol's marker"},
        {"other version", std::string("CVC\x02", 4) + bigEndian32(1) + "H", "protocol version 2"},
        {"over the limit, header only", std::string("CVC\x01", 4) + bigEndian32(kMaxPayload + 1),
         "oversized frame: 33554433 bytes announced, at most 33554432 allowed"},
        {"largest length", std::string("CVC\x01", 4) + bigEndian32(0xFFFFFFFF), "oversized frame"},
        {"empty payload", framed(""), "empty payload"},
        {"unknown kind", framed("Z"), "unknown kind 0x5A"},
        {"hello without name", framed("H"), "hello without a name"},
        {"hello with empty name", framed("H" + bigEndian32(0)), "a name must have 1 to 64 bytes"},
        {"hello with long name", framed("H" + bigEndian32(65) + std::string(65, 'a')), "a name must have 1 to 64 bytes"},
        {"hello with control character", framed("H" + bigEndian32(3) + "a\nb"), "control character"},
        {"name longer than payload", framed("H" + bigEndian32(10) + "bob"), "hello without a name"},
        {"message cut in its time", framed("M" + std::string(5, '\0')), "cut short"},
        {"message cut in its text", framed("M" + time + bigEndian32(0xFFFFFFFF) + bigEndian32(9) + "abc"), "cut short"},
        {"message without text", framed("M" + time + bigEndian32(0xFFFFFFFF) + bigEndian32(0xFFFFFFFF)), "without a text"},
        {"bytes after the text", framed("M" + time + bigEndian32(0xFFFFFFFF) + bigEndian32(2) + "hi!"), "left over"},
        {"text not UTF-8", framed("M" + time + bigEndian32(0xFFFFFFFF) + bigEndian32(2) + "\xC5\x41"), "not valid UTF-8"},
        {"subject not UTF-8", framed("M" + time + bigEndian32(1) + "\xFF" + bigEndian32(2) + "hi"), "not valid UTF-8"},
        {"NUL in the text", framed("M" + time + bigEndian32(0xFFFFFFFF) + bigEndian32(3) + std::string("a\0b", 3)), "NUL"},
    };
    // Each case gets a fresh reader and is fed in one piece. There must be no frame, the reader
    // must be failed, and the error must contain the expected phrase.
    for (const auto& c : cases) {
        FrameReader reader;
        reader.feed(c.bytes);
        EXPECT_FALSE(reader.next().has_value()) << c.name;
        EXPECT_TRUE(reader.failed()) << c.name;
        EXPECT_NE(reader.error().find(c.error), std::string::npos) << c.name << ": " << reader.error();
        // A failed stream stays failed, even when good frames follow.
        reader.feed(encodeFrame(HelloFrame{"bob"}));
        EXPECT_FALSE(reader.next().has_value()) << c.name;
    }
}

TEST(FrameTest, AFrameOverTheLimitIsNotEncoded) {
    // A text of exactly kMaxPayload bytes, plus the kind byte and field bytes, makes a payload
    // over the limit. encodeFrame throws instead of producing a frame that a reader would refuse.
    EXPECT_THROW(encodeFrame(ChatFrame{0, std::nullopt, std::string(kMaxPayload, 'x')}), std::length_error);
}

}  // namespace
}  // namespace chat
