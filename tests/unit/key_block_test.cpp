/*
 * Tests the Diffie-Hellman key block against OpenSSL as the reference. It covers the group
 * constants, key pairs made with a real, replayed or failing random source, shared secret
 * derivation, the range check on peer values, and hex conversion. Every field is kDhBytes of
 * big-endian bytes, and toBn and fromBn convert between fields and BIGNUMs. fixedRandom replays
 * gExponent, so a test sets gExponent before generateKeyPair to force a known private exponent.
 */
#include <openssl/bn.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyagree/dh_key_block.h"
#include "platform/system.h"
#include "util/wide_string.h"
#include "keyagree/key_offer.h"

namespace cv {
namespace {

using Bytes = std::array<uint8_t, kDhBytes>;

// One arithmetic context for the whole test program.
DhGroup& group() {
    // A function-local static, built on first use and shared by every test.
    static DhGroup context;
    return context;
}

struct BnDeleter {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn toBn(const uint8_t* bytes) { return Bn(BN_bin2bn(bytes, kDhBytes, nullptr)); }

Bytes fromBn(const BIGNUM* n) {
    Bytes out{};
    // BN_bn2binpad pads on the left with zeros and returns -1 when the number needs more than
    // kDhBytes, which fails this check.
    EXPECT_EQ(BN_bn2binpad(n, out.data(), kDhBytes), int(kDhBytes));
    return out;
}

std::string toHex(const uint8_t* bytes, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // High nibble first, lowercase, so each byte becomes two characters.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// p +/- a small number, as 128 bytes.
Bytes modulusPlus(long delta) {
    Bn n = toBn(kDhModulus);
    if (delta >= 0) {
        BN_add_word(n.get(), static_cast<BN_ULONG>(delta));
    } else {
        BN_sub_word(n.get(), static_cast<BN_ULONG>(-delta));
    }
    return fromBn(n.get());
}

Bytes smallNumber(uint8_t value) {
    Bytes out{};
    // Big-endian, so the last byte is the least significant: smallNumber(2) is the number 2.
    out[kDhBytes - 1] = value;
    return out;
}

// A random source that replays a fixed exponent.
Bytes gExponent;
bool fixedRandom(void* buffer, size_t length) {
    // Any request other than one whole field fails, as a broken source would.
    if (length != kDhBytes) return false;
    std::memcpy(buffer, gExponent.data(), length);
    return true;
}
bool failingRandom(void*, size_t) { return false; }

TEST(GroupTest, ModulusIsSafePrimeAndBaseGeneratesTheWholeGroup) {
    BN_CTX* ctx = BN_CTX_new();
    Bn p = toBn(kDhModulus);
    Bn q(BN_dup(p.get()));
    // q = (p - 1) / 2, computed as a subtraction followed by a one-bit right shift.
    BN_sub_word(q.get(), 1);
    BN_rshift1(q.get(), q.get());
    EXPECT_EQ(BN_num_bits(p.get()), 1024);
    // BN_check_prime is probabilistic; both p and q must pass for p to be a safe prime.
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);

    Bn g = toBn(kDhBase);
    EXPECT_EQ(BN_num_bits(g.get()), 1024) << "bit 1023 of the base is set";
    EXPECT_LT(BN_cmp(g.get(), p.get()), 0);
    // p - 1 = 2q with q prime: the order of g is p - 1 exactly when neither
    // g^2 nor g^q is 1.
    Bn r(BN_new());
    Bn two(BN_new());
    BN_set_word(two.get(), 2);
    BN_mod_exp(r.get(), g.get(), two.get(), p.get(), ctx);
    EXPECT_FALSE(BN_is_one(r.get()));
    BN_mod_exp(r.get(), g.get(), q.get(), p.get(), ctx);
    EXPECT_FALSE(BN_is_one(r.get()));
    // 2 itself only reaches half of the group.
    BN_mod_exp(r.get(), two.get(), q.get(), p.get(), ctx);
    EXPECT_TRUE(BN_is_one(r.get()));
    BN_CTX_free(ctx);
}

// Each side raises the other's public value to its own exponent, and (g^b)^a equals (g^a)^b, so
// the two secrets match.
TEST(KeyBlockTest, BothSidesDeriveTheSameSecretAndTheBlockStartsClean) {
    DhKeyBlock a, b;
    generateKeyPair(a, group(), systemRandom);
    generateKeyPair(b, group(), systemRandom);
    ASSERT_EQ(a.publicValid, 1);
    ASSERT_EQ(b.publicValid, 1);
    EXPECT_EQ(a.keyEstablished, 0);
    // Right after generateKeyPair the secret field is all zeros.
    EXPECT_EQ(toHex(a.sharedSecret, kDhBytes), std::string(2 * kDhBytes, '0')) << "no stale key bytes";
    deriveSharedSecret(a, b.publicValue, group());
    deriveSharedSecret(b, a.publicValue, group());
    ASSERT_EQ(a.keyEstablished, 1);
    ASSERT_EQ(b.keyEstablished, 1);
    EXPECT_EQ(0, std::memcmp(a.sharedSecret, b.sharedSecret, kDhBytes));
    // Two draws from systemRandom are expected to differ.
    EXPECT_NE(0, std::memcmp(a.privateExponent, b.privateExponent, kDhBytes));
}

TEST(KeyBlockTest, FailingRandomSourceLeavesNoKeyPair) {
    DhKeyBlock block;
    // The first call leaves a valid pair, so the checks below show that the failing call clears
    // it.
    generateKeyPair(block, group(), systemRandom);
    generateKeyPair(block, group(), failingRandom);
    EXPECT_EQ(block.publicValid, 0);
    EXPECT_EQ(block.keyEstablished, 0);
    EXPECT_EQ(toHex(block.privateExponent, kDhBytes), std::string(2 * kDhBytes, '0')) << "old exponent wiped";
}

// Known answers for secrets whose minimal encoding is shorter than 128
// bytes: the peer value is the base itself, so the secret is g^x.
TEST(KeyBlockTest, ShortSecretsFillTheStartOfTheFieldAndKeepTheRest) {
    struct Case {
        uint8_t exponentLow, exponentHigh;
        int encodedBytes;
        const char* aesKey;
    };
    const Case cases[] = {
        {98, 0, 127, "ca5ccedb98bf75a50847070f2d8cc2770cadfd0a731359228d79ca298887a03a"},
        {16281 & 0xFF, 16281 >> 8, 126, "0115cdaf830433e3cc2269f66eb8bb85f20cd516e2135f82cff146e05e7e8802"},
    };
    for (const Case& c : cases) {
        gExponent = {};
        gExponent[kDhBytes - 1] = c.exponentLow;
        gExponent[kDhBytes - 2] = c.exponentHigh;
        DhKeyBlock block;
        generateKeyPair(block, group(), fixedRandom);
        ASSERT_EQ(block.publicValid, 1);
        // Filled with 0xEE so bytes that the derivation does not write stay visible.
        std::memset(block.sharedSecret, 0xEE, kDhBytes);
        deriveSharedSecret(block, kDhBase, group());
        ASSERT_EQ(block.keyEstablished, 1);
        // Only the first 32 bytes of the secret are compared with the known answer.
        EXPECT_EQ(toHex(block.sharedSecret, 32), c.aesKey);
        // The secret is written from the start of the field and not right-aligned, so every byte
        // from encodedBytes on keeps 0xEE.
        for (int i = c.encodedBytes; i < int(kDhBytes); ++i) EXPECT_EQ(block.sharedSecret[i], 0xEE) << i;
        // The last written byte differs from the fill, so the written part ends exactly at
        // encodedBytes.
        EXPECT_NE(block.sharedSecret[c.encodedBytes - 1], 0xEE);
    }
}

TEST(KeyBlockTest, PublicValueWithLeadingZeroBytesIsRightAligned) {
    // Walk small exponents until g^x needs fewer than 128 bytes.
    DhKeyBlock block;
    bool found = false;
    // The loop stops at the first exponent whose public value has a zero first byte; gExponent
    // still holds that exponent, because the next iteration never runs.
    for (int x = 1; x < 4000 && !found; ++x) {
        gExponent = {};
        gExponent[kDhBytes - 1] = uint8_t(x);
        gExponent[kDhBytes - 2] = uint8_t(x >> 8);
        generateKeyPair(block, group(), fixedRandom);
        ASSERT_EQ(block.publicValid, 1);
        found = block.publicValue[0] == 0;
    }
    ASSERT_TRUE(found);
    // The same number, computed independently, must sit at the end of the field.
    Bn x = toBn(gExponent.data());
    Bn g = toBn(kDhBase), p = toBn(kDhModulus), r(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r.get(), g.get(), x.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    Bytes stored;
    std::memcpy(stored.data(), block.publicValue, kDhBytes);
    // fromBn pads on the left, so equality shows the stored value is right-aligned behind its
    // leading zero byte.
    EXPECT_EQ(fromBn(r.get()), stored);
    OwnedWide hex(bytesToHex(block.publicValue));
    ASSERT_TRUE(hex);
    // 128 bytes give 256 hex units, and the leading zero byte appears as "00".
    EXPECT_EQ(wideLength(hex.get()), 256u);
    EXPECT_EQ(hex.get()[0], u'0');
    EXPECT_EQ(hex.get()[1], u'0');
}

// Values from 2 to p - 2 are accepted; anything else must be refused by the check and by
// derivation alike.
TEST(KeyBlockTest, PeerValuesOutsideTwoToPMinusTwoAreRefused) {
    Bytes allOnes;
    allOnes.fill(0xFF);
    Bytes leadingZeros = smallNumber(0);
    leadingZeros[100] = 0x42;  // a valid value with leading zero bytes
    const struct {
        const char* name;
        Bytes value;
        bool accepted;
    } cases[] = {
        {"0", smallNumber(0), false},
        {"1", smallNumber(1), false},
        {"2", smallNumber(2), true},
        {"p-2", modulusPlus(-2), true},
        {"p-1", modulusPlus(-1), false},
        {"p", modulusPlus(0), false},
        {"p+1", modulusPlus(1), false},
        {"2^1024-1", allOnes, false},
        {"leading zero bytes", leadingZeros, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAcceptablePeerValue(c.value.data(), group()), c.accepted) << c.name;
        DhKeyBlock block;
        generateKeyPair(block, group(), systemRandom);
        // Deriving against the block's own public value sets up a first secret, so a refused value
        // has something it must leave unchanged.
        deriveSharedSecret(block, block.publicValue, group());  // establish a first secret
        ASSERT_EQ(block.keyEstablished, 1);
        Bytes before;
        std::memcpy(before.data(), block.sharedSecret, kDhBytes);
        deriveSharedSecret(block, c.value.data(), group());
        // A refused value leaves keyEstablished at 1 and the earlier secret untouched; for
        // accepted values only the flag is checked.
        EXPECT_EQ(block.keyEstablished, 1) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(0, std::memcmp(before.data(), block.sharedSecret, kDhBytes)) << c.name;
        }
    }
}

TEST(KeyBlockTest, RefusedValueNeverEstablishesAFreshBlock) {
    // 1, p - 1 and 0 are each refused, so a block that has only a key pair stays unestablished.
    for (const Bytes& value : {smallNumber(1), modulusPlus(-1), smallNumber(0)}) {
        DhKeyBlock block;
        generateKeyPair(block, group(), systemRandom);
        deriveSharedSecret(block, value.data(), group());
        EXPECT_EQ(block.keyEstablished, 0);
    }
}

TEST(HexTest, DigitsAndValues) {
    Bytes zeros{}, ab;
    ab.fill(0xAB);
    OwnedWide zeroHex(bytesToHex(zeros.data())), abHex(bytesToHex(ab.data()));
    std::u16string expectedAb;
    for (int i = 0; i < 128; ++i) expectedAb += u"AB";
    // bytesToHex writes uppercase digits, two per byte.
    EXPECT_EQ(std::u16string(zeroHex.get()), std::u16string(256, u'0'));
    EXPECT_EQ(std::u16string(abHex.get()), expectedAb);
    // A null input gives an empty owned pointer.
    EXPECT_FALSE(bytesToHex(nullptr));

    const std::pair<char16_t, uint8_t> digits[] = {{u'0', 0}, {u'9', 9},  {u'A', 10}, {u'F', 15}, {u'a', 10},
                                                   {u'f', 15}, {u'G', 0}, {u' ', 0},  {u'-', 0},  {u'\u0660', 0}};
    // Both letter cases are read, and any other unit, including a non-ASCII digit, gives 0, the
    // same value as '0'.
    for (const auto& [unit, value] : digits) EXPECT_EQ(hexDigitValue(unit), value) << int(unit);
}

} // namespace
} // namespace cv
