// The chat program's own protocol between two running copies over TCP.
//
// Every frame is
//   4 bytes  magic and version: 'C' 'V' 'C' 0x01
//   4 bytes  payload length, big-endian, at most kMaxPayload
//   payload  one kind byte, then the kind's fields:
//     'H' hello:   name (a field; 1 to kMaxNameBytes bytes)
//     'M' message: time (8 bytes, big-endian, seconds since 1970, signed),
//                  subject (a field, or the absent marker), text (a field)
// A field is a 4-byte big-endian byte count followed by that many bytes of
// UTF-8 without NUL characters; the count 0xFFFFFFFF marks an absent subject and has no bytes. The
// payload must be used up exactly. Each side sends one hello first, then only
// messages.
#ifndef CHAT_WIRE_FRAME_H
#define CHAT_WIRE_FRAME_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "byte_queue.h"

namespace chat {

constexpr size_t kFrameHeaderSize = 8;
constexpr uint32_t kMaxPayload = 32u << 20;  // 32 MiB
constexpr size_t kMaxNameBytes = 64;

struct HelloFrame {
    std::string name;
    bool operator==(const HelloFrame&) const = default;
};

// A chat message as it travels: UTF-8 texts.
struct ChatFrame {
    int64_t time = 0;
    std::optional<std::string> subject;
    std::string text;
    bool operator==(const ChatFrame&) const = default;
};

using Frame = std::variant<HelloFrame, ChatFrame>;

// The bytes of one frame. Throws std::length_error when the payload would
// exceed kMaxPayload, so that nothing is sent that the peer must refuse.
std::string encodeFrame(const Frame& frame);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Why a user name cannot be used, or an empty string when it can: a name has
// 1 to kMaxNameBytes bytes of UTF-8 without control characters.
std::string nameProblem(std::string_view name);

// Frames out of a byte stream, fed in whatever pieces the socket gives.
//
// After a malformed or oversized frame the reader stays failed: error() says
// why, and the connection is to be closed, since nothing after it can be
// trusted to start on a frame boundary. The reader keeps only what it was fed
// and has not yet turned into frames, so an announced length alone costs no
// memory; a length above kMaxPayload fails the stream at once.
class FrameReader {
public:
    void feed(std::string_view bytes);
    // The next complete frame, or std::nullopt when more bytes are needed or
    // the stream has failed.
    std::optional<Frame> next();

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // True when bytes of an unfinished frame are waiting.
    bool midFrame() const { return !buffer_.empty(); }

private:
    void fail(std::string why);

    ByteQueue buffer_;
    std::string error_;
};

}  // namespace chat

#endif
