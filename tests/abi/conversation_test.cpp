// Two users, each with a copy of the plug-in, talking through a link the test
// controls: key agreement, sealed messages, re-keying and the fallback.
#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace cvtest {
namespace {

std::vector<std::string> wireHistory(const Link& link, Direction d) {
    std::vector<std::string> texts;
    for (const auto& m : link.history(d)) texts.push_back(m.textUtf8());
    return texts;
}

size_t offersIn(const std::vector<std::string>& texts) {
    return size_t(std::count_if(texts.begin(), texts.end(), isOffer));
}

// The key bytes of every successful "Crypto/ExpandAESKey" request, in order.
std::vector<SecretBytes> expandedKeys(const Host& host) {
    std::vector<SecretBytes> keys;
    for (const auto* call : host.callsTo(u"Crypto/ExpandAESKey")) {
        if (call->result != 0) keys.push_back(call->aesKey);
    }
    return keys;
}

// Sealed messages only ever travel while encryption is on; everything on the
// wire must be an offer or an envelope.
void expectOnlyOffersAndEnvelopes(const Link& link) {
    for (Direction d : {Direction::aToB, Direction::bToA}) {
        for (const auto& text : wireHistory(link, d)) {
            EXPECT_TRUE(isOffer(text) || isEnvelope(text)) << "readable on the wire: " << text;
        }
    }
}

using Conversation = TwoUsers;

TEST_F(Conversation, TypicalExchangeAgreesOneKeyAndShowsMessagesReadable) {
    EXPECT_EQ(toggleEncryption(alice, bobAtAlice()), u"chatVault/cryptMe");
    EXPECT_EQ(alice.chatButtonsOf(bobAtAlice()).size(), 1u);

    // The first message sends alice's offer and is held.
    EXPECT_TRUE(alice.userSend(bobAtAlice(), "Cześć, Bob! Zażółć gęślą jaźń").taken);
    EXPECT_TRUE(alice.transcriptTexts(bobAtAlice()).empty());
    ASSERT_EQ(link->pending(Direction::aToB), 1u);
    EXPECT_TRUE(isOffer(link->wireTexts(Direction::aToB)[0]));
    EXPECT_EQ(alice.timers().size(), 1u);
    EXPECT_EQ(toUtf8(alice.timers()[0].id), "chatVault/" + toUtf8(bobAtAlice().key()));

    // Bob has no session: the offer opens one, adds the button and is answered.
    ASSERT_TRUE(link->deliverNext(Direction::aToB));
    EXPECT_EQ(bob.chatButtonsOf(aliceAtBob()).size(), 1u);
    EXPECT_TRUE(chatWithoutCodes(bob, aliceAtBob()).empty()) << "an offer is not shown";
    ASSERT_EQ(link->pending(Direction::bToA), 1u);
    EXPECT_TRUE(isOffer(link->wireTexts(Direction::bToA)[0]));

    // Alice derives the same key and flushes her held message sealed; both
    // show the same verification code.
    ASSERT_TRUE(link->deliverNext(Direction::bToA));
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()), std::vector<std::string>{"Cześć, Bob! Zażółć gęślą jaźń"});
    ASSERT_EQ(shownCodes(alice, bobAtAlice()).size(), 1u);
    EXPECT_EQ(shownCodes(alice, bobAtAlice()), shownCodes(bob, aliceAtBob()));
    ASSERT_EQ(link->pending(Direction::aToB), 1u);
    EXPECT_TRUE(isEnvelope(link->wireTexts(Direction::aToB)[0]));
    EXPECT_EQ(link->pending(Direction::bToA), 0u) << "alice does not answer the answer";

    ASSERT_TRUE(link->deliverNext(Direction::aToB));
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), std::vector<std::string>{"Cześć, Bob! Zażółć gęślą jaźń"});

    // Bob writes back over the agreed key.
    EXPECT_TRUE(bob.userSend(aliceAtBob(), "Hej Alice").taken);
    link->deliverAll();
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), "Hej Alice");
    EXPECT_EQ(bob.transcriptTexts(aliceAtBob()).back(), "Hej Alice");

    const auto aliceKeys = expandedKeys(alice), bobKeys = expandedKeys(bob);
    ASSERT_EQ(aliceKeys.size(), 2u);
    ASSERT_EQ(bobKeys.size(), 2u);
    EXPECT_EQ(aliceKeys[0].size(), 32u);
    EXPECT_EQ(aliceKeys[0], bobKeys[0]);
    EXPECT_EQ(aliceKeys[0], aliceKeys[1]) << "both directions come from the same 32 bytes";
    expectOnlyOffersAndEnvelopes(*link);

    // Both timers fire, find a key, and only destroy themselves.
    alice.advanceBy(5000);
    bob.advanceBy(5000);
    EXPECT_TRUE(alice.timers().empty());
    EXPECT_TRUE(bob.timers().empty());
    EXPECT_EQ(alice.chatButtonsOf(bobAtAlice()).size(), 1u);
    EXPECT_TRUE(alice.logLines().empty());
    EXPECT_TRUE(bob.logLines().empty());
    EXPECT_EQ(link->pending(), 0u);
}

TEST_F(Conversation, BothUsersSwitchOnAndTypeAtTheSameMoment) {
    toggleEncryption(alice, bobAtAlice());
    toggleEncryption(bob, aliceAtBob());
    alice.userSend(bobAtAlice(), "from alice");
    bob.userSend(aliceAtBob(), "from bob");
    link->deliverAll();
    EXPECT_EQ(link->pending(), 0u);

    EXPECT_EQ(offersIn(wireHistory(*link, Direction::aToB)), 1u);
    EXPECT_EQ(offersIn(wireHistory(*link, Direction::bToA)), 1u);
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()), (std::vector<std::string>{"from alice", "from bob"}));
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), (std::vector<std::string>{"from bob", "from alice"}));
    EXPECT_EQ(expandedKeys(alice).back(), expandedKeys(bob).back());
    expectOnlyOffersAndEnvelopes(*link);
}

TEST_F(Conversation, KeysAreRenewedAfterMoreThanOneHundredSends) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "message 0");
    link->deliverAll();
    const SecretBytes firstKey = expandedKeys(alice).back();

    // Sends 1..101 go out sealed under the first key.
    for (int i = 1; i <= 101; ++i) alice.userSend(bobAtAlice(), "message " + std::to_string(i));
    EXPECT_EQ(offersIn(link->wireTexts(Direction::aToB)), 0u);
    link->deliverAll();

    // The next one makes a new key pair, sends a new offer and is held.
    alice.userSend(bobAtAlice(), "after renewal");
    ASSERT_EQ(link->pending(Direction::aToB), 1u);
    EXPECT_TRUE(isOffer(link->wireTexts(Direction::aToB)[0]));
    EXPECT_NE(alice.transcriptTexts(bobAtAlice()).back(), "after renewal");
    link->deliverAll();

    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), "after renewal");
    EXPECT_EQ(bob.transcriptTexts(aliceAtBob()).back(), "after renewal");
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()).size(), 103u);
    // Each agreement shows a code of its own, the same on both sides.
    const auto codes = shownCodes(alice, bobAtAlice());
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_NE(codes[0], codes[1]);
    EXPECT_EQ(shownCodes(bob, aliceAtBob()), codes);
    const SecretBytes secondKey = expandedKeys(alice).back();
    EXPECT_NE(secondKey, firstKey);
    EXPECT_EQ(secondKey, expandedKeys(bob).back());
    EXPECT_EQ(offersIn(wireHistory(*link, Direction::aToB)), 2u);
    EXPECT_EQ(offersIn(wireHistory(*link, Direction::bToA)), 2u) << "bob answers once per new value";
    expectOnlyOffersAndEnvelopes(*link);
}

TEST_F(Conversation, PlainMessageIntoEncryptedChatIsFollowedByANotice) {
    toggleEncryption(alice, bobAtAlice());
    alice.setMessageTime(1700000000);
    EXPECT_TRUE(alice.receive(bobAtAlice(), "plain hello").taken);
    const auto shown = alice.transcript(bobAtAlice());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].textUtf8(), "plain hello");
    EXPECT_EQ(shown[1].textUtf8(), "Ta wiadomość została otrzymana jako niezaszyfrowana");
    EXPECT_EQ(shown[1].flags, 0x404u);
    EXPECT_EQ(shown[1].time, 1700000000) << "the notice carries the clock's time";
    EXPECT_FALSE(shown[1].subject.has_value());
}

TEST_F(Conversation, SubjectAndTextTravelAsTwoEnvelopes) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "first");
    link->deliverAll();

    alice.userSend(bobAtAlice(), "1234567", "Temat");
    ASSERT_EQ(link->pending(Direction::aToB), 1u);
    const Message& wire = link->queue(Direction::aToB).front().message;
    // 7 characters and a terminator fill one 16-byte block: 24 Base64 digits.
    EXPECT_EQ(wire.textUtf8().size(), 28u);
    EXPECT_TRUE(isEnvelope(wire.subjectUtf8()));
    EXPECT_EQ(wire.subjectUtf8().size(), 28u);
    link->deliverAll();
    const auto shown = bob.transcript(aliceAtBob()).back();
    EXPECT_EQ(shown.textUtf8(), "1234567");
    EXPECT_EQ(shown.subjectUtf8(), "Temat");

    alice.userSend(bobAtAlice(), "12345678");
    EXPECT_EQ(link->wireTexts(Direction::aToB)[0].size(), 4u + 44u) << "8 characters need two blocks";
    EXPECT_FALSE(link->queue(Direction::aToB).front().message.subject.has_value());
}

TEST_F(Conversation, FailedSendsDuringTheFlushAreLoggedAndTheRestGoOut) {
    toggleEncryption(alice, bobAtAlice());
    for (const char* text : {"one", "two", "three"}) alice.userSend(bobAtAlice(), text);
    link->deliverNext(Direction::aToB);          // the offer
    alice.queueSendResults({0, 7, 0});           // the second held message fails
    link->deliverNext(Direction::bToA);          // the answer triggers the flush
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()), (std::vector<std::string>{"one", "three"}));
    EXPECT_TRUE(logged(alice, "Sending encrypted message failed, err=7"));
    link->deliverAll();
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), (std::vector<std::string>{"one", "three"}));

    // On the outgoing path a failed send is logged, dropped and still counted.
    alice.failNextSends(1, -5);
    alice.userSend(bobAtAlice(), "lost");
    EXPECT_TRUE(logged(alice, "Sending encrypted message failed, err=-5"));
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), "three");
}

TEST_F(Conversation, FailedOfferSendStartsNoTimerAndTheNextMessageRetries) {
    toggleEncryption(alice, bobAtAlice());
    alice.failNextSends(1, 0x1234);
    alice.userSend(bobAtAlice(), "held");
    EXPECT_TRUE(logged(alice, "Sending public key to TestNet/1/PFMessageSend failed, err=0x1234"));
    EXPECT_TRUE(alice.timers().empty());
    EXPECT_EQ(link->pending(), 0u);

    alice.userSend(bobAtAlice(), "retry");
    EXPECT_EQ(alice.timers().size(), 1u);
    link->deliverAll();
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), (std::vector<std::string>{"held", "retry"}));
}

// A user without the plug-in never answers: after 5000 ms the held messages
// go out readable, with the notice, and encryption is switched off.
TEST(Fallback, PeerWithoutThePlugInGetsTheMessagesInPlainAfterFiveSeconds) {
    Host alice{"alice"};
    Host carol{"carol"};
    alice.loadPlugin(testHooksPath());
    Link link(alice, carol);
    const Contact carolAtAlice = link.peerOfA();

    toggleEncryption(alice, carolAtAlice);
    alice.userSend(carolAtAlice, "Czy masz szyfrowanie?");
    alice.userSend(carolAtAlice, "halo?");
    link.deliverAll();
    ASSERT_EQ(carol.transcriptTexts(link.peerOfB()).size(), 1u);
    EXPECT_TRUE(isOffer(carol.transcriptTexts(link.peerOfB())[0])) << "carol's messenger shows the offer as text";
    EXPECT_TRUE(alice.transcriptTexts(carolAtAlice).empty());

    alice.setMessageTime(1800000000);
    alice.advanceBy(4999);
    EXPECT_TRUE(alice.transcriptTexts(carolAtAlice).empty());
    alice.advanceBy(1);
    const auto shown = alice.transcript(carolAtAlice);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].textUtf8(), "Czy masz szyfrowanie?");
    EXPECT_EQ(shown[1].textUtf8(), "halo?");
    EXPECT_EQ(shown[2].textUtf8(), "Negocjacja klucza nieudana");
    EXPECT_EQ(shown[2].flags, 0x404u);
    EXPECT_EQ(shown[2].time, 1800000000);
    EXPECT_TRUE(alice.chatButtonsOf(carolAtAlice).empty());
    EXPECT_TRUE(alice.timers().empty());
    EXPECT_EQ(alice.openContactMenu(carolAtAlice).at(0).itemId, u"chatVault/cryptMe") << "encryption is off again";

    link.deliverAll();
    EXPECT_EQ(carol.transcriptTexts(link.peerOfB()),
              (std::vector<std::string>{carol.transcriptTexts(link.peerOfB())[0], "Czy masz szyfrowanie?", "halo?"}));

    // Later messages are plain messages the host sends itself.
    EXPECT_FALSE(alice.userSend(carolAtAlice, "plain now").taken);
}

TEST_F(Conversation, TimerAfterSwitchingOffOnlyDestroysItself) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "never sent");
    toggleEncryption(alice, bobAtAlice());  // off: the held message is discarded, and the user told
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()), std::vector<std::string>{"Nie wysłano wstrzymanych wiadomości: 1"});
    alice.clearCalls();
    alice.advanceBy(5000);
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).size(), 1u);
    EXPECT_TRUE(alice.timers().empty());
    ASSERT_EQ(alice.calls().size(), 1u);
    EXPECT_EQ(alice.calls()[0].name, std::optional<std::u16string>(u"HUB/Timer/Destroy"));
    EXPECT_EQ(link->history(Direction::aToB).size(), 1u) << "only the offer ever left";
}

} // namespace
} // namespace cvtest
