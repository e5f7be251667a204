// Message text between libpurple's HTML and the plain text chatVault works on.
//
// libpurple hands a UI's outgoing message to plug-ins as HTML (already
// linkified: "<A HREF=...>"), and incoming bodies escaped ("&lt; &gt; &amp;
// &quot;", "&apos;" on IRC, line breaks as "<BR>"). Its protocols treat text
// they are asked to send as HTML too. These functions turn one form into the
// other; they know nothing of libpurple itself.
#ifndef CVPURPLE_MARKUP_H
#define CVPURPLE_MARKUP_H

#include <cstddef>
#include <string>
#include <string_view>

namespace cvpurple {

// The plain text of libpurple HTML: tags dropped (a link keeps its visible
// text), "<br>" in any case and form as a line break, the named entities
// lt gt amp quot apos nbsp and numeric ones decoded. Anything that is not a
// complete tag or a known entity stays as it is, so text without markup
// passes unchanged.
std::string htmlToText(std::string_view html);

// Plain text as libpurple HTML: & < > " escaped, line breaks as "<br>".
// htmlToText(textToHtml(t)) == t for every text t.
std::string textToHtml(std::string_view text);

// Bytes the text takes inside an XML element once escaped the way
// libpurple's XMPP protocol escapes a message body (& < > " ' as entities).
size_t xmlEscapedSize(std::string_view text);

}  // namespace cvpurple

#endif
