/*
 * Converts message text between libpurple's HTML and plain text, and measures how long text
 * becomes once XML-escaped. htmlToText walks the input once. It drops tags, turning br tags into
 * newlines through isLineBreakTag, and decodes entities through decodeEntity, which appends to the
 * same output string and reports how many bytes it consumed. Anything either helper rejects is
 * copied through one byte at a time. textToHtml escapes only characters that htmlToText decodes
 * and turns newlines into "<br>", so converting text to HTML and back returns it unchanged.
 * xmlEscapedSize counts the escaped length without building a string.
 */
#include "markup.h"

#include "cvhost/text.h"

#include <cctype>
#include <cstdint>

namespace cvpurple {
namespace {

// A character reference names a code point; anything that is not one becomes
// the replacement character.
void appendUtf8(std::string& out, uint32_t c) {
    // Zero, values past U+10FFFF and UTF-16 surrogate halves are not characters, so "&#0;" or
    // "&#x110000;" yields U+FFFD.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    cvhost::appendUtf8(out, char32_t(c));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Each byte goes through unsigned char first because std::tolower on a negative char, as
        // UTF-8 bytes are when char is signed, is undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Decodes the entity at the start of `in` ("&...;"). Returns the characters
// consumed, 0 when it is not an entity this code knows.
size_t decodeEntity(std::string_view in, std::string& out) {
    const size_t end = in.find(';');
    // Only a ';' at most 12 bytes after the '&' counts, which bounds the name; with none in reach,
    // as in "&amp b", the caller keeps the '&' as text.
    if (end == std::string_view::npos || end > 12) {
        return 0;
    }
    const std::string_view name = in.substr(1, end - 1);
    struct Named {
        std::string_view name;
        char value;
    };
    static constexpr Named named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''},
                                      {"nbsp", ' '}};
    // Names match in any case, so "&AMP;" and "&Lt;" decode as well; nbsp becomes an ordinary
    // space.
    for (const Named& entity : named) {
        if (equalsIgnoringCase(name, entity.name)) {
            out += entity.value;
            return end + 1;
        }
    }
    if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        // At most 7 digits keeps the value within uint32_t (9999999 or 0xFFFFFFF); longer numbers
        // stay literal, shorter out-of-range ones become U+FFFD.
        if (digits.empty() || digits.size() > 7) {
            return 0;
        }
        uint32_t value = 0;
        for (const char c : digits) {
            const auto u = static_cast<unsigned char>(c);
            if (hex ? !std::isxdigit(u) : !std::isdigit(u)) {
                return 0;
            }
            // Example: "&#x107;" gives 1*256 + 0*16 + 7 = 263, U+0107; hex letters are lowered
            // before subtracting 'a'.
            value = value * (hex ? 16 : 10) + static_cast<uint32_t>(std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10);
        }
        appendUtf8(out, value);
        return end + 1;
    }
    return 0;
}

// True for a "br" tag: "<br>", "<BR>", "<br/>", "<br />", "<br class=...>".
bool isLineBreakTag(std::string_view tag) {
    // tag spans from '<' to '>', so name is what lies between; its leading letters must be exactly
    // "br", so "</br>" (leading '/') and "<brx>" are not breaks.
    std::string_view name = tag.substr(1, tag.size() - 2);
    size_t length = 0;
    while (length < name.size() && std::isalpha(static_cast<unsigned char>(name[length]))) {
        ++length;
    }
    return equalsIgnoringCase(name.substr(0, length), "br");
}

}  // namespace

std::string htmlToText(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const size_t close = html.find('>', i);
            // A '<' opens a tag only if some later '>' exists and the next byte is a letter, '/'
            // or '!'; "3 < 4" stays text. Everything up to the first following '>' is dropped,
            // attributes included, so a link keeps only its visible text.
            const bool tag = close != std::string_view::npos && i + 1 < html.size() &&
                             (std::isalpha(static_cast<unsigned char>(html[i + 1])) || html[i + 1] == '/' ||
                              html[i + 1] == '!');
            if (tag) {
                if (isLineBreakTag(html.substr(i, close - i + 1))) {
                    out += '\n';
                }
                i = close + 1;
                continue;
            }
        } else if (c == '&') {
            const size_t used = decodeEntity(html.substr(i), out);
            if (used > 0) {
                i += used;
                continue;
            }
        }
        // A '<' or '&' that is not markup reaches here and is copied like any other byte.
        out += c;
        ++i;
    }
    return out;
}

std::string textToHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // A single quote is left as it is: htmlToText decodes "&apos;" but passes a bare quote
    // through, so the round trip still holds.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "<br>"; break;
        default: out += c;
        }
    }
    return out;
}

size_t xmlEscapedSize(std::string_view text) {
    size_t size = 0;
    for (const char c : text) {
        switch (c) {
        // Lengths of "&amp;", "&lt;" or "&gt;", and "&quot;" or "&apos;".
        case '&': size += 5; break;
        case '<':
        case '>': size += 4; break;
        case '"':
        case '\'': size += 6; break;
        default: size += 1;
        }
    }
    return size;
}

}  // namespace cvpurple
