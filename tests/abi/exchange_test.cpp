// Key offers as a stranger may send them: malformed, out of range, repeated;
// and what happens to held messages when no usable key comes of them.
#include <string>
#include <vector>

#include "fixture.h"

namespace cvtest {
namespace {

std::string offerOf(const std::string& digits, char fourth = '-') { return std::string("DH1") + fourth + digits; }

// 128 bytes as 256 hex digits, the number `low` in the last byte.
std::string smallValueDigits(unsigned low) {
    char last[3];
    std::snprintf(last, sizeof last, "%02X", low & 0xFF);
    return std::string(254, '0') + last;
}

const std::string kModulusHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F2411"
    "7C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

using Exchange = TwoUsers;

// Offers from a contact without a session: each opens a session and is
// answered with this side's own offer, whatever its shape.
TEST_F(Exchange, MalformedOffersAreLoggedAndStillAnswered) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"DH1", "Malformed packet received, packet too small"},
        {"DH1-", "Malformed packet received, packet too small"},
        {offerOf(std::string(255, 'A')), "Malformed packet received, wrong key size (0)"},
        {offerOf(std::string(254, 'A')), "Malformed packet received, wrong key size (127)"},
        {offerOf(std::string(258, 'A')), "Malformed packet received, wrong key size (129)"},
        {offerOf(smallValueDigits(1)), "DH importing key failed, could not set key for AES"},
        {offerOf(smallValueDigits(0)), "DH importing key failed, could not set key for AES"},
        {offerOf(kModulusHex), "DH importing key failed, could not set key for AES"},
        {offerOf(std::string(256, 'F')), "DH importing key failed, could not set key for AES"},
    };
    int contactNumber = 0;
    for (const auto& c : cases) {
        const Contact stranger = alice.contact("stranger" + std::to_string(contactNumber++));
        alice.clearCalls();
        EXPECT_TRUE(alice.receive(stranger, c.text).taken) << c.text;
        EXPECT_TRUE(logged(alice, c.line)) << c.text;
        EXPECT_TRUE(alice.callsTo(u"Crypto/ExpandAESKey").empty()) << c.text;
        const auto sends = alice.callsTo(sendService(alice));
        ASSERT_EQ(sends.size(), 1u) << c.text;
        EXPECT_TRUE(isOffer(toUtf8(*sends[0]->text("text")))) << c.text;
        EXPECT_EQ(toUtf8(*sends[0]->text("contactId")), toUtf8(*stranger.contactId));
        EXPECT_TRUE(alice.transcriptTexts(stranger).empty()) << "an offer is never shown";
    }
}

TEST_F(Exchange, OfferDigitsAreReadLeniently) {
    // Lower-case digits give the same key as upper-case ones; any fourth
    // character is skipped.
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "x");
    std::string offer = link->wireTexts(Direction::aToB)[0];
    for (char& ch : offer) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    offer[0] = 'D', offer[1] = 'H', offer[3] = '_';
    link->replaceText(Direction::aToB, 0, offer);
    link->deliverAll();
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), std::vector<std::string>{"x"});
    const auto aliceKeys = alice.callsTo(u"Crypto/ExpandAESKey");
    const auto bobKeys = bob.callsTo(u"Crypto/ExpandAESKey");
    ASSERT_FALSE(aliceKeys.empty());
    ASSERT_FALSE(bobKeys.empty());
    EXPECT_EQ(aliceKeys.back()->aesKey, bobKeys.back()->aesKey);
}

TEST_F(Exchange, OfferRecordAndTimerRecordAreByteExact) {
    toggleEncryption(alice, bobAtAlice());
    alice.setMessageTime(1234567);
    alice.userSend(bobAtAlice(), "x");
    const auto sends = alice.callsTo(sendService(alice));
    ASSERT_EQ(sends.size(), 1u);
    const RecordedCall& offer = *sends[0];
    const auto record = offer.as<MessageRecord>();
    EXPECT_EQ(record.structSize, 128u);
    EXPECT_TRUE(offer.recordZero(0x04, 0x18)) << "reserved and the embedded contact's size";
    EXPECT_TRUE(offer.recordZero(0x2C, 0x48)) << "embedded tail and subject";
    EXPECT_TRUE(offer.recordZero(0x54, 0x58));
    EXPECT_TRUE(offer.recordZero(0x60, 0x80));
    EXPECT_EQ(record.flags, 0x6u);
    EXPECT_EQ(record.time, 1234567);
    EXPECT_EQ(offer.text("contactId"), std::optional<std::u16string>(u"bob"));
    EXPECT_EQ(offer.text("netClass"), std::optional<std::u16string>(u"TestNet"));
    EXPECT_FALSE(offer.text("subject").has_value());

    const auto timers = alice.callsTo(u"HUB/Timer/Create");
    ASSERT_EQ(timers.size(), 1u);
    const auto timer = timers[0]->as<TimerRecord>();
    EXPECT_EQ(timer.structSize, 48u);
    EXPECT_EQ(timers[0]->text("timerId"), std::optional<std::u16string>(u"chatVault/TestNet/1/bob"));
    EXPECT_EQ(timer.intervalMs, 5000u);
    EXPECT_NE(timer.callback, nullptr);
    EXPECT_EQ(timer.hostValue20, 0u);
    EXPECT_EQ(timer.hostValue28, 1u);
    EXPECT_TRUE(timers[0]->recordZero(0x04, 0x08));
    EXPECT_TRUE(timers[0]->recordZero(0x14, 0x18));
    EXPECT_TRUE(timers[0]->recordZero(0x2C, 0x30));
}

// Without a usable key nothing typed goes out readable before the timer's
// fallback, which tells the user.
TEST_F(Exchange, HeldMessagesWaitForTheFallbackWhenTheAnswerGivesNoKey) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "secret");
    link->dropAll(Direction::aToB);
    alice.receive(bobAtAlice(), offerOf(smallValueDigits(1)));  // a peer value anyone can predict
    EXPECT_TRUE(logged(alice, "DH importing key failed, could not set key for AES"));
    for (const auto& m : alice.sent()) EXPECT_NE(m.message.textUtf8(), "secret");
    EXPECT_TRUE(alice.transcriptTexts(bobAtAlice()).empty());

    alice.advanceBy(5000);
    const auto texts = alice.transcriptTexts(bobAtAlice());
    EXPECT_EQ(texts, (std::vector<std::string>{"secret", "Negocjacja klucza nieudana"}));
}

// Bob answered, so he runs chatVault: when alice's host cannot expand the
// agreed key, her timer keeps the message held and offers again.
TEST_F(Exchange, KeyExpansionFailureKeepsMessagesHeldUntilANewAgreement) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "secret");
    link->deliverNext(Direction::aToB);
    alice.failAesKeyExpansion(true);
    link->deliverNext(Direction::bToA);
    EXPECT_TRUE(logged(alice, "Expanding encryption AES key failed"));
    EXPECT_TRUE(logged(alice, "Expanding decryption AES key failed"));
    EXPECT_EQ(link->pending(Direction::aToB), 0u) << "nothing goes out readable";
    EXPECT_TRUE(alice.liveAesKeys().empty());

    alice.advanceBy(5000);
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()),
              std::vector<std::string>{
                  "Odnowienie klucza czeka na odpowiedź rozmówcy; wiadomości zostaną wysłane zaszyfrowane, gdy odpowie"});
    ASSERT_EQ(link->pending(Direction::aToB), 1u);
    EXPECT_TRUE(isOffer(link->wireTexts(Direction::aToB)[0]));

    alice.failAesKeyExpansion(false);
    link->deliverAll();
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), std::vector<std::string>{"secret"});
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()).back(), "secret");
}

TEST_F(Exchange, MessageThatCannotBeSealedIsNotSent) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "first");
    link->deliverAll();
    alice.failAesEncrypt(0x55);
    EXPECT_TRUE(alice.userSend(bobAtAlice(), "must not leak", "nor this").taken);
    EXPECT_TRUE(logged(alice, "Encryption failed, err=0x55"));
    EXPECT_TRUE(logged(alice, "Message not sent, it could not be encrypted"));
    EXPECT_EQ(link->pending(), 0u);
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()), std::vector<std::string>{"first"});

    // A decryption failure on the receiving side shows the envelope as it
    // came, and tells the user it could not be read.
    alice.failAesEncrypt(0);
    bob.failAesDecrypt(0x66);
    alice.userSend(bobAtAlice(), "second");
    link->deliverAll();
    EXPECT_TRUE(logged(bob, "Decryption failed, err=0x66"));
    const auto shown = bob.transcriptTexts(aliceAtBob());
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2].rfind("B64-", 0), 0u);
    EXPECT_EQ(shown.back(), "Nie udało się odczytać wiadomości od rozmówcy");
}

// Bob sealed it under the key he still holds; alice, waiting for the answer to
// her renewal, opens it with the last agreement's key handles.
TEST_F(Exchange, EnvelopeReceivedWhileRenewingIsOpenedWithThePreviousKey) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "0");
    link->deliverAll();
    for (int i = 1; i <= 102; ++i) alice.userSend(bobAtAlice(), std::to_string(i));  // the last one renews
    link->dropAll(Direction::aToB);
    bob.userSend(aliceAtBob(), "from bob");
    link->deliverNext(Direction::bToA);
    EXPECT_FALSE(logged(alice, "Message received, without knowing session key"));
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), "from bob");
}

// Duplicated offers and answers end after a bounded number of offers.
TEST_F(Exchange, RepeatedOffersDoNotPingPong) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "hi");
    link->deliverNext(Direction::aToB);  // alice's offer
    link->duplicate(Direction::bToA);    // bob's answer arrives twice
    link->deliverAll(50);
    EXPECT_EQ(link->pending(), 0u);
    size_t offers = 0;
    for (Direction d : {Direction::aToB, Direction::bToA}) {
        for (const auto& m : link->history(d)) offers += isOffer(m.textUtf8());
    }
    EXPECT_LE(offers, 4u);

    // And an old offer replayed later is not answered again.
    const std::string aliceOffer = link->history(Direction::aToB)[0].textUtf8();
    const size_t before = link->history(Direction::bToA).size();
    bob.receive(aliceAtBob(), aliceOffer);
    EXPECT_EQ(link->history(Direction::bToA).size(), before);

    alice.userSend(bobAtAlice(), "still talking");
    bob.userSend(aliceAtBob(), "yes");
    link->deliverAll();
    EXPECT_EQ(bob.transcriptTexts(aliceAtBob()).back(), "still talking");
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), "yes");
}

// Bob's answer fails to send: he holds a key but no offer is out, so his next
// message offers again and is held. Alice, still waiting for her own offer to
// be answered, takes bob's offer as the answer and does not reply; bob's
// timer then sends his held message under the key he has.
TEST_F(Exchange, AnswerThatFailedIsRetriedAndTheExchangeEnds) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "from alice");
    bob.failNextSends(1, 9);
    link->deliverNext(Direction::aToB);
    EXPECT_TRUE(logged(bob, "Sending public key to TestNet/1/PFMessageSend failed, err=0x9"));

    bob.userSend(aliceAtBob(), "from bob");
    link->deliverAll(50);
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), std::vector<std::string>{"from alice"});
    bob.advanceBy(5000);
    link->deliverAll(50);
    EXPECT_EQ(link->pending(), 0u);
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()), (std::vector<std::string>{"from alice", "from bob"}));
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), (std::vector<std::string>{"from alice", "from bob"}));
    size_t offers = 0;
    for (Direction d : {Direction::aToB, Direction::bToA}) {
        for (const auto& m : link->history(d)) offers += isOffer(m.textUtf8());
    }
    EXPECT_LE(offers, 4u);
}

// A held message behind an offer the peer never answers, on a session that
// already holds a key, goes out sealed when the timer fires.
TEST_F(Exchange, TimerSendsMessagesHeldBehindAnUnansweredOfferSealed) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "from alice");
    bob.failNextSends(1, 9);
    link->deliverNext(Direction::aToB);  // bob keys up, his answer fails
    link->dropAll(Direction::bToA);
    bob.userSend(aliceAtBob(), "held by bob");  // offers again, holds the message
    link->dropAll(Direction::bToA);             // that offer is lost too
    bob.advanceBy(5000);
    ASSERT_EQ(link->pending(Direction::bToA), 1u);
    EXPECT_EQ(link->wireTexts(Direction::bToA)[0].rfind("B64-", 0), 0u);
    EXPECT_EQ(bob.transcriptTexts(aliceAtBob()).back(), "held by bob");
}

} // namespace
} // namespace cvtest

namespace cvtest {
namespace {

TEST_F(TwoUsers, AesRequestsAndNoticesAreByteExact) {
    toggleEncryption(alice, link->peerOfA());
    alice.userSend(link->peerOfA(), "x");
    link->deliverAll();

    const auto expansions = alice.callsTo(u"Crypto/ExpandAESKey");
    ASSERT_EQ(expansions.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const auto request = expansions[i]->as<AesKeyRequest>();
        EXPECT_EQ(request.structSize, 24u);
        EXPECT_TRUE(expansions[i]->recordZero(0x04, 0x08));
        EXPECT_NE(request.key, nullptr);
        EXPECT_EQ(request.keyBits, 256u);
        EXPECT_EQ(request.direction, i + 1) << "encryption key first, then decryption";
    }
    const auto encryptions = alice.callsTo(u"Crypto/AESEncrypt");
    ASSERT_EQ(encryptions.size(), 1u);
    const auto data = encryptions[0]->as<AesDataRequest>();
    EXPECT_EQ(data.structSize, 48u);
    EXPECT_EQ(data.length, 16u);
    EXPECT_EQ(data.key, uintptr_t(expansions[0]->result));
    EXPECT_EQ(data.hostValue28, 2u);
    EXPECT_TRUE(encryptions[0]->recordZero(0x04, 0x08));
    EXPECT_TRUE(encryptions[0]->recordZero(0x14, 0x20));
    EXPECT_TRUE(encryptions[0]->recordZero(0x2C, 0x30));
    const SecretBytes plainBlock{'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encryptions[0]->dataBefore, plainBlock);

    // The echo of the flushed message is decrypted with the decryption key.
    const auto decryptions = alice.callsTo(u"Crypto/AESDecrypt");
    ASSERT_EQ(decryptions.size(), 1u);
    EXPECT_EQ(decryptions[0]->as<AesDataRequest>().key, uintptr_t(expansions[1]->result));

    alice.setMessageTime(99);
    alice.receive(link->peerOfA(), "plain");
    const auto shows = alice.callsTo(u"HUB/PFShowMessage");
    const RecordedCall& notice = *shows.back();
    const auto record = notice.as<MessageRecord>();
    EXPECT_EQ(record.structSize, 128u);
    EXPECT_EQ(record.flags, 0x404u);
    EXPECT_EQ(record.time, 99);
    EXPECT_EQ(record.contact.netId, 1u);
    EXPECT_EQ(notice.text("contactId"), std::optional<std::u16string>(u"bob"));
    EXPECT_EQ(notice.text("netClass"), std::optional<std::u16string>(u"TestNet"));
    EXPECT_TRUE(notice.recordZero(0x04, 0x18));
    EXPECT_TRUE(notice.recordZero(0x2C, 0x48));
    EXPECT_TRUE(notice.recordZero(0x54, 0x58));
    EXPECT_TRUE(notice.recordZero(0x60, 0x80));
}

} // namespace
} // namespace cvtest
