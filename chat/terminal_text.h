// Text from elsewhere (a peer, a plug-in, a server) made safe for one
// terminal line.
#ifndef CHAT_TERMINAL_TEXT_H
#define CHAT_TERMINAL_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace chat {

// Line breaks and other control characters, C1 controls included, written as
// escapes (a line break as \n, ESC as \x1B), so that nothing shown can move the
// cursor or fake a line of output.
std::string forTerminal(std::string_view utf8);

// Characters (code points) of a UTF-8 text.
size_t countCharacters(std::string_view utf8);

// The first `characters` characters of a UTF-8 text.
std::string_view headOf(std::string_view utf8, size_t characters);

// A text that crossed the wire as a transcript shows it: a long one cut,
// followed by what it is ("key offer", "encrypted envelope", "plain text")
// and its length.
std::string describeWire(std::string_view text);

}  // namespace chat

#endif
