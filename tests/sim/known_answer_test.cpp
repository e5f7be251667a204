// Known answers through the binary interface: which peer values are accepted
// and the key each gives (the key bytes reach the host in AesKeyRequest), and
// fixed key pairs that give fixed offers and envelopes, so that a change to
// the wire format is caught.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "reference_crypto.h"
#include "fixture.h"

namespace cvtest {
namespace {

// 128 bytes of a simple pattern, as a private exponent.
std::vector<uint8_t> patternExponent(uint8_t first, uint8_t step) {
    std::vector<uint8_t> x(128);
    for (size_t i = 0; i < x.size(); ++i) x[i] = uint8_t(first + step * i);
    return x;
}

void drawExponent(Host& host, const std::vector<uint8_t>& x) {
    host.plugin()->setRandomSource([x](uint8_t* buffer, size_t length) {
        if (length != x.size()) return false;
        std::copy(x.begin(), x.end(), buffer);
        return true;
    });
}

// One user whose plug-in draws the same private exponent for every key pair.
class FixedExponent : public ::testing::Test {
protected:
    void SetUp() override { host.loadPlugin(testHooksPath()); }

    // An offer from a new contact; the key bytes of every expansion it caused.
    std::vector<SecretBytes> keysFromOffer(const std::string& digits) {
        const Contact stranger = host.contact("stranger" + std::to_string(strangers++));
        host.clearCalls();
        EXPECT_TRUE(host.receive(stranger, "DH1-" + digits).taken);
        std::vector<SecretBytes> keys;
        for (const RecordedCall* call : host.callsTo(u"Crypto/ExpandAESKey")) keys.push_back(call->aesKey);
        return keys;
    }

    bool loggedSinceClear(std::u16string_view line) const {
        const auto logs = host.callsTo(u"HUB/Log");
        return std::any_of(logs.begin(), logs.end(), [&](const RecordedCall* call) { return call->text("line") == line; });
    }

    Host host{"alice"};
    int strangers = 0;
};

TEST_F(FixedExponent, PeerValueIsAcceptedOnlyFromTwoToModulusMinusTwo) {
    const std::vector<uint8_t> x = patternExponent(0x3C, 0x1D);
    drawExponent(host, x);

    Bn shifted(BN_new());
    BN_rshift(shifted.get(), base().get(), 32);  // four leading zero bytes
    const std::string leadingZeros = hex128(shifted.get());
    std::string lowerCase = leadingZeros;
    std::transform(lowerCase.begin(), lowerCase.end(), lowerCase.begin(), [](char c) { return char(std::tolower(c)); });
    // Characters that are not hex digits count as 0.
    std::string nonHex = hex128(modulusPlus(-2).get());
    std::string nonHexAsZero = nonHex;
    for (size_t at : {10, 11, 200}) nonHexAsZero[at] = '0';
    nonHex[10] = 'G';
    nonHex[11] = 'z';
    nonHex[200] = ' ';

    const struct {
        const char* name;
        std::string digits;
        Bn value;  // null: refused
    } cases[] = {
        {"0", hex128(word(0).get()), nullptr},
        {"1", hex128(word(1).get()), nullptr},
        {"2", hex128(word(2).get()), word(2)},
        {"p - 2", hex128(modulusPlus(-2).get()), modulusPlus(-2)},
        {"p - 1", hex128(modulusPlus(-1).get()), nullptr},
        {"p", hex128(modulus().get()), nullptr},
        {"p + 1", hex128(modulusPlus(1).get()), nullptr},
        {"2^1024 - 1", std::string(256, 'F'), nullptr},
        {"leading zero bytes", leadingZeros, Bn(BN_dup(shifted.get()))},
        {"lower-case digits", lowerCase, Bn(BN_dup(shifted.get()))},
        {"non-hex digits in range", nonHex, bnFromHex(nonHexAsZero.c_str())},
        {"only non-hex digits", std::string(256, 'Z'), nullptr},
    };
    for (const auto& c : cases) {
        const std::vector<SecretBytes> keys = keysFromOffer(c.digits);
        if (c.value) {
            const std::vector<uint8_t> expected = agreedKey(c.value.get(), x);
            ASSERT_EQ(keys.size(), 2u) << c.name;
            EXPECT_EQ(std::vector<uint8_t>(keys[0].begin(), keys[0].end()), expected) << c.name;
            EXPECT_EQ(keys[1], keys[0]) << c.name << ": both directions get the same key";
        } else {
            EXPECT_TRUE(keys.empty()) << c.name;
            EXPECT_TRUE(loggedSinceClear(u"DH importing key failed, could not set key for AES")) << c.name;
        }
    }
}

// With the base itself as the peer value, these exponents give secrets whose
// minimal encodings are 127 and 126 bytes long: the key is the first 32
// bytes of that encoding, not of a 128-byte one.
TEST_F(FixedExponent, SecretWithLeadingZeroBytesGivesTheKeyOfItsMinimalEncoding) {
    const struct {
        BN_ULONG exponent;
        const char* key;
    } cases[] = {
        {98, "ca5ccedb98bf75a50847070f2d8cc2770cadfd0a731359228d79ca298887a03a"},
        {16281, "0115cdaf830433e3cc2269f66eb8bb85f20cd516e2135f82cff146e05e7e8802"},
    };
    for (const auto& c : cases) {
        drawExponent(host, bytes128(word(c.exponent).get()));
        const std::vector<SecretBytes> keys = keysFromOffer(hex128(base().get()));
        ASSERT_EQ(keys.size(), 2u) << c.exponent;
        EXPECT_EQ(hexOf(keys[0].data(), keys[0].size(), false), c.key) << c.exponent;
        EXPECT_EQ(keys[1], keys[0]) << c.exponent;
    }
}

// Alice's and Bob's private exponents are fixed, so their offers and the
// envelopes of a fixed message are fixed texts, and both show a fixed
// verification code.
TEST(WireFormat, FixedKeyPairsGiveFixedOffersAndEnvelopes) {
    // Checked once against an independent computation of g^x mod p and of
    // AES-256-CBC with a zero IV over the zero-padded UTF-16 text, and of
    // SHA-256 over the code's label, its terminator and the 128-byte secret.
    const char* const kAliceOffer =
        "DH1-B891AAE95CDF9AC81309D43A3585ED6236BB3F21A1AD6BD307C95D6B18076B922FEC9031D0F6F56FAB6473AD87B7D59FC6A7D1800C23"
        "3D85E4B1C7F466737D8EFF8E71C1F002C4294A26123AF51072F11D6DD81D402849E3A8435E91BE22F502AB21C818624C2273AB3A44862DE1"
        "E59A190F43E6830572ADC1FD4159D76D24B5";
    const char* const kBobOffer =
        "DH1-159BB066A6269021A5C72F60F6BF3EEDE25F4E93E0B217906CECC0A3D56C6AF75ED2C5D7493AF37696EE1C74DDDD1D44ECD1783BBEF8"
        "45033EBBD1737C240976234D435471045BF4E278171D3442A909D428556D08AE658DC9FFDC119A7CE92A9D51F1B6880EF9616F0A87581BBD"
        "B021ACFAD076A1A8FE5CB93B63E54FAC9EF8";
    const char* const kSealedSubject = "B64-TkFXtCtOsRt2w3m/KHB8kKNxrofj/RGFK0UGRobPDFc=";
    const char* const kSealedText = "B64-F9BdSfUGH9o/yJY2HVdJJkZzlthgECQy75IJUdQbpWg=";
    const std::string kCodeNotice = "Kod weryfikacyjny: 93177 28251 (porównaj go z rozmówcą innym kanałem)";

    Host alice{"alice"};
    Host bob{"bob"};
    alice.loadPlugin(testHooksPath());
    bob.loadPlugin(testHooksPath());
    drawExponent(alice, patternExponent(0x01, 0x01));
    drawExponent(bob, patternExponent(0xFE, 0xFD));
    Link link(alice, bob);

    toggleEncryption(alice, link.peerOfA());
    alice.userSend(link.peerOfA(), "Dzień dobry!", "Powitanie");
    ASSERT_EQ(link.pending(Direction::aToB), 1u);
    EXPECT_EQ(link.queue(Direction::aToB).front().message.textUtf8(), kAliceOffer);
    ASSERT_TRUE(link.deliverNext(Direction::aToB));
    ASSERT_EQ(link.pending(Direction::bToA), 1u);
    EXPECT_EQ(link.queue(Direction::bToA).front().message.textUtf8(), kBobOffer);
    ASSERT_TRUE(link.deliverNext(Direction::bToA));
    ASSERT_EQ(link.pending(Direction::aToB), 1u);
    const Message& sealed = link.queue(Direction::aToB).front().message;
    EXPECT_EQ(sealed.subjectUtf8(), kSealedSubject);
    EXPECT_EQ(sealed.textUtf8(), kSealedText);
    ASSERT_TRUE(link.deliverNext(Direction::aToB));
    const auto shown = bob.transcript(link.peerOfB());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].textUtf8(), kCodeNotice);
    EXPECT_EQ(shown[1].textUtf8(), "Dzień dobry!");
    EXPECT_EQ(shown[1].subjectUtf8(), "Powitanie");
    EXPECT_EQ(alice.transcriptTexts(link.peerOfA()), (std::vector<std::string>{kCodeNotice, "Dzień dobry!"}));
}

} // namespace
} // namespace cvtest
