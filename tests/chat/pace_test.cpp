// Two chat programs under load and delay: a long piped conversation keeps
// pace with the key renewals, and a peer that stops answering after the first
// key agreement never gets a readable message.
#include <csignal>
#include <string>
#include <vector>

#include "chat_fixture.h"

namespace chat {
namespace {

class PaceTest : public ChatProcessTest {
protected:
    struct Agreed {
        ChildProcess& alice;
        ChildProcess& bob;
        size_t aliceFrom;  // first line of each after the agreement
        size_t bobFrom;
    };
    // Alice and bob connected, encryption switched on by alice, first key
    // agreed.
    Agreed startAgreed() {
        const Pair pair = startPair("alice", "bob");
        type(pair.listener, "/menu 1");
        waitLine(pair.listener, "[button bob] shown: Rozmowa szyfrowana");
        type(pair.listener, "pierwsza");
        waitLine(pair.connector, "[chat alice] alice: pierwsza");
        return Agreed{pair.listener, pair.connector, pair.listener.lines().size(), pair.connector.lines().size()};
    }

    // `count` lines "<stem> 1" ... typed at once.
    static std::string lines(const std::string& stem, int count) {
        std::string out;
        for (int i = 1; i <= count; ++i) {
            out += stem + " " + std::to_string(i) + (i < count ? "\n" : "");
        }
        return out;
    }

    // Nothing readable crossed the wire from `from` on: only key offers and
    // envelopes, in both directions, and no fallback notice on either side.
    static void expectNothingReadable(const ChildProcess& user, size_t from) {
        for (const char* direction : {"[wire >] ", "[wire <] "}) {
            for (const std::string& text : linesFrom(user, from, direction)) {
                EXPECT_TRUE(text.starts_with("DH1-") || text.starts_with("B64-")) << user.label() << " " << text;
            }
        }
        for (size_t i = from; i < user.lines().size(); ++i) {
            EXPECT_EQ(user.lines()[i].find("Negocjacja klucza nieudana"), std::string::npos) << user.lines()[i];
            EXPECT_EQ(user.lines()[i].find("niezaszyfrowana"), std::string::npos) << user.lines()[i];
        }
    }

    // Bob's chat window shows exactly `count` lines "<stem> N", in order.
    static void expectShownInOrder(const ChildProcess& bob, size_t from, const std::string& stem, int count) {
        std::vector<std::string> expected;
        for (int i = 1; i <= count; ++i) {
            expected.push_back("alice: " + stem + " " + std::to_string(i));
        }
        std::vector<std::string> shown;
        for (const std::string& line : linesFrom(bob, from, "[chat alice] alice: " + stem + " ")) {
            shown.push_back("alice: " + stem + " " + line);
        }
        EXPECT_EQ(shown.size(), expected.size());
        EXPECT_TRUE(shown == expected) << "bob's window differs from what alice typed";
    }
};

// Ten thousand lines cross key renewals; bob keeps pace, so every renewal is
// answered long before alice's key-offer timer runs out.
TEST_F(PaceTest, TenThousandPipedLinesAllArriveReadableAndNoneCrossesReadable) {
    const Agreed users = startAgreed();
    ChildProcess& alice = users.alice;
    ChildProcess& bob = users.bob;

    constexpr int kLines = 10000;
    type(alice, lines("wiersz", kLines), Milliseconds(120000));
    waitLine(bob, "[chat alice] alice: wiersz " + std::to_string(kLines), Milliseconds(120000));

    expectShownInOrder(bob, users.bobFrom, "wiersz", kLines);
    expectNothingReadable(alice, users.aliceFrom);
    expectNothingReadable(bob, users.bobFrom);
    EXPECT_FALSE(linesFrom(alice, users.aliceFrom, "[wire >] DH1-").empty()) << "alice's key was never renewed";
    EXPECT_EQ(quit(alice), 0);
    EXPECT_EQ(quit(bob), 0);
}

// Bob is frozen right before alice renews her key: her offer goes unanswered
// for 30 s, six times the key-offer timer. Nothing she types meanwhile leaves
// readable; it all arrives, encrypted, once bob runs again.
TEST_F(PaceTest, MessagesForAFrozenPeerWaitAndLeaveEncryptedWhenItAnswers) {
    const Agreed users = startAgreed();
    ChildProcess& alice = users.alice;
    ChildProcess& bob = users.bob;

    // 101 encrypted sends since the agreement; the next message renews.
    type(alice, lines("przed", 101));
    waitLine(bob, "[chat alice] alice: przed 101");

    bob.signal(SIGSTOP);
    const size_t frozenFrom = alice.lines().size();
    type(alice, lines("w czasie", 5));
    idle(Milliseconds(30000));
    EXPECT_FALSE(linesFrom(alice, frozenFrom, "[wire >] DH1-").empty()) << "alice did not renew her key";
    const std::vector<std::string> notices = linesFrom(alice, frozenFrom, "[notice bob] ");
    EXPECT_EQ(notices.size(), 1u) << "alice is told once that the renewal waits for bob";
    EXPECT_TRUE(linesFrom(alice, frozenFrom, "[chat bob] alice: w czasie").empty()) << "sent while bob was frozen";
    bob.signal(SIGCONT);

    waitLine(bob, "[chat alice] alice: w czasie 5", Milliseconds(30000));
    waitLine(alice, "[chat bob] alice: w czasie 5");
    type(bob, "odpowiedź");
    waitLine(alice, "[chat bob] bob: odpowiedź");

    expectShownInOrder(bob, users.bobFrom, "przed", 101);
    expectShownInOrder(bob, users.bobFrom, "w czasie", 5);
    expectNothingReadable(alice, users.aliceFrom);
    expectNothingReadable(bob, users.bobFrom);
    EXPECT_EQ(quit(alice), 0);
    EXPECT_EQ(quit(bob), 0);
}

}  // namespace
}  // namespace chat
