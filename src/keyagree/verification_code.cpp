/*
 * Derives a ten-digit code from the padded secret by hashing a fixed label together with it, and
 * formats that code as two space-separated groups of five digits.
 */
#include "keyagree/verification_code.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace cv {
namespace {

constexpr char kLabel[] = "chatVault verification code 1";

} // namespace

bool verificationCode(const uint8_t paddedSecret[kDhBytes], uint64_t& code) noexcept {
    uint8_t input[sizeof kLabel + kDhBytes];
    std::memcpy(input, kLabel, sizeof kLabel); // the terminator separates label and secret
    std::memcpy(input + sizeof kLabel, paddedSecret, kDhBytes);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(input, sizeof input, digest, &digestLength, EVP_sha256(), nullptr) == 1 &&
                        digestLength >= 8;
    // The input holding the secret is wiped before the result is checked, so it is cleared on the
    // failure path too.
    OPENSSL_cleanse(input, sizeof input);
    if (!hashed) return false;
    uint64_t value = 0;
    // The first eight digest bytes are read big-endian into one 64-bit number.
    for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
    OPENSSL_cleanse(digest, sizeof digest);
    code = value % kVerificationCodeRange;
    return true;
}

void formatVerificationCode(uint64_t code, char16_t (&out)[12]) noexcept {
    code %= kVerificationCodeRange;
    // Digits are written right to left and index 5 is skipped for the space; 1234567 gives "00012
    // 34567".
    for (int i = 10; i >= 0; --i) {
        if (i == 5) {
            out[i] = u' ';
            continue;
        }
        out[i] = char16_t(u'0' + code % 10);
        code /= 10;
    }
    out[11] = 0;
}

} // namespace cv
