// Envelopes as a stranger may shape them, received by a side that holds an
// agreed key: each is shown (as decrypted where it can be opened, otherwise
// as received) and every one that is not what a peer's plug-in sends is
// logged, except a payload that is not Base64 at all, which the receiver
// shows unchanged. Every one that cannot be read is followed by a notice; one
// that opens to something other than text starts one new key agreement.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "reference_crypto.h"

namespace cvtest {
namespace {

std::string base64Of(const std::vector<uint8_t>& bytes) { return cvtest::base64Of(bytes.data(), bytes.size()); }

class BadEnvelopes : public TwoUsers {
protected:
    void SetUp() override {
        TwoUsers::SetUp();
        toggleEncryption(alice, bobAtAlice());
        alice.userSend(bobAtAlice(), "hello");
        link->deliverAll();
        ASSERT_EQ(chatWithoutCodes(bob, aliceAtBob()), std::vector<std::string>{"hello"});
        key = bob.callsTo(u"Crypto/ExpandAESKey").back()->aesKey;
    }

    // "B64-" and the Base64 of a plain block sealed under the agreed key.
    std::string sealed(const std::vector<uint8_t>& plainBlock) const { return "B64-" + base64Of(hostEncrypt(key, plainBlock)); }

    // The field as a peer's plug-in seals it: text, terminator, zero padding.
    std::string sealedText(const std::u16string& text) const { return sealedField(key, text); }

    SecretBytes key;
};

TEST_F(BadEnvelopes, EachIsShownAndLoggedUnlessItIsNotBase64) {
    const std::string tooShort = "Msg text: malformed packet received, packet too small";
    const std::string notPadded = "Msg text: malformed packet received, size is not padded to 16 bytes";
    const std::string notText = "Msg text: decrypted data is not text, the two sides may hold different keys";
    const std::string subjectTooShort = "Msg subject: malformed packet received, wrong packet len";
    const char* const unreadable = "Nie udało się odczytać wiadomości od rozmówcy";
    const char* const healing = "Nie udało się odczytać wiadomości od rozmówcy; klucze są uzgadniane ponownie";
    std::vector<uint8_t> noTerminator = utf16Block(u"ABCDEFGH");
    std::vector<uint8_t> junkAfterTerminator = utf16Block(u"Hi");
    junkAfterTerminator.resize(16, 0x55);
    junkAfterTerminator[4] = junkAfterTerminator[5] = 0;
    // The same over three blocks, past the first the terminator search reads.
    std::vector<uint8_t> longNoTerminator = utf16Block(u"ABCDEFGHIJKLMNOPQRSTUVWX");
    std::vector<uint8_t> longJunkAfterTerminator = utf16Block(u"ABCDEFGHIJKLMNOPQRST");
    longJunkAfterTerminator.resize(48, 0x55);
    longJunkAfterTerminator[40] = longJunkAfterTerminator[41] = 0;
    const std::string twentyBytes = "B64-" + base64Of(std::vector<uint8_t>(20, 7));
    // A line the lenient Windows decoder causes where the strict one is silent.
    const auto lenientOnly = [](const std::string& line) {
        return kLenientBase64 ? std::vector<std::string>{line} : std::vector<std::string>{};
    };
    std::vector<uint8_t> randomBlock(32);
    for (size_t i = 0; i < randomBlock.size(); ++i) randomBlock[i] = uint8_t(i * 73 + 11);

    const struct {
        const char* name;
        std::string text;
        const char* subject;
        std::optional<std::string> shown;  // std::nullopt: unreadable, only not the envelope
        std::vector<std::string> lines;
        const char* notice;  // shown after it, or nullptr
    } cases[] = {
        {"prefix only", "B64", nullptr, "B64", {tooShort}, unreadable},
        {"prefix and hyphen", "B64-", nullptr, "B64-", {tooShort}, unreadable},
        {"three bytes", "B64-QUJD", nullptr, "B64-QUJD", {notPadded}, unreadable},
        {"twenty bytes", twentyBytes, nullptr, twentyBytes, {notPadded}, unreadable},
        {"line break in the Base64", "B64-QUJD\nRA==", nullptr, "B64-QUJD\nRA==", lenientOnly(notPadded), unreadable},
        {"unused bits set", "B64-QR==", nullptr, "B64-QR==", lenientOnly(notPadded), unreadable},
        {"any fourth character", "B64x" + sealedText(u"Cześć").substr(4), nullptr, "Cześć", {}, nullptr},
        {"readable short subject", sealedText(u"Cześć"), "Hi", "Cześć", {subjectTooShort}, unreadable},
        {"readable five-letter subject", sealedText(u"Cześć"), "Tytuł", "Cześć", {}, unreadable},
        {"no terminator", sealed(noTerminator), nullptr, "ABCDEFGH", {notText}, healing},
        {"bytes after the terminator", sealed(junkAfterTerminator), nullptr, "Hi", {notText}, healing},
        {"no terminator in three blocks", sealed(longNoTerminator), nullptr, "ABCDEFGHIJKLMNOPQRSTUVWX", {notText}, healing},
        {"bytes after a terminator in the third block", sealed(longJunkAfterTerminator), nullptr,
         "ABCDEFGHIJKLMNOPQRST", {notText}, healing},
        {"sealed under another key", "B64-" + base64Of(randomBlock), nullptr, std::nullopt, {notText}, healing},
    };
    const size_t sentBefore = bob.sent().size();
    for (const auto& c : cases) {
        bob.clearCalls();
        EXPECT_TRUE(bob.receive(aliceAtBob(), c.text, c.subject).taken) << c.name;
        const auto shown = bob.callsTo(u"HUB/PFShowMessage");
        ASSERT_EQ(shown.size(), c.notice ? 2u : 1u) << c.name;
        if (c.notice) {
            EXPECT_EQ(textToUtf8(shown[1]->text("text")), c.notice) << c.name;
        }
        const std::string text = textToUtf8(shown[0]->text("text"));
        if (c.shown) {
            EXPECT_EQ(text, *c.shown) << c.name;
        } else {
            EXPECT_NE(text, c.text) << c.name << ": opened, not shown as received";
        }
        if (c.subject) {
            EXPECT_EQ(textToUtf8(shown[0]->text("subject")), c.subject) << c.name;
        }
        std::vector<std::string> lines;
        for (const RecordedCall* call : bob.callsTo(u"HUB/Log")) lines.push_back(textToUtf8(call->text("line")));
        EXPECT_EQ(lines, c.lines) << c.name;
    }
    // Only the first envelope that is not text started a new agreement.
    ASSERT_EQ(bob.sent().size(), sentBefore + 1);
    EXPECT_TRUE(isOffer(bob.sent().back().message.textUtf8()));
}

} // namespace
} // namespace cvtest
