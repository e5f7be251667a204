// Envelopes that arrive under an agreed key but cannot be opened: each field
// is shown as it arrived, independently of the other, with the log line that
// says why, followed by a notice that tells the user.
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace cvtest {
namespace {

using Unopened = TwoUsers;

TEST_F(Unopened, FieldsThatCannotBeOpenedAreShownAsTheyArrived) {
    toggleEncryption(alice, bobAtAlice());
    alice.userSend(bobAtAlice(), "first");
    link->deliverAll();
    alice.userSend(bobAtAlice(), "sealed");
    const std::string sealed = link->wireTexts(Direction::aToB).at(0);
    link->dropAll(Direction::aToB);

    struct Case {
        std::optional<std::string> subject;
        std::string text;
        std::optional<std::string> shownSubject;
        std::string shownText;
        std::vector<std::string> log;
        bool unreadable = true;  // followed by the notice
    };
    const std::string twentyBytes = "B64-AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const Case cases[] = {
        {std::nullopt, "B64-", std::nullopt, "B64-", {"Msg text: malformed packet received, packet too small"}},
        {std::nullopt, "B64-Zg=", std::nullopt, "B64-Zg=", {}},
        {std::nullopt, "B64-Zm9v!m9v", std::nullopt, "B64-Zm9v!m9v", {}},
        {std::nullopt, twentyBytes, std::nullopt, twentyBytes,
         {"Msg text: malformed packet received, size is not padded to 16 bytes"}},
        // A subject that is not an envelope is not opened either; its Base64
        // is its fifth letter alone.
        {"Hello", sealed, "Hello", "sealed",
         kLenientBase64 ? std::vector<std::string>{"Msg subject: malformed packet received, size is not padded to 16 bytes"}
                        : std::vector<std::string>{}},
        {"B64-", sealed, "B64-", "sealed", {"Msg subject: malformed packet received, wrong packet len"}},
        {"", sealed, "", "sealed", {}, false},
        {sealed, "B64-", "sealed", "B64-", {"Msg text: malformed packet received, packet too small"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("subject " + c.subject.value_or("(none)") + ", text " + c.text);
        bob.clearRecords();
        EXPECT_TRUE(bob.receive(aliceAtBob(), c.text, c.subject ? c.subject->c_str() : nullptr).taken);
        const auto shown = bob.transcript(aliceAtBob());
        ASSERT_EQ(shown.size(), c.unreadable ? 2u : 1u);
        if (c.unreadable) {
            EXPECT_EQ(shown[1].textUtf8(), "Nie udało się odczytać wiadomości od rozmówcy");
            EXPECT_EQ(shown[1].flags, 0x404u);
        }
        EXPECT_EQ(shown[0].textUtf8(), c.shownText);
        EXPECT_EQ(shown[0].subject.has_value(), c.shownSubject.has_value());
        EXPECT_EQ(shown[0].subjectUtf8(), c.shownSubject.value_or(""));
        EXPECT_EQ(bob.logLines(), c.log);
    }
}

} // namespace
} // namespace cvtest
