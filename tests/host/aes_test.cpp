// The host's AES services: AES-256-CBC with an all-zero IV, in place, no
// padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cvhost/host.h"

namespace cvhost {
namespace {

// Parses two hex digits at a time, so "6bc1" gives {0x6b, 0xc1}. An odd trailing digit is dropped
// by the i + 1 bound, and a non-hex pair makes std::stoi throw.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The AES-256 key of the published block-cipher examples, with its first two
// example blocks.
const Bytes kKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kPlain1 = fromHex("6bc1bee22e409f96e93d7e117393172a");
const Bytes kCipher1 = fromHex("f3eed1bdb5d2a03c064b5a7e3db181f8");
const Bytes kPlain2 = fromHex("ae2d8a571e03ac9c9eb76fac45af8e51");
const Bytes kCipher2 = fromHex("591ccb10d410ed26dc5ba74a31362870");

class AesTest : public ::testing::Test {
protected:
    // Returns the key handle the host hands out, or 0 when the host refuses the request, as the
    // expansion test checks.
    uintptr_t expand(const Bytes& key, uint32_t direction, uint32_t bits = 256) {
        AesKeyRequest request = {24, 0, key.data(), bits, direction};
        return static_cast<uintptr_t>(
            host.functions()->callService(u"Crypto/ExpandAESKey", reinterpret_cast<uintptr_t>(&request), 0));
    }

    // length is passed separately from the buffer, so the refusal test can announce lengths such
    // as 31 or 0 on a 32-byte buffer.
    intptr_t transform(const char16_t* service, uintptr_t key, Bytes& data, uint32_t length) {
        AesDataRequest request = {};
        request.structSize = 48;
        request.data = data.data();
        request.length = length;
        request.key = key;
        request.hostValue28 = 2;
        return host.functions()->callService(service, reinterpret_cast<uintptr_t>(&request), 0);
    }

    // encrypt and decrypt always cover the whole buffer.
    intptr_t encrypt(uintptr_t key, Bytes& data) { return transform(u"Crypto/AESEncrypt", key, data, data.size()); }
    intptr_t decrypt(uintptr_t key, Bytes& data) { return transform(u"Crypto/AESDecrypt", key, data, data.size()); }

    // gtest builds a new fixture for each test, so every test starts with a fresh Host and no live
    // keys.
    Host host;
};

TEST_F(AesTest, KnownAnswerForCbcWithZeroIv) {
    // With a zero IV the first block is the plain block cipher; the second is
    // chained: the cipher of (plain2 xor cipher1). Choosing plain2 so that the
    // xor gives the second example block checks the chaining.
    Bytes second(16);
    // With second = kPlain2 xor kCipher1, chaining computes E(second xor kCipher1) = E(kPlain2),
    // so the second cipher block must equal kCipher2.
    for (size_t i = 0; i < 16; ++i) {
        second[i] = kPlain2[i] ^ kCipher1[i];
    }
    Bytes data = kPlain1;
    data.insert(data.end(), second.begin(), second.end());
    // Keeps the plaintext, because encryption overwrites data in place.
    const Bytes plain = data;

    const uintptr_t enc = expand(kKey, CV_AES_ENCRYPT);
    const uintptr_t dec = expand(kKey, CV_AES_DECRYPT);
    ASSERT_NE(enc, 0u);
    ASSERT_NE(dec, 0u);
    // Expansions for the two directions get distinct handles.
    EXPECT_NE(enc, dec);
    ASSERT_EQ(encrypt(enc, data), 0);
    Bytes expected = kCipher1;
    expected.insert(expected.end(), kCipher2.begin(), kCipher2.end());
    EXPECT_EQ(data, expected);

    // The last recorded call is the encryption. Its copies of the buffer before and after, and of
    // the key, must match what the test passed and expected.
    const RecordedCall& recorded = host.calls().back();
    EXPECT_TRUE(std::equal(recorded.dataBefore.begin(), recorded.dataBefore.end(), plain.begin(), plain.end()));
    EXPECT_TRUE(std::equal(recorded.dataAfter.begin(), recorded.dataAfter.end(), expected.begin(), expected.end()));
    EXPECT_TRUE(std::equal(recorded.aesKey.begin(), recorded.aesKey.end(), kKey.begin(), kKey.end()));

    // Decrypting with the decryption handle must restore the original two blocks in place.
    ASSERT_EQ(decrypt(dec, data), 0);
    EXPECT_EQ(data, plain);
}

TEST_F(AesTest, EqualBlocksInOneBufferDifferButEqualBuffersMatch) {
    const uintptr_t enc = expand(kKey, CV_AES_ENCRYPT);
    Bytes a(48, 0x41);
    Bytes b(48, 0x41);
    ASSERT_EQ(encrypt(enc, a), 0);
    ASSERT_EQ(encrypt(enc, b), 0);
    // The 48 bytes of 0x41 form three equal blocks, yet chaining makes the first two cipher blocks
    // differ.
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, a.begin() + 16));
    EXPECT_EQ(a, b);  // every call starts from the same IV
}

TEST_F(AesTest, RefusesBadRequestsWithoutTouchingTheBuffer) {
    const uintptr_t enc = expand(kKey, CV_AES_ENCRYPT);
    const uintptr_t dec = expand(kKey, CV_AES_DECRYPT);
    struct Case {
        const char16_t* service;
        uintptr_t key;
        uint32_t length;
        intptr_t expected;
    };
    // The cases use the key of the wrong direction, handle 0, a handle that was never issued,
    // lengths that are not a multiple of 16, and a length of 0, which succeeds. Every case must
    // leave the 32 bytes untouched.
    const Case cases[] = {
        {u"Crypto/AESEncrypt", dec, 32, host_error::wrongDirection},
        {u"Crypto/AESDecrypt", enc, 32, host_error::wrongDirection},
        {u"Crypto/AESEncrypt", 0, 32, host_error::notFound},
        {u"Crypto/AESEncrypt", enc + 1, 32, host_error::notFound},
        {u"Crypto/AESEncrypt", enc, 31, host_error::badLength},
        {u"Crypto/AESDecrypt", dec, 17, host_error::badLength},
        {u"Crypto/AESEncrypt", enc, 0, 0},  // empty: success, nothing changes
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh buffer, so a change by an earlier case cannot hide a later
        // one.
        Bytes data(32, 0x5A);
        EXPECT_EQ(transform(c.service, c.key, data, c.length), c.expected) << toUtf8(c.service) << " " << c.length;
        EXPECT_EQ(data, Bytes(32, 0x5A));
    }
}

TEST_F(AesTest, ExpansionRefusesOtherSizesAndDirectionsAndFreedKeysAreGone) {
    EXPECT_EQ(expand(kKey, CV_AES_ENCRYPT, 128), 0u);
    // The host read 16 bytes of key, that is 128 / 8, before refusing that size.
    EXPECT_EQ(host.calls().back().aesKey.size(), 16u);
    // Directions 0 and 3 are refused, as is a null key pointer below.
    EXPECT_EQ(expand(kKey, 0), 0u);
    EXPECT_EQ(expand(kKey, 3), 0u);
    AesKeyRequest noKey = {24, 0, nullptr, 256, CV_AES_ENCRYPT};
    EXPECT_EQ(host.functions()->callService(u"Crypto/ExpandAESKey", reinterpret_cast<uintptr_t>(&noKey), 0), 0);
    // None of the refused expansions left a key behind.
    EXPECT_TRUE(host.liveAesKeys().empty());

    const uintptr_t first = expand(kKey, CV_AES_ENCRYPT);
    const uintptr_t second = expand(kKey, CV_AES_ENCRYPT);
    // Live keys are listed in the order they were created.
    EXPECT_EQ(host.liveAesKeys(), (std::vector<uintptr_t>{first, second}));
    EXPECT_EQ(host.functions()->callService(u"Crypto/FreeAESKey", first, 0), 0);
    // Freeing the same handle twice fails the second time.
    EXPECT_EQ(host.functions()->callService(u"Crypto/FreeAESKey", first, 0), host_error::notFound);
    EXPECT_EQ(host.liveAesKeys(), std::vector<uintptr_t>{second});
    Bytes data(16);
    // A freed handle can no longer encrypt.
    EXPECT_EQ(encrypt(first, data), host_error::notFound);
    EXPECT_NE(expand(kKey, CV_AES_ENCRYPT), first);  // handles are not reused
}

TEST_F(AesTest, InjectedFaults) {
    const uintptr_t enc = expand(kKey, CV_AES_ENCRYPT);
    const uintptr_t dec = expand(kKey, CV_AES_DECRYPT);
    host.failAesKeyExpansion(true);
    EXPECT_EQ(expand(kKey, CV_AES_ENCRYPT), 0u);
    host.failAesKeyExpansion(false);

    // While set, this code is returned by every encryption, and the buffer stays unchanged.
    // Passing 0 switches the fault off.
    host.failAesEncrypt(0x1234);
    Bytes data(16, 1);
    EXPECT_EQ(encrypt(enc, data), 0x1234);
    EXPECT_EQ(data, Bytes(16, 1));
    EXPECT_EQ(decrypt(dec, data), 0);  // the other direction still works
    host.failAesEncrypt(0);
    host.failAesDecrypt(-7);
    EXPECT_EQ(encrypt(enc, data), 0);
    // The decryption fault leaves encryption working.
    EXPECT_EQ(decrypt(dec, data), -7);
}

}  // namespace
}  // namespace cvhost
