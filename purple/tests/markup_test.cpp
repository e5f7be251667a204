// Message text between libpurple's HTML and plain text, and what the bridge
// refuses to send because the protocol cannot carry it whole.
#include <gtest/gtest.h>

#include <string>

#include "carriage.h"
#include "markup.h"

namespace {

using cvpurple::htmlToText;
using cvpurple::textToHtml;

TEST(Markup, HtmlFromLibpurpleBecomesTheTypedText) {
    struct Case {
        const char* html;
        const char* text;
    };
    // Each row pairs libpurple-style HTML with the text it must become; later rows check that lone
    // '<', unknown or broken entities and non-characters follow the rules in markup.h.
    const Case cases[] = {
        {"plain", "plain"},
        {"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;", "a <b> & \"c\" 'd'"},
        {"one<BR>two<br>three<br/>four<br />five", "one\ntwo\nthree\nfour\nfive"},
        {"see <A HREF=\"http://example.com/?a=1&amp;b=2\">http://example.com/?a=1&amp;b=2</A> now",
         "see http://example.com/?a=1&b=2 now"},
        {"<a href=\"mailto:bob@x.pl\">bob@x.pl</a>", "bob@x.pl"},
        {"<b>bold</b> <font color=\"red\">red</font>", "bold red"},
        {"&#261;&#x107;&#X142; &#128512;", "ąćł 😀"},
        {"B64-ab+/cd==", "B64-ab+/cd=="},
        {"3 < 4 and 5 > 4", "3 < 4 and 5 > 4"},       // a lone '<' is no tag
        {"&unknown; &amp &#; &#xZZ;", "&unknown; &amp &#; &#xZZ;"},
        {"Zażółć&nbsp;gęślą", "Zażółć gęślą"},
        {"&#0; &#x110000;", "\xEF\xBF\xBD \xEF\xBF\xBD"},  // not characters: U+FFFD
    };
    // The HTML input is attached to a failure, so a mismatch names its row.
    for (const Case& c : cases) {
        EXPECT_EQ(htmlToText(c.html), c.text) << c.html;
    }
}

TEST(Markup, PlainTextSurvivesTheRoundTrip) {
    // Each text holds something textToHtml must escape: tags, '&', quotes, newlines, a literal
    // entity or multi-byte UTF-8; "&lt; literally" has to come back as "&lt;", not "<".
    const std::string texts[] = {"", "<b>Tom & \"Jerry\"</b> it's", "a\nb\n\nc", "&lt; literally", "ąęćłńóśźż 😀",
                                 "http://example.com/?a=1&b=<2>"};
    for (const std::string& text : texts) {
        EXPECT_EQ(htmlToText(textToHtml(text)), text) << text;
        // Line breaks must leave as "<br>", never as a raw newline.
        EXPECT_EQ(textToHtml(text).find('\n'), std::string::npos);
    }
    // One plain byte plus 5 for '&', 4 each for '<' and '>', 6 each for '"' and the single quote:
    // 26.
    EXPECT_EQ(cvpurple::xmlEscapedSize("a&<>\"'"), 1u + 5 + 4 + 4 + 6 + 6);
}

TEST(Carriage, TooLargeForTheProtocolIsRefused) {
    const size_t limit = 256 * 1024;
    // room is what the text may take once the stanza's fixed overhead is subtracted from the
    // limit.
    const size_t room = limit - cvpurple::kXmppStanzaOverhead;
    struct Case {
        const char* protocol;
        std::string text;
        bool refused;
    };
    // Rows bracket each boundary. Exactly room bytes pass and one more is refused; room/5+1
    // ampersands escape to 5 bytes each, over room. On IRC a "B64-" text of kIrcWholeLine
    // characters passes but one more does not, nor a "B64-" text with a newline, while plain IRC
    // text and other protocols are not limited.
    const Case cases[] = {
        {"prpl-jabber", std::string(room, 'A'), false},
        {"prpl-jabber", std::string(room + 1, 'A'), true},
        {"prpl-jabber", std::string(room / 5 + 1, '&'), true},  // escaping counts
        {"prpl-irc", "DH1-" + std::string(256, 'F'), false},
        {"prpl-irc", "B64-" + std::string(cvpurple::kIrcWholeLine - 4, 'A'), false},
        {"prpl-irc", "B64-" + std::string(cvpurple::kIrcWholeLine - 3, 'A'), true},
        {"prpl-irc", "B64-AAAA\nBBBB", true},
        {"prpl-irc", std::string(5000, 'x'), false},  // plain text: IRC's own splitting is fine
        {"prpl-other", std::string(1 << 20, 'x'), false},
    };
    for (const Case& c : cases) {
        // Any non-empty refusal reason counts as a refusal.
        EXPECT_EQ(!cvpurple::carriageRefusal(c.protocol, c.text, limit).empty(), c.refused)
            << c.protocol << " " << c.text.size();
    }
}

}  // namespace
