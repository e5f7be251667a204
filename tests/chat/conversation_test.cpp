// Two and three users, each a chatvault-chat process, talking over loopback:
// what they read, and what crossed the wire between them.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "chat_fixture.h"

namespace chat {
namespace {

bool isKeyOfferOrEnvelope(const std::string& text) { return text.starts_with("DH1-") || text.starts_with("B64-"); }

class ConversationTest : public ChatProcessTest {
public:
    // Types a line on one side and waits until both chat windows show it.
    void exchange(ChildProcess& from, ChildProcess& to, const std::string& typed, const std::string& shown) {
        type(from, typed);
        waitLine(from, "[chat " + to.label() + "] " + from.label() + ": " + shown);
        waitLine(to, "[chat " + from.label() + "] " + from.label() + ": " + shown);
    }
};

TEST_F(ConversationTest, EncryptedWhileSwitchedOnReadableToBothThenPlainWhenSwitchedOff) {
    const Pair pair = startPair("alice", "bob");
    ChildProcess& alice = pair.listener;
    ChildProcess& bob = pair.connector;

    type(alice, "/menu");
    EXPECT_EQ(waitLine(alice, "[menu bob] "), "[menu bob] 1. Szyfruj");
    type(alice, "/menu 1");
    waitLine(alice, "[button bob] shown: Rozmowa szyfrowana");
    const size_t aliceFrom = alice.lines().size();
    const size_t bobFrom = bob.lines().size();

    exchange(alice, bob, "Zażółć gęślą jaźń", "Zażółć gęślą jaźń");
    // Bob's plug-in switched encryption on when alice's key offer came.
    EXPECT_EQ(linesFrom(bob, bobFrom, "[button alice] "), std::vector<std::string>{"shown: Rozmowa szyfrowana"});
    exchange(bob, alice, "Słyszę cię: ĄĘĆŁŃÓŚŹŻ ąęćłńóśźż", "Słyszę cię: ĄĘĆŁŃÓŚŹŻ ąęćłńóśźż");
    exchange(alice, bob, "//ukośnik na początku", "/ukośnik na początku");

    // 101 encrypted sends since the key was agreed (the first message, held
    // during the agreement, went out with the key and does not count), then
    // the next message renews alice's key pair first.
    const size_t bulkFrom = alice.lines().size();
    for (int i = 2; i <= 101; ++i) {
        type(alice, "nr " + std::to_string(i));
    }
    waitLine(alice, "[chat bob] alice: nr 101");
    waitLine(bob, "[chat alice] alice: nr 101");
    const std::vector<std::string> bulk = linesFrom(alice, bulkFrom, "[wire >] ");
    ASSERT_EQ(bulk.size(), 100u);
    for (const std::string& text : bulk) {
        EXPECT_TRUE(text.starts_with("B64-")) << text;
    }
    const size_t renewalFrom = alice.lines().size();
    exchange(alice, bob, "po odnowieniu klucza", "po odnowieniu klucza");
    const std::vector<std::string> renewal = linesFrom(alice, renewalFrom, "[wire >] ");
    ASSERT_EQ(renewal.size(), 2u);
    EXPECT_TRUE(renewal[0].starts_with("DH1-"));
    EXPECT_NE(renewal[0], linesFrom(alice, aliceFrom, "[wire >] ").front()) << "the renewed offer repeats the first";
    EXPECT_TRUE(renewal[1].starts_with("B64-"));
    exchange(bob, alice, "dalej szyfrujemy", "dalej szyfrujemy");

    // While encryption was on only key offers and envelopes crossed, in both
    // directions, and each side received exactly what the other sent.
    for (const ChildProcess* user : {&alice, &bob}) {
        for (const char* direction : {"[wire >] ", "[wire <] "}) {
            for (const std::string& text : linesFrom(*user, user == &alice ? aliceFrom : bobFrom, direction)) {
                EXPECT_TRUE(isKeyOfferOrEnvelope(text)) << user->label() << " " << direction << text;
            }
        }
    }
    EXPECT_EQ(linesFrom(alice, aliceFrom, "[wire >] "), linesFrom(bob, bobFrom, "[wire <] "));
    EXPECT_EQ(linesFrom(bob, bobFrom, "[wire >] "), linesFrom(alice, aliceFrom, "[wire <] "));

    // Switched off on alice's side: her messages go out as typed; bob's
    // plug-in still holds a session and marks them as unencrypted.
    type(alice, "/menu");
    EXPECT_EQ(waitLine(alice, "[menu bob] "), "[menu bob] 1. Nie szyfruj");
    type(alice, "/menu 1");
    waitLine(alice, "[button bob] gone");
    const size_t plainFrom = alice.lines().size();
    exchange(alice, bob, "teraz jawnie", "teraz jawnie");
    EXPECT_EQ(linesFrom(alice, plainFrom, "[wire >] "), std::vector<std::string>{"teraz jawnie"});
    waitLine(bob, "[notice alice] Ta wiadomość została otrzymana jako niezaszyfrowana");

    type(bob, "/menu 1");
    waitLine(bob, "[button alice] gone");
    const size_t bobPlainFrom = bob.lines().size();
    exchange(bob, alice, "też jawnie", "też jawnie");
    EXPECT_EQ(linesFrom(bob, bobPlainFrom, "[wire >] "), std::vector<std::string>{"też jawnie"});

    EXPECT_EQ(quit(alice), 0);
    waitLine(bob, "[info] alice is gone: the connection was closed");
    EXPECT_EQ(quit(bob), 0);
}

TEST_F(ConversationTest, UnansweredKeyOfferFallsBackToPlainAfterFiveSeconds) {
    const Pair pair = startPair("alice", "carol", {"--no-plugin"});
    ChildProcess& alice = pair.listener;
    ChildProcess& carol = pair.connector;

    type(carol, "/menu");
    EXPECT_EQ(waitLine(carol, "[menu alice] "), "[menu alice] (no items)");
    type(alice, "/menu 1");
    waitLine(alice, "[button carol] shown: Rozmowa szyfrowana");

    const auto typedAt = std::chrono::steady_clock::now();
    type(alice, "Carol, jesteś tam?");
    EXPECT_TRUE(waitLine(alice, "[wire >] ").starts_with("[wire >] DH1-"));
    waitLine(alice, "[info] the plug-in holds the message");
    // A messenger without the plug-in shows the offer as a message.
    waitLine(carol, "[chat alice] alice: DH1-");

    EXPECT_EQ(waitLine(alice, "[wire >] "), "[wire >] Carol, jesteś tam?");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - typedAt).count();
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 9.0);
    waitLine(alice, "[chat carol] alice: Carol, jesteś tam?");
    waitLine(alice, "[notice carol] Negocjacja klucza nieudana");
    waitLine(alice, "[button carol] gone");
    waitLine(carol, "[chat alice] alice: Carol, jesteś tam?");

    // Encryption is off for carol again, and plain chat goes on.
    type(alice, "/menu");
    EXPECT_EQ(waitLine(alice, "[menu carol] "), "[menu carol] 1. Szyfruj");
    exchange(carol, alice, "Jestem, bez szyfrowania.", "Jestem, bez szyfrowania.");

    EXPECT_EQ(quit(carol), 0);
    EXPECT_EQ(quit(alice), 0);
}

}  // namespace
}  // namespace chat
