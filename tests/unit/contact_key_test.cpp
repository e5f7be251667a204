/*
 * Tests that a contact key is the net class, the net id in decimal and the contact id joined by
 * slashes, with no case folding or escaping, and that a contact is refused when its key or the
 * names built from it would not fit. It also tests that formatNetPath gives the same text and the
 * same fit result as formatWide with "%s/%d/%s". keyOf builds a key with makeContactKey and copies
 * its view, so whole keys can be compared as strings.
 */
#include <string>

#include <gtest/gtest.h>

#include "session/session_registry.h"
#include "util/net_path.h"
#include "util/wide_string.h"

namespace cv {
namespace {

// A failed makeContactKey is reported by the EXPECT, but the key's view is still returned.
std::u16string keyOf(const char16_t* netClass, uint32_t netId, const char16_t* contactId) {
    ContactKey key;
    EXPECT_TRUE(makeContactKey(key, netClass, netId, contactId));
    return std::u16string(key.view());
}

TEST(ContactKeyTest, FormsNetClassNetIdContactIdVerbatim) {
    EXPECT_EQ(keyOf(u"abc", 7, u"bob"), u"abc/7/bob");
    // The net id is printed as a signed 32-bit number, so 4294967295 comes out as -1.
    EXPECT_EQ(keyOf(u"abc", 4294967295u, u"bob"), u"abc/-1/bob");
    // A slash inside the contact id is kept as it is, so the id cannot be recovered by splitting
    // on slashes.
    EXPECT_EQ(keyOf(u"abc", 7, u"a/b"), u"abc/7/a/b");
    EXPECT_NE(keyOf(u"abc", 7, u"Bob"), keyOf(u"abc", 7, u"bob"));
    EXPECT_NE(keyOf(u"abc", 7, u"bob"), keyOf(u"abc", 8, u"bob"));
}

TEST(ContactKeyTest, ContactsWhoseNamesDoNotFitAreRefused) {
    // Value-initialised, so netClass and contactId start null and the first check tests missing
    // names.
    ContactRecord contact{};
    contact.structSize = sizeof contact;
    contact.netId = 7;
    ContactKey key;
    EXPECT_FALSE(usableContactKey(key, contact)) << "missing fields";

    // The key must fit behind "chatVault/" in a timer id, and the network's
    // "PFMessageSend" service name must fit too.
    const struct {
        size_t netClassLength, contactIdLength;
        bool usable;
    } cases[] = {
        {3, 495, true},    // key 501 units, timer id 511
        {3, 496, false},   // timer id would be 512
        {496, 1, false},   // key and timer id fit, the service name (512) would not
        {495, 1, true},
        {490, 5, true},
    };
    for (const auto& c : cases) {
        // contact keeps raw pointers into these strings, which are rebuilt for each case.
        const std::u16string netClass(c.netClassLength, u'n'), contactId(c.contactIdLength, u'c');
        contact.netClass = netClass.c_str();
        contact.contactId = contactId.c_str();
        EXPECT_EQ(usableContactKey(key, contact), c.usable) << c.netClassLength << "/" << c.contactIdLength;
    }
}

// The direct path of formatNetPath writes exactly what the formatter writes,
// cut text and result included.
TEST(NetPathTest, SameTextAndResultAsTheFormatter) {
    const std::u16string longClass(500, u'n');
    const struct {
        const char16_t* netClass;
        uint32_t netId;
        const char16_t* last;
        size_t capacity;
    } cases[] = {
        {u"abc", 0, u"bob", 512},           {u"abc", 7, u"PFMessageSend", 512},
        {u"abc", 2147483647u, u"x", 512},   {u"abc", 0x80000000u, u"x", 512},
        {u"abc", 4294967295u, u"x", 512},   {u"abc", 12, u"bob", 11},
        {u"abc", 12, u"bob", 10},           {u"abc", 12, u"bob", 1},
        {longClass.c_str(), 123, u"tail", 512}, {nullptr, 1, u"bob", 512},
        {u"abc", 1, nullptr, 512},          {u"", 1, u"", 512},
    };
    for (const auto& c : cases) {
        // Both buffers are prefilled with '?' so a missing terminator shows up as trailing '?' in
        // the c_str comparison.
        std::u16string direct(c.capacity, u'?'), formatted(c.capacity, u'?');
        const bool directFits = formatNetPath(direct.data(), c.capacity, c.netClass, c.netId, c.last);
        const bool formatterFits =
            formatWide(formatted.data(), c.capacity, u"%s/%d/%s", c.netClass, int32_t(c.netId), c.last);
        // Capacity 11 just fits "abc/12/bob" and its terminator, 10 cuts one unit, and 1 leaves
        // room only for the terminator.
        EXPECT_EQ(directFits, formatterFits) << c.netId << " in " << c.capacity;
        EXPECT_EQ(std::u16string(direct.c_str()), std::u16string(formatted.c_str())) << c.netId << " in " << c.capacity;
    }
}

} // namespace
} // namespace cv
