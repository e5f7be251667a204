/*
 * Encodes chat frames to bytes and parses them back out of a byte stream. encodeFrame builds the
 * payload first so its length can go into the header, then prefixes magic, version and length.
 * FrameReader buffers fed bytes, checks the header as soon as its bytes arrive, and once a whole
 * payload is present removes it from the queue and reads its fields with PayloadCursor. Any
 * problem records a permanent error and drops the buffer, so later feed and next calls do nothing.
 * nameProblem and isValidUtf8 back the reader's checks.
 */
#include "wire_frame.h"

#include <cstdio>
#include <stdexcept>

#include "cvhost/text.h"

namespace chat {
namespace {

constexpr char kMagic[3] = {'C', 'V', 'C'};
constexpr uint8_t kVersion = 1;
constexpr char kHello = 'H';
constexpr char kMessage = 'M';
// No real field can have this length, since fields are capped at kMaxPayload.
constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04.
void putU32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

void putField(std::string& out, std::string_view bytes) {
    // Checked before anything is written, which also keeps every real length below kAbsent.
    if (bytes.size() > kMaxPayload) {
        throw std::length_error("chat frame field too long");
    }
    putU32(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
}

// Reads exactly four bytes; callers ensure at least four are present.
uint32_t readU32(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    }
    return value;
}

// Reads the fields of one payload front to back; every read checks that the
// bytes are there.
class PayloadCursor {
public:
    explicit PayloadCursor(std::string_view payload) : rest_(payload) {}

    bool atEnd() const { return rest_.empty(); }

    std::optional<uint64_t> u64() {
        if (rest_.size() < 8) {
            return std::nullopt;
        }
        // High word first, matching the two putU32 calls in encodeFrame.
        const uint64_t value = (uint64_t{readU32(rest_)} << 32) | readU32(rest_.substr(4));
        rest_.remove_prefix(8);
        return value;
    }

    // A field; the outer optional is empty when the bytes run out, the inner
    // one when the field carries the absent marker.
    std::optional<std::optional<std::string>> field() {
        // On a short read the cursor may already be advanced; callers stop at the first nullopt.
        if (rest_.size() < 4) {
            return std::nullopt;
        }
        const uint32_t length = readU32(rest_);
        rest_.remove_prefix(4);
        // The absent marker has no bytes after it.
        if (length == kAbsent) {
            return std::optional<std::string>();
        }
        if (rest_.size() < length) {
            return std::nullopt;
        }
        std::string bytes(rest_.substr(0, length));
        rest_.remove_prefix(length);
        return std::optional<std::string>(std::move(bytes));
    }

private:
    std::string_view rest_;
};

}  // namespace

std::string encodeFrame(const Frame& frame) {
    std::string payload;
    if (const auto* hello = std::get_if<HelloFrame>(&frame)) {
        payload += kHello;
        putField(payload, hello->name);
    } else {
        const auto& message = std::get<ChatFrame>(frame);
        payload += kMessage;
        // A negative time survives the round trip: -1 goes out as all FF bytes and next() casts it
        // back to -1.
        const auto time = static_cast<uint64_t>(message.time);
        putU32(payload, static_cast<uint32_t>(time >> 32));
        putU32(payload, static_cast<uint32_t>(time));
        if (message.subject) {
            putField(payload, *message.subject);
        } else {
            putU32(payload, kAbsent);
        }
        putField(payload, message.text);
    }
    // Fields may each fit yet add up past the limit together with the kind byte and the time.
    if (payload.size() > kMaxPayload) {
        throw std::length_error("chat frame larger than the peer accepts");
    }
    // The length form is needed because kMagic has no terminating NUL.
    std::string out(kMagic, sizeof kMagic);
    out += static_cast<char>(kVersion);
    putU32(out, static_cast<uint32_t>(payload.size()));
    out += payload;
    return out;
}

bool isValidUtf8(std::string_view text) {
    // Decoding replaces every malformed sequence with U+FFFD, which changes
    // the bytes on the way back; well-formed text comes back as it was.
    return cvhost::toUtf8(cvhost::toUtf16(text)) == text;
}

std::string nameProblem(std::string_view name) {
    // Counts bytes, not characters: 64 bytes may hold as few as 16 four-byte characters.
    if (name.empty() || name.size() > kMaxNameBytes) {
        return "a name must have 1 to " + std::to_string(kMaxNameBytes) + " bytes";
    }
    if (!isValidUtf8(name)) {
        return "the name is not valid UTF-8";
    }
    for (const char c : name) {
        // Bytes of multi-byte UTF-8 sequences are all 0x80 or above and pass this test.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return "the name contains a control character";
        }
    }
    return {};
}

void FrameReader::feed(std::string_view bytes) {
    if (!failed()) {
        buffer_.append(bytes);
    }
}

void FrameReader::fail(std::string why) {
    error_ = std::move(why);
    // Clearing makes midFrame() false and frees what was buffered.
    buffer_.clear();
}

std::optional<Frame> FrameReader::next() {
    if (failed()) {
        return std::nullopt;
    }
    const std::string_view buffer = buffer_.view();
    // Garbage is refused as soon as its first bytes show it, without waiting
    // for a whole header.
    for (size_t i = 0; i < sizeof kMagic && i < buffer.size(); ++i) {
        if (buffer[i] != kMagic[i]) {
            fail("malformed frame: it does not start with the chat protocol's marker (is the peer a chatvault-chat?)");
            return std::nullopt;
        }
    }
    // The version is checked once its byte is present, before the length.
    if (buffer.size() > 3 && static_cast<uint8_t>(buffer[3]) != kVersion) {
        fail("malformed frame: protocol version " + std::to_string(static_cast<uint8_t>(buffer[3])) +
             ", this program speaks version " + std::to_string(kVersion));
        return std::nullopt;
    }
    if (buffer.size() < kFrameHeaderSize) {
        return std::nullopt;
    }
    const uint32_t length = readU32(buffer.substr(4));
    if (length > kMaxPayload) {
        fail("oversized frame: " + std::to_string(length) + " bytes announced, at most " +
             std::to_string(kMaxPayload) + " allowed");
        return std::nullopt;
    }
    // Safe subtraction: the buffer holds at least the header here.
    if (buffer.size() - kFrameHeaderSize < length) {
        return std::nullopt;
    }
    const std::string payload(buffer.substr(kFrameHeaderSize, length));
    // The frame leaves the queue before its payload is parsed, so a frame that fails below is
    // consumed too, though fail then drops the rest.
    buffer_.take(kFrameHeaderSize + length);

    // A zero length passes the header checks and lands here.
    if (payload.empty()) {
        fail("malformed frame: empty payload");
        return std::nullopt;
    }
    PayloadCursor cursor(std::string_view(payload).substr(1));
    std::optional<Frame> frame;
    if (payload[0] == kHello) {
        const auto name = cursor.field();
        if (!name || !*name) {
            fail("malformed frame: hello without a name");
        } else if (const std::string problem = nameProblem(**name); !problem.empty()) {
            fail("malformed frame: " + problem);
        } else {
            frame = HelloFrame{**name};
        }
    } else if (payload[0] == kMessage) {
        const auto time = cursor.u64();
        // Each read runs only if the one before succeeded, so !text covers a payload cut short at
        // any field.
        const auto subject = time ? cursor.field() : std::nullopt;
        const auto text = subject ? cursor.field() : std::nullopt;
        if (!text) {
            fail("malformed frame: the message's fields are cut short");
        } else if (!*text) {
            fail("malformed frame: message without a text");
        } else if (!isValidUtf8(**text) || (*subject && !isValidUtf8(**subject))) {
            fail("malformed frame: the message is not valid UTF-8");
        } else if ((**text).find('\0') != std::string::npos ||
                   (*subject && (**subject).find('\0') != std::string::npos)) {
            // The host's records end their texts at the first NUL.
            fail("malformed frame: the message contains a NUL character");
        } else {
            frame = ChatFrame{static_cast<int64_t>(*time), *subject, **text};
        }
    } else {
        char kind[8];
        // "0x" plus two hex digits and NUL fit in eight bytes.
        std::snprintf(kind, sizeof kind, "0x%02X", static_cast<uint8_t>(payload[0]));
        fail(std::string("malformed frame: unknown kind ") + kind);
    }
    // Applies only to a frame that was built; a failed one is already nullopt.
    if (frame && !cursor.atEnd()) {
        fail("malformed frame: bytes left over after the fields");
        frame.reset();
    }
    return frame;
}

}  // namespace chat
