#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace chat {

// Shows text from elsewhere on one terminal line: line breaks and other
// control characters, C1 controls included, are written as escapes so that
// nothing the peer sends can move the cursor or fake a line of output.
std::string forTerminal(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<uint8_t>(utf8[i]);
        char escape[8] = "";
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<uint8_t>(utf8[i + 1]) >= 0x80 &&
                   static_cast<uint8_t>(utf8[i + 1]) <= 0x9F) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<uint8_t>(utf8[++i]));
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

size_t countCharacters(std::string_view utf8) {
    size_t count = 0;
    for (const char c : utf8) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

// The first `characters` characters of a UTF-8 text.
std::string_view headOf(std::string_view utf8, size_t characters) {
    size_t i = 0;
    for (size_t seen = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && seen++ == characters) {
            break;
        }
    }
    return utf8.substr(0, i);
}

// A wire text as the transcript shows it: long ones cut, with what they are.
std::string describeWire(std::string_view text) {
    std::string kind = "plain text";
    if (text.starts_with("DH1-")) {
        kind = "key offer";
    } else if (text.starts_with("B64-")) {
        kind = "encrypted envelope";
    }
    const size_t length = countCharacters(text);
    std::string shown(length > 36 ? std::string(headOf(text, 28)) + "…" : std::string(text));
    return shown + "   (" + kind + ", " + std::to_string(length) + " characters)";
}

}  // namespace chat
