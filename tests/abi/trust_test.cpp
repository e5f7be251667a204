// Keys users can trust: the verification code against a man in the middle,
// keys that heal after an envelope that cannot be read, and no readable
// fallback for a peer that has agreed a key before. Every test runs under both
// readings of "HUB/Timer/Destroy" a host may take.
#include <algorithm>
#include <string>
#include <vector>

#include "cvhost/relay.h"
#include "fixture.h"
#include "reference_crypto.h"

namespace cvtest {
namespace {

using Key = std::vector<uint8_t>;

const std::string kHealingNotice = "Nie udało się odczytać wiadomości od rozmówcy; klucze są uzgadniane ponownie";
const std::string kWaitingNotice =
    "Odnowienie klucza czeka na odpowiedź rozmówcy; wiadomości zostaną wysłane zaszyfrowane, gdy odpowie";

// 128 bytes of a pattern as a private exponent, different for each n.
std::vector<uint8_t> exponent(unsigned n) {
    std::vector<uint8_t> x(128);
    for (size_t i = 0; i < x.size(); ++i) x[i] = uint8_t(n * 31 + i * 7 + 1);
    return x;
}

std::string offerOf(const std::vector<uint8_t>& x) {
    return "DH1-" + hex128(power(base().get(), bnFromBytes(x.data(), x.size()).get()).get());
}

Key keyFromOffer(const std::string& offer, const std::vector<uint8_t>& x) {
    return agreedKey(bnFromHex(offer.c_str() + 4).get(), x);
}

size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return size_t(std::count(texts.begin(), texts.end(), text));
}

// No log line of the host holds a code it showed, with or without its space.
void expectCodesNeverLogged(const Host& host, const Contact& contact) {
    for (const std::string& code : shownCodes(host, contact)) {
        const std::string joined = code.substr(0, 5) + code.substr(6);
        for (const std::string& line : host.logLines()) {
            EXPECT_EQ(line.find(code), std::string::npos) << line;
            EXPECT_EQ(line.find(joined), std::string::npos) << line;
        }
    }
}

class Trust : public TwoUsers, public ::testing::WithParamInterface<TimerDestroyMode> {
protected:
    void SetUp() override {
        TwoUsers::SetUp();
        alice.setTimerDestroyMode(GetParam());
        bob.setTimerDestroyMode(GetParam());
    }
    void TearDown() override {
        expectCodesNeverLogged(alice, bobAtAlice());
        expectCodesNeverLogged(bob, aliceAtBob());
        TwoUsers::TearDown();
    }

    // Alice switches encryption on and the first message agrees a key.
    void agree() {
        toggleEncryption(alice, bobAtAlice());
        alice.userSend(bobAtAlice(), "first");
        link->deliverAll();
        ASSERT_EQ(chatWithoutCodes(bob, aliceAtBob()), std::vector<std::string>{"first"});
    }

    // Offers that alice sent, in order.
    std::vector<std::string> offersOfAlice() const {
        std::vector<std::string> offers;
        for (const auto& m : link->history(Direction::aToB)) {
            if (isOffer(m.textUtf8())) offers.push_back(m.textUtf8());
        }
        return offers;
    }

    void expectNothingReadableFromAlice() const {
        for (const auto& m : link->history(Direction::aToB)) {
            EXPECT_TRUE(isOffer(m.textUtf8()) || isEnvelope(m.textUtf8())) << "readable on the wire: " << m.textUtf8();
        }
    }
};

TEST_P(Trust, ARelayWithTwoKeysMakesTheCodesDifferWhileMessagesFlow) {
    Relay relay(*link);
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "Cześć, Bob");
    relay.deliverAll();
    bob.userSend(aliceAtBob(), "Hej Alice");
    relay.deliverAll();

    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()), (std::vector<std::string>{"Cześć, Bob", "Hej Alice"}));
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()), (std::vector<std::string>{"Cześć, Bob", "Hej Alice"}));
    EXPECT_EQ(relay.read(), (std::vector<std::string>{"Cześć, Bob", "Hej Alice"})) << "the relay reads everything";
    ASSERT_EQ(shownCodes(alice, bobAtAlice()).size(), 1u);
    ASSERT_EQ(shownCodes(bob, aliceAtBob()).size(), 1u);
    EXPECT_NE(shownCodes(alice, bobAtAlice()), shownCodes(bob, aliceAtBob())) << "what the users compare";
}

// An old offer of alice's, replayed to bob after a renewal, makes him agree a
// key alice does not hold (his answer is lost). Alice's next envelope cannot
// be read: bob says so and starts an agreement, after which both hold one key
// again and show the same new code.
TEST_P(Trust, AStaleOfferThatDesynchronisesTheKeysIsHealedWithinOneExchange) {
    agree();
    const std::string staleOffer = offersOfAlice().front();
    for (int i = 1; i <= 102; ++i) alice.userSend(bobAtAlice(), "n" + std::to_string(i));  // renews
    link->deliverAll();
    ASSERT_EQ(offersOfAlice().size(), 2u);

    bob.receive(aliceAtBob(), staleOffer);
    link->dropAll(Direction::bToA);  // bob's answer to the replay is lost

    alice.userSend(bobAtAlice(), "lost to the wrong key");
    ASSERT_TRUE(link->deliverNext(Direction::aToB));
    EXPECT_EQ(bob.transcriptTexts(aliceAtBob()).back(), kHealingNotice) << "the user is told";
    ASSERT_EQ(link->pending(Direction::bToA), 1u);
    EXPECT_TRUE(isOffer(link->wireTexts(Direction::bToA)[0])) << "bob offers a new key pair";
    link->deliverAll();

    alice.userSend(bobAtAlice(), "after healing");
    bob.userSend(aliceAtBob(), "and back");
    link->deliverAll();
    EXPECT_EQ(chatWithoutCodes(bob, aliceAtBob()).back(), "after healing");
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()).back(), "and back");
    EXPECT_EQ(shownCodes(alice, bobAtAlice()).back(), shownCodes(bob, aliceAtBob()).back());
    EXPECT_EQ(countOf(bob.transcriptTexts(aliceAtBob()), kHealingNotice), 1u);
}

// A stream of envelopes that cannot be read starts at most one new agreement
// until an agreement completes or the key-offer timer fires.
TEST_P(Trust, HealingOffersAreBoundedByAgreementOrTimer) {
    agree();
    const Key wrongKey(32, 0x42);
    const auto garbage = [&](int n) {
        for (int i = 0; i < n; ++i) bob.receive(aliceAtBob(), sealedField(wrongKey, u"noise " + std::u16string(1, u'a' + i)));
    };
    const auto offersOfBob = [&] {
        size_t n = 0;
        for (const auto& m : link->history(Direction::bToA)) n += isOffer(m.textUtf8());
        return n;
    };
    const size_t before = offersOfBob();

    garbage(20);
    EXPECT_EQ(offersOfBob(), before + 1) << "one healing offer for twenty envelopes";
    EXPECT_EQ(countOf(bob.transcriptTexts(aliceAtBob()), kHealingNotice), 20u) << "each one is announced";

    // Unanswered: the timer offers once more and another stream adds none.
    link->dropAll(Direction::bToA);
    bob.advanceBy(5000);
    EXPECT_EQ(offersOfBob(), before + 2);
    garbage(20);
    EXPECT_EQ(offersOfBob(), before + 2);

    // Once agreed, the next bad envelope may start one again.
    link->deliverAll();
    EXPECT_EQ(shownCodes(alice, bobAtAlice()).back(), shownCodes(bob, aliceAtBob()).back());
    const size_t agreed = offersOfBob();
    garbage(5);
    EXPECT_EQ(offersOfBob(), agreed + 1);
}

// After an agreement, a renewal whose answer never comes keeps the messages
// held: one waiting notice, offers again after 10, 20, 40 and then every
// 60 s with fresh public values, nothing readable on the wire; the held
// messages go out sealed, in order, once the answer arrives.
TEST_P(Trust, RenewalWithoutAnswerKeepsMessagesHeldAndOffersAgainWithBackoff) {
    agree();
    for (int i = 1; i <= 101; ++i) alice.userSend(bobAtAlice(), "sealed " + std::to_string(i));
    link->deliverAll();
    alice.clearCalls();
    for (const char* text : {"held 1", "held 2"}) alice.userSend(bobAtAlice(), text);  // the first renews
    link->dropAll(Direction::aToB);
    alice.userSend(bobAtAlice(), "held 3");

    std::vector<uint64_t> offerTimes;
    for (uint64_t waited = 0; waited < 250000; waited += 1000) {
        alice.advanceBy(1000);
        while (link->pending(Direction::aToB) > 0) {
            offerTimes.push_back(alice.now());
            link->dropAll(Direction::aToB);
        }
    }
    EXPECT_EQ(offerTimes, (std::vector<uint64_t>{5000, 15000, 35000, 75000, 135000, 195000}) )
        << "5 s, then 10, 20, 40, 60, 60 s after the previous offer";
    std::vector<uint32_t> intervals;
    for (const auto* call : alice.callsTo(u"HUB/Timer/Create")) intervals.push_back(call->as<TimerRecord>().intervalMs);
    EXPECT_EQ(intervals, (std::vector<uint32_t>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
    EXPECT_EQ(alice.timers().size(), 1u) << "one live key-offer timer";

    const auto shown = alice.transcriptTexts(bobAtAlice());
    EXPECT_EQ(countOf(shown, kWaitingNotice), 1u);
    EXPECT_EQ(countOf(shown, "Negocjacja klucza nieudana"), 0u);
    EXPECT_EQ(countOf(shown, "held 1"), 0u);
    std::vector<std::string> offers = offersOfAlice();
    std::sort(offers.begin(), offers.end());
    EXPECT_EQ(std::unique(offers.begin(), offers.end()), offers.end()) << "every offer has a fresh public value";
    expectNothingReadableFromAlice();

    // The latest offer reaches bob; his answer releases the held messages.
    alice.userSend(bobAtAlice(), "held 4");
    alice.advanceBy(60000);
    ASSERT_EQ(link->pending(Direction::aToB), 1u);
    link->deliverAll();
    const auto atBob = chatWithoutCodes(bob, aliceAtBob());
    ASSERT_GE(atBob.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(atBob.end() - 4, atBob.end()),
              (std::vector<std::string>{"held 1", "held 2", "held 3", "held 4"}));
    EXPECT_EQ(shownCodes(alice, bobAtAlice()).back(), shownCodes(bob, aliceAtBob()).back());
    expectNothingReadableFromAlice();

    // The last timer finds the key in place: nothing more is offered or shown.
    alice.advanceBy(120000);
    EXPECT_EQ(link->pending(), 0u);
    EXPECT_TRUE(alice.timers().empty());
    EXPECT_EQ(countOf(alice.transcriptTexts(bobAtAlice()), kWaitingNotice), 1u);
}

// Switching encryption off while a renewal waits discards what is held, and
// the chat window says how many.
TEST_P(Trust, SwitchingOffWhileARenewalWaitsTellsHowManyWereNotSent) {
    agree();
    for (int i = 1; i <= 103; ++i) alice.userSend(bobAtAlice(), "m" + std::to_string(i));  // the last two are held
    link->dropAll(Direction::aToB);
    alice.advanceBy(15000);
    link->dropAll(Direction::aToB);
    toggleEncryption(alice, bobAtAlice());
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), "Nie wysłano wstrzymanych wiadomości: 2");
    alice.advanceBy(120000);
    EXPECT_EQ(link->pending(), 0u) << "nothing goes out later";
    EXPECT_TRUE(alice.timers().empty());
}

// The first agreement with a contact keeps the fallback: a peer that never
// answered may not run chatVault.
TEST_P(Trust, FirstAgreementStillFallsBackToPlain) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "anyone there?");
    link->dropAll(Direction::aToB);
    alice.advanceBy(5000);
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()),
              (std::vector<std::string>{"anyone there?", "Negocjacja klucza nieudana"}));
    EXPECT_EQ(link->wireTexts(Direction::aToB), std::vector<std::string>{"anyone there?"});
    EXPECT_TRUE(alice.timers().empty());
    alice.advanceBy(120000);
    EXPECT_EQ(link->history(Direction::aToB).size(), 2u) << "the offer and the message, nothing later";
}

// A peer that behaves exactly as chatVault did before codes and healing,
// scripted on a host without the plug-in: it answers every offer with a fresh
// key pair's offer, seals what it says under the agreed key and opens what it
// gets. It shows no code and never heals.
class ScriptedPeer {
public:
    explicit ScriptedPeer(Link& link) : link_(link) {}

    // Takes everything alice sent: answers offers, opens envelopes.
    void take() {
        while (link_.pending(Direction::aToB) > 0) {
            const std::string text = link_.wireTexts(Direction::aToB).front();
            link_.drop(Direction::aToB);
            if (isOffer(text)) {
                exponent_ = exponent(100 + ++pairs);
                key = keyFromOffer(text, exponent_);
                say(offerOf(exponent_));
            } else {
                received.push_back(text);
            }
        }
    }

    // Sends through the peer's host and delivers it to alice.
    void say(const std::string& text) {
        link_.b().userSend(link_.peerOfB(), text);
        while (link_.deliverNext(Direction::bToA)) {
        }
    }

    Key key;
    unsigned pairs = 0;
    std::vector<std::string> received;  // envelopes as they came

private:
    Link& link_;
    std::vector<uint8_t> exponent_;
};

TEST_P(Trust, APeerWithTheOriginalBehaviourInteroperatesAndIsHealedTheSameWay) {
    bob.unloadPlugin();
    ScriptedPeer peer(*link);

    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "Zażółć gęślą jaźń");
    peer.take();  // the offer, answered; then the message alice held
    ASSERT_EQ(peer.pairs, 1u);
    ASSERT_EQ(peer.received.size(), 1u);
    // Byte for byte what the peer expects: its key opens the field to the
    // UTF-16 text, its terminator and zero padding.
    EXPECT_EQ(openedBlock(peer.key, peer.received[0]), paddedTextBlock(u"Zażółć gęślą jaźń"));
    peer.say(sealedField(peer.key, u"Dzień dobry"));
    EXPECT_EQ(chatWithoutCodes(alice, bobAtAlice()), (std::vector<std::string>{"Zażółć gęślą jaźń", "Dzień dobry"}));
    EXPECT_EQ(shownCodes(alice, bobAtAlice()).size(), 1u);
    for (const auto& m : link->history(Direction::aToB)) {
        EXPECT_TRUE(isOffer(m.textUtf8()) || isEnvelope(m.textUtf8())) << "only what the peer understands";
    }

    // Sealed under a key alice does not hold: she is told and offers anew;
    // the peer answers it as it answers any offer.
    peer.say(sealedField(Key(32, 0x17), u"garbled"));
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), kHealingNotice);
    alice.userSend(bobAtAlice(), "typed while healing");
    peer.take();
    EXPECT_EQ(peer.pairs, 2u);
    ASSERT_EQ(peer.received.size(), 2u);
    EXPECT_EQ(openedBlock(peer.key, peer.received[1]), paddedTextBlock(u"typed while healing"));
    peer.say(sealedField(peer.key, u"healed"));
    EXPECT_EQ(alice.transcriptTexts(bobAtAlice()).back(), "healed");
    EXPECT_EQ(shownCodes(alice, bobAtAlice()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(TimerReadings, Trust,
                         ::testing::Values(TimerDestroyMode::runningOrFirstDue, TimerDestroyMode::everyTimerOfId),
                         [](const auto& info) {
                             return info.param == TimerDestroyMode::everyTimerOfId ? std::string("EveryTimerOfId")
                                                                                   : std::string("RunningOrFirstDue");
                         });

} // namespace
} // namespace cvtest
