// The work OpenSSL itself has to do, with nothing of chatVault around it:
// the baselines the figures are divided by.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvbench {

// AES-256-CBC with an all-zero IV and no padding, in place, through EVP: the
// same calls the test host makes for "Crypto/AESEncrypt" and
// "Crypto/AESDecrypt" (a fresh cipher context per call). length must be a
// multiple of 16.
bool aesCbcInPlace(const uint8_t key[32], bool encrypt, uint8_t* data, size_t length);

// A text of `chars` UTF-16 units, letters with and without diacritics.
std::u16string sampleText(size_t chars);

// One exponentiation in the plug-in's 1024-bit group with a random 1024-bit
// exponent (top bit set), made with one raw OpenSSL call.
class RawModExp {
public:
    enum class Kind {
        plain,            // BN_mod_exp, no flags: the variable-time window method
        constantTime,     // BN_mod_exp with BN_FLG_CONSTTIME on the exponent
        constantTimeMont  // BN_mod_exp_mont_consttime with a cached Montgomery context
    };
    explicit RawModExp(Kind kind);
    ~RawModExp();
    RawModExp(const RawModExp&) = delete;
    RawModExp& operator=(const RawModExp&) = delete;

    void run();
    bool ok() const { return ok_; }

private:
    Kind kind_;
    BIGNUM* modulus_ = nullptr;
    BIGNUM* base_ = nullptr;
    BIGNUM* exponent_ = nullptr;
    BIGNUM* result_ = nullptr;
    BN_CTX* ctx_ = nullptr;
    BN_MONT_CTX* mont_ = nullptr;
    bool ok_ = false;
};

// The cryptographic work of one message end to end: the UTF-16 text with its
// terminator zero-padded to a multiple of 16 bytes, AES encryption, Base64
// encoding (OpenSSL's encoder, 8-bit text), Base64 decoding, AES decryption.
// Buffers are allocated once, so a run does no allocation of its own.
class MessageFloor {
public:
    explicit MessageFloor(size_t chars);
    void run();
    // True when the last run gave the text back.
    bool roundTrips() const;

private:
    std::u16string text_;
    uint8_t key_[32];
    std::vector<uint8_t> plain_;
    std::vector<uint8_t> encoded_;
    std::vector<uint8_t> decoded_;
};

}  // namespace cvbench
