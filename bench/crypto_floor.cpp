/*
 * Implements the OpenSSL-only baselines: AES-CBC through EVP, a repeating sample text, a raw
 * modular exponentiation, and one message's encrypt, encode, decode and decrypt. RawModExp builds
 * its numbers once in the constructor and each run reuses them, storing success in ok_.
 * MessageFloor sizes its buffers in the constructor so that run only fills them, and roundTrips
 * checks the last run.
 */
#include "crypto_floor.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "keyagree/dh_key_block.h"

namespace cvbench {

bool aesCbcInPlace(const uint8_t key[32], bool encrypt, uint8_t* data, size_t length) {
    // EVP takes int lengths; with padding off, the update must write exactly length bytes and the
    // final call must add none, or the result is false.
    if (length > size_t(INT_MAX)) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    const uint8_t iv[16] = {};
    int written = 0;
    uint8_t tail[32];
    int tailLength = 0;
    const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, data, &written, data, int(length)) == 1 && size_t(written) == length &&
                    EVP_CipherFinal_ex(ctx, tail, &tailLength) == 1 && tailLength == 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::u16string sampleText(size_t chars) {
    static constexpr char16_t kPattern[] = u"Zażółć gęślą jaźń, the quick brown fox 0123456789. ";
    // sizeof counts the terminating zero, hence the minus one.
    constexpr size_t kPatternLength = sizeof kPattern / sizeof kPattern[0] - 1;
    std::u16string text;
    text.reserve(chars);
    for (size_t i = 0; i < chars; ++i) text.push_back(kPattern[i % kPatternLength]);
    return text;
}

RawModExp::RawModExp(Kind kind) : kind_(kind) {
    uint8_t exponent[cv::kDhBytes];
    // Any failure returns early with ok_ still false; the destructor frees whatever was allocated.
    if (RAND_bytes(exponent, sizeof exponent) != 1) return;
    // Setting the top bit keeps the exponent's bit length at the full width.
    exponent[0] |= 0x80;
    modulus_ = BN_bin2bn(cv::kDhModulus, cv::kDhBytes, nullptr);
    base_ = BN_bin2bn(cv::kDhBase, cv::kDhBytes, nullptr);
    exponent_ = BN_bin2bn(exponent, sizeof exponent, nullptr);
    result_ = BN_new();
    ctx_ = BN_CTX_new();
    if (!modulus_ || !base_ || !exponent_ || !result_ || !ctx_) return;
    if (kind_ != Kind::plain) BN_set_flags(exponent_, BN_FLG_CONSTTIME);
    if (kind_ == Kind::constantTimeMont) {
        mont_ = BN_MONT_CTX_new();
        if (!mont_ || !BN_MONT_CTX_set(mont_, modulus_, ctx_)) return;
    }
    ok_ = true;
}

RawModExp::~RawModExp() {
    BN_MONT_CTX_free(mont_);
    BN_CTX_free(ctx_);
    BN_free(result_);
    BN_clear_free(exponent_);
    BN_free(base_);
    BN_free(modulus_);
}

void RawModExp::run() {
    if (kind_ == Kind::constantTimeMont) {
        // Each run overwrites ok_, so ok() reports the latest run.
        ok_ = BN_mod_exp_mont_consttime(result_, base_, exponent_, modulus_, ctx_, mont_) == 1;
    } else {
        ok_ = BN_mod_exp(result_, base_, exponent_, modulus_, ctx_) == 1;
    }
}

MessageFloor::MessageFloor(size_t chars) : text_(sampleText(chars)) {
    RAND_bytes(key_, sizeof key_);
    const size_t bytes = (chars + 1) * sizeof(char16_t);
    // Example: 100 chars give 202 bytes with the terminator, padded to 208; encoded_ gets
    // 208/3*4+8 = 284 bytes, enough for 280 Base64 characters and a zero.
    plain_.resize((bytes + 15) / 16 * 16);
    encoded_.resize(plain_.size() / 3 * 4 + 8);
    decoded_.resize(encoded_.size());
}

void MessageFloor::run() {
    const size_t textBytes = (text_.size() + 1) * sizeof(char16_t);
    std::memcpy(plain_.data(), text_.c_str(), textBytes);
    std::memset(plain_.data() + textBytes, 0, plain_.size() - textBytes);
    aesCbcInPlace(key_, true, plain_.data(), plain_.size());
    const int encodedLength = EVP_EncodeBlock(encoded_.data(), plain_.data(), int(plain_.size()));
    const int decodedLength = EVP_DecodeBlock(decoded_.data(), encoded_.data(), encodedLength);
    // EVP_DecodeBlock counts the bytes its '=' padding stands for.
    const int padding = (encodedLength > 0 && encoded_[encodedLength - 1] == '=') +
                        (encodedLength > 1 && encoded_[encodedLength - 2] == '=');
    // For 208 bytes the encoding ends in two '=', DecodeBlock returns 210, and 208 bytes are
    // decrypted.
    if (decodedLength >= padding) aesCbcInPlace(key_, false, decoded_.data(), size_t(decodedLength - padding));
}

bool MessageFloor::roundTrips() const {
    // Compares the text with its terminator against the start of decoded_.
    return std::memcmp(decoded_.data(), text_.c_str(), (text_.size() + 1) * sizeof(char16_t)) == 0;
}

}  // namespace cvbench
