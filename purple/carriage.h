// What a protocol can carry whole. An XMPP server drops a stanza over its
// size limit together with the sender's connection (prosody: 256 KiB); IRC
// splits a long line into several messages. A key offer or envelope cut into
// pieces cannot be read, so such a text is refused before it is sent.
#ifndef CVPURPLE_CARRIAGE_H
#define CVPURPLE_CARRIAGE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace cvpurple {

// Room left in an XMPP stanza for everything but the body: the message
// element, its id and addressee, the chat-state child.
inline constexpr size_t kXmppStanzaOverhead = 1024;
// Longest key offer or envelope sent over IRC: libpurple splits longer lines
// into several messages (about 445 characters each, fewer with long names).
inline constexpr size_t kIrcWholeLine = 400;

// Why a text cannot be carried whole by a protocol, as a line for the user;
// empty when it can. protocolId is libpurple's ("prpl-jabber", "prpl-irc");
// other protocols are not limited here.
std::string carriageRefusal(std::string_view protocolId, std::string_view text, size_t xmppStanzaLimit);

}  // namespace cvpurple

#endif
