/*
 * Tests that a ContactSession clears its key material: destroying it zeroes the whole DhKeyBlock
 * in the memory it occupied, and renewKeyPair drops an agreed secret and makes a new pair. It also
 * tests that PendingMessage keeps its own copies of a MessageRecord's strings, sets the record's
 * size fields and zeroes bytes it does not fill. TestEnv supplies a SessionEnv made of a HostLink,
 * a DhGroup and systemRandom, which the constructor uses to make the first key pair.
 */
#include <cstddef>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "session/contact_session.h"

namespace cv {
namespace {

// A session's surroundings without a host: AES calls fail, key pairs work.
struct TestEnv {
    HostLink host;
    DhGroup group;
    SessionEnv env{&host, &group, systemRandom};
};

bool allZero(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Key material must not outlive the session in the memory it occupied.
TEST(SessionTest, KeyBlockIsWipedWhenTheSessionIsDestroyed) {
    TestEnv test;
    // Placement new into a local buffer leaves the bytes readable after the destructor has run.
    alignas(ContactSession) unsigned char storage[sizeof(ContactSession)];
    auto* session = new (storage) ContactSession(test.env);
    ASSERT_EQ(session->dhKeys.publicValid, 1);
    std::memset(session->dhKeys.sharedSecret, 0x5A, kDhBytes);  // as if a key had been agreed
    // The block's offset inside the object, used to find it once the object is gone.
    const size_t offset = reinterpret_cast<unsigned char*>(&session->dhKeys) - storage;
    // The exponent must be nonzero here, or an all-zero result would not show that anything was
    // wiped.
    ASSERT_FALSE(allZero(storage + offset + offsetof(DhKeyBlock, privateExponent), kDhBytes));
    session->~ContactSession();
    EXPECT_TRUE(allZero(storage + offset, sizeof(DhKeyBlock)));
}

TEST(SessionTest, RenewingTheKeyPairWipesTheOldOne) {
    TestEnv test;
    ContactSession session(test.env);
    uint8_t oldExponent[kDhBytes];
    std::memcpy(oldExponent, session.dhKeys.privateExponent, kDhBytes);
    std::memset(session.dhKeys.sharedSecret, 0x5A, kDhBytes);
    // Marked established by hand so the test can see renewKeyPair reset the flag.
    session.dhKeys.keyEstablished = 1;
    session.renewKeyPair();
    EXPECT_EQ(session.dhKeys.keyEstablished, 0);
    EXPECT_EQ(session.dhKeys.publicValid, 1);
    EXPECT_TRUE(allZero(session.dhKeys.sharedSecret, kDhBytes));
    EXPECT_NE(0, std::memcmp(oldExponent, session.dhKeys.privateExponent, kDhBytes));
}

TEST(PendingMessageTest, OwnsCopiesOfItsStringsAndZeroesTheRest) {
    std::u16string text = u"hello", contactId = u"bob", netClass = u"abc";
    MessageRecord source;
    // The 0xCC fill shows any field that is copied blindly instead of set.
    std::memset(&source, 0xCC, sizeof source);
    source.contact.contactId = contactId.c_str();
    source.contact.netClass = netClass.c_str();
    source.contact.netId = 7;
    source.subject = nullptr;
    source.text = text.c_str();
    source.flags = 0x6;
    source.time = 42;
    PendingMessage copy(source);
    // Changing the source after the copy shows the copy owns its own text.
    text[0] = u'J';
    const MessageRecord& r = copy.record();
    EXPECT_EQ(r.structSize, sizeof(MessageRecord));
    // The copy sets contact.structSize to 0 instead of taking the 0xCC bytes from the source.
    EXPECT_EQ(r.contact.structSize, 0u);
    EXPECT_EQ(std::u16string(r.text), u"hello");
    EXPECT_NE(r.text, source.text);
    EXPECT_EQ(r.subject, nullptr);
    EXPECT_EQ(r.contact.netId, 7u);
    EXPECT_EQ(r.flags, 0x6u);
    EXPECT_EQ(r.time, 42);
    // Two byte ranges of the record that are not taken from the source must be zero despite the
    // fill.
    EXPECT_TRUE(allZero(reinterpret_cast<const uint8_t*>(&r) + 0x60, 32));
    EXPECT_TRUE(allZero(reinterpret_cast<const uint8_t*>(&r) + 0x2C, 0x14));
}

} // namespace
} // namespace cv
