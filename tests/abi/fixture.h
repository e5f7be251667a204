// Shared set-up of the tests that drive the plug-in through its binary
// interface: one user (a Host with the plug-in loaded) or two users joined by
// a link the test controls.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cvhost/host.h"
#include "cvhost/link.h"

namespace cvtest {

using namespace cvhost;

inline const char* pluginPath() { return CHATVAULT_PLUGIN_PATH; }
inline const char* testHooksPath() { return CHATVAULT_TESTHOOKS_PATH; }

// The plug-in decodes Base64 with the platform's decoder: our strict RFC 4648
// one on POSIX, CryptStringToBinaryW on Windows, which also decodes a lone
// character, white space, missing padding and set unused bits. A malformed
// envelope that the strict decoder refuses silently can there decode to a
// size that is not a multiple of 16, which the plug-in logs.
#ifdef _WIN32
inline constexpr bool kLenientBase64 = true;
#else
inline constexpr bool kLenientBase64 = false;
#endif

// Service names the plug-in uses on the host's first network.
inline std::u16string sendService(const Host& host) { return host.serviceName(u"PFMessageSend"); }

// Clicks "Szyfruj"/"Nie szyfruj" the way a user does: opens the contact's
// menu and clicks the one item the plug-in put in. Returns that item's id.
inline std::u16string toggleEncryption(Host& host, const Contact& contact) {
    const auto items = host.openContactMenu(contact);
    EXPECT_EQ(items.size(), 1u);
    if (items.size() != 1) return {};
    const auto result = host.clickMenuItem(contact, items.front().itemId);
    EXPECT_EQ(result, std::optional<intptr_t>(0));
    return items.front().itemId;
}

// A well-formed key offer: "DH1-" and 256 hexadecimal digits of a value the
// plug-in accepts (below the group's modulus, above 1); `seed` varies it.
inline std::string keyOffer(unsigned seed = 0) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string offer = "DH1-7";
    for (unsigned i = 1; i < 256; ++i) offer += kDigits[(i * 7 + seed) % 16];
    return offer;
}

// Texts on the wire: a well-formed key offer, an envelope.
inline bool isOffer(const std::string& text) { return text.rfind("DH1-", 0) == 0 && text.size() == 260; }
inline bool isEnvelope(const std::string& text) { return text.rfind("B64-", 0) == 0; }

// Little-endian fields of a recorded record's bytes.
inline uint32_t u32At(const Bytes& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

inline uint64_t u64At(const Bytes& bytes, size_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// True when some log line equals `line` (UTF-8).
inline bool logged(const Host& host, const std::string& line) { return host.logContains(line); }

// Number of log lines equal to `line`.
inline size_t logCount(const Host& host, const std::string& line) {
    size_t n = 0;
    for (const auto& l : host.logLines()) n += (l == line);
    return n;
}

// The notice shown after every completed key agreement.
inline constexpr std::string_view kCodePrefix = "Kod weryfikacyjny: ";

inline bool isCodeNotice(const std::string& text) { return text.rfind(kCodePrefix, 0) == 0; }

// The chat with `contact` without the verification-code notices: for tests
// about something other than the code.
inline std::vector<Message> transcriptWithoutCodes(const Host& host, const Contact& contact) {
    std::vector<Message> shown;
    for (auto& message : host.transcript(contact)) {
        if (!isCodeNotice(message.textUtf8())) shown.push_back(std::move(message));
    }
    return shown;
}

// The same, as texts.
inline std::vector<std::string> chatWithoutCodes(const Host& host, const Contact& contact) {
    std::vector<std::string> texts;
    for (const auto& message : transcriptWithoutCodes(host, contact)) texts.push_back(message.textUtf8());
    return texts;
}

// The verification codes shown in the chat with `contact` ("ddddd ddddd"), in order.
inline std::vector<std::string> shownCodes(const Host& host, const Contact& contact) {
    std::vector<std::string> codes;
    for (const auto& text : host.transcriptTexts(contact)) {
        if (isCodeNotice(text)) codes.push_back(text.substr(kCodePrefix.size(), 11));
    }
    return codes;
}

// Two users, alice and bob, each with the test build of the plug-in loaded
// (seeded random sources so a failing run replays), joined by a link.
class TwoUsers : public ::testing::Test {
protected:
    void SetUp() override {
        alice.loadPlugin(testHooksPath());
        bob.loadPlugin(testHooksPath());
        alice.plugin()->setSeededRandom(1);
        bob.plugin()->setSeededRandom(2);
        link = std::make_unique<Link>(alice, bob);
    }
    void TearDown() override { link.reset(); }

    Contact bobAtAlice() const { return link->peerOfA(); }
    Contact aliceAtBob() const { return link->peerOfB(); }

    Host alice{"alice"};
    Host bob{"bob"};
    std::unique_ptr<Link> link;
};

// One user with the shipped plug-in loaded.
class OneUser : public ::testing::Test {
protected:
    void SetUp() override { host.loadPlugin(pluginPath()); }

    Host host{"alice"};
    Contact bob = host.contact("bob");
};

} // namespace cvtest
