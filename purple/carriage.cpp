/*
 * Decides, for each protocol, whether a text would reach the peer whole, and returns a Polish
 * refusal line for the user or an empty string when the text may go.
 */
#include "carriage.h"

#include "markup.h"

namespace cvpurple {

std::string carriageRefusal(std::string_view protocolId, std::string_view text, size_t xmppStanzaLimit) {
    if (protocolId == "prpl-jabber") {
        const size_t size = xmlEscapedSize(text);
        // The room is what the stanza limit leaves after the overhead, and it never goes below
        // zero. The default 262144 leaves 261120 bytes. A limit of 1024 or less leaves 0.
        const size_t room = xmppStanzaLimit > kXmppStanzaOverhead ? xmppStanzaLimit - kXmppStanzaOverhead : 0;
        if (size > room) {
            return "Wiadomość nie została wysłana: na serwer poszłoby " + std::to_string(size) +
                   " B, a serwer XMPP przyjmuje najwyżej " + std::to_string(room) +
                   " B (większą odrzuca i rozłącza nadawcę). Podziel ją na krótsze.";
        }
    } else if (protocolId == "prpl-irc") {
        // On IRC only texts starting with these prefixes are checked, and other text goes out
        // unchecked. A newline also refuses the text.
        const bool wireFormat = text.starts_with("DH1-") || text.starts_with("B64-");
        if (wireFormat && (text.size() > kIrcWholeLine || text.find('\n') != std::string_view::npos)) {
            return "Wiadomość nie została wysłana: zaszyfrowana ma " + std::to_string(text.size()) +
                   " znaków, a IRC przenosi w jednym kawałku najwyżej " + std::to_string(kIrcWholeLine) +
                   "; dłuższą pociąłby na części, których nie da się odszyfrować. Podziel ją na krótsze.";
        }
    }
    return {};
}

}  // namespace cvpurple
