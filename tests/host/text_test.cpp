/*
 * Checks the text helpers and the record layout: UTF-8 and UTF-16 conversion in both directions,
 * replacement of malformed input with U+FFFD, the split between absent and empty text, signed
 * formatting of netIds in paths and keys, and that a Message turns into a zeroed MessageRecord and
 * back.
 */
#include <gtest/gtest.h>

#include "cvhost/records.h"
#include "cvhost/text.h"

namespace cvhost {
namespace {

TEST(Text, RoundTripsUtf8ThroughUtf16) {
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    // Covers accented Latin letters, a three-byte euro sign and a four-byte character that needs a
    // surrogate pair, each checked in both directions.
    const Case cases[] = {
        {"", u""},
        {"alice", u"alice"},
        {"Zażółć gęślą jaźń ĄĆĘŁŃÓŚŹŻ", u"Zażółć gęślą jaźń ĄĆĘŁŃÓŚŹŻ"},
        {"Ta wiadomość została otrzymana jako niezaszyfrowana", u"Ta wiadomość została otrzymana jako niezaszyfrowana"},
        {"\xF0\x9F\x94\x92 key", u"\U0001F512 key"},  // outside the BMP: a surrogate pair
        {"\xE2\x82\xAC", u"\u20AC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(toUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Each bad sequence becomes a single U+FFFD; a truncated lead byte loses only itself, so an
    // ASCII byte that follows is kept.
    const Case cases[] = {
        {"a\xFF" "b", u"a\uFFFDb"},             // byte that never starts a character
        {"\xC3", u"\uFFFD"},                     // cut at the end
        {"\xC3" "a", u"\uFFFDa"},                // cut before an ASCII byte, which survives
        {"\xC0\xAF", u"\uFFFD"},                 // overlong "/"
        {"\xED\xA0\x80", u"\uFFFD"},             // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},         // above U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUtf16(c.utf8), c.utf16);
    }
    // A lone high or low surrogate in UTF-16 is written as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(Text, AbsentTextIsNotEmptyText) {
    EXPECT_EQ(copyText(nullptr), std::nullopt);
    EXPECT_EQ(copyText(u""), std::u16string());
    EXPECT_EQ(textPointer(std::nullopt), nullptr);
    // An empty text still yields a pointer to a terminator, unlike an absent one.
    const OptionalText empty = u"";
    ASSERT_NE(textPointer(empty), nullptr);
    EXPECT_EQ(*textPointer(empty), u'\0');
}

TEST(Text, NetIdIsSignedDecimalInPathsAndKeys) {
    EXPECT_EQ(formatNetId(0), u"0");
    EXPECT_EQ(formatNetId(42), u"42");
    // netIds are printed as signed 32-bit values, so 0xFFFFFFFF is -1 and 0x80000000 is
    // -2147483648; contact keys use class/netId/contactId.
    EXPECT_EQ(formatNetId(0xFFFFFFFFu), u"-1");
    EXPECT_EQ(formatNetId(0x80000000u), u"-2147483648");
    EXPECT_EQ(joinNetPath(u"TestNet", 7, u"PFMessageSend"), u"TestNet/7/PFMessageSend");
    EXPECT_EQ(Contact::make("bob", "TestNet", 0xFFFFFFFEu).key(), u"TestNet/-2/bob");
}

TEST(Records, MessageRecordIsZeroOutsideItsFields) {
    Message message{Contact::make("bob", "TestNet", 3), std::nullopt, u"hi", 0x6, 1234};
    const MessageRecord record = message.record();
    const Bytes bytes = bytesOf(record);
    EXPECT_EQ(record.structSize, 128u);
    EXPECT_EQ(record.contact.structSize, 56u);
    EXPECT_EQ(record.subject, nullptr);
    // The text pointer points into message's own string, so the record is only usable while
    // message is alive.
    EXPECT_EQ(record.text, message.text->c_str());
    // Sampled offsets that lie outside the fields must be zero.
    for (size_t i : {0x04, 0x0C, 0x10, 0x14, 0x2C, 0x3F, 0x54, 0x57, 0x60, 0x7F}) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
    EXPECT_EQ(Message::fromRecord(&record), message);
    // A null record converts to a default Message.
    EXPECT_EQ(Message::fromRecord(nullptr), Message{});
}

}  // namespace
}  // namespace cvhost
