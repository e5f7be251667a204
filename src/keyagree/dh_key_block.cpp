#include "keyagree/dh_key_block.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

#include "keyagree/dh_group.h"
#include "platform/wide_string.h"
#include "plugin/plugin_state.h"

namespace cv {

const uint8_t kDhModulus[kDhBytes] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// 2^1023 + 2
const uint8_t kDhBase[kDhBytes] = {
    0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
};

namespace {

struct BnFree {
    void operator()(BIGNUM* n) const noexcept { BN_clear_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

} // namespace

DhGroup::~DhGroup() {
    BN_MONT_CTX_free(montgomery_);
    BN_free(modulusMinusOne_);
    BN_free(modulus_);
}

bool DhGroup::ready() noexcept {
    if (montgomery_) return true;
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr modulus(BN_bin2bn(kDhModulus, kDhBytes, nullptr));
    BnPtr minusOne(BN_bin2bn(kDhModulus, kDhBytes, nullptr));
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    if (!ctx || !modulus || !minusOne || !mont || !BN_sub_word(minusOne.get(), 1) ||
        !BN_MONT_CTX_set(mont, modulus.get(), ctx.get())) {
        BN_MONT_CTX_free(mont);
        return false;
    }
    modulus_ = modulus.release();
    modulusMinusOne_ = minusOne.release();
    montgomery_ = mont;
    return true;
}

void wipeKeyBlock(DhKeyBlock& block) noexcept { OPENSSL_cleanse(&block, sizeof block); }

namespace {

// base^exponent mod p with a constant-time exponentiation; null on failure
// or when the result is zero.
BnPtr power(const uint8_t base[kDhBytes], const uint8_t exponent[kDhBytes]) noexcept {
    DhGroup& group = getPluginState().dhGroup;
    if (!group.ready()) return nullptr;
    BnPtr b(BN_bin2bn(base, kDhBytes, nullptr));
    BnPtr e(BN_bin2bn(exponent, kDhBytes, nullptr));
    BnPtr result(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!b || !e || !result || !ctx) return nullptr;
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(result.get(), b.get(), e.get(), group.modulus(), ctx.get(), group.montgomery()))
        return nullptr;
    if (BN_is_zero(result.get())) return nullptr;
    return result;
}

} // namespace

int modExp(const uint8_t base[kDhBytes], const uint8_t exponent[kDhBytes], uint8_t out[kDhBytes]) noexcept {
    BnPtr result = power(base, exponent);
    if (!result) return 0;
    BN_bn2bin(result.get(), out);
    return 1;
}

void generateKeyPair(DhKeyBlock& block, RandomFill random) noexcept {
    wipeKeyBlock(block);
    if (!random || !random(block.privateExponent, kDhBytes)) {
        OPENSSL_cleanse(block.privateExponent, kDhBytes);
        return;
    }
    BnPtr publicNumber = power(kDhBase, block.privateExponent);
    if (!publicNumber || BN_bn2binpad(publicNumber.get(), block.publicValue, kDhBytes) != int(kDhBytes)) return;
    block.publicValid = 1;
}

bool isAcceptablePeerValue(const uint8_t peerValue[kDhBytes]) noexcept {
    DhGroup& group = getPluginState().dhGroup;
    if (!group.ready()) return false;
    BnPtr y(BN_bin2bn(peerValue, kDhBytes, nullptr));
    if (!y) return false;
    return BN_cmp(y.get(), BN_value_one()) > 0 && BN_cmp(y.get(), group.modulusMinusOne()) < 0;
}

void deriveSharedSecret(DhKeyBlock& block, const uint8_t peerValue[kDhBytes]) noexcept {
    if (!isAcceptablePeerValue(peerValue)) return;
    if (modExp(peerValue, block.privateExponent, block.sharedSecret) == 1) block.keyEstablished = 1;
}

char16_t* bytesToHex(const uint8_t* bytes) noexcept {
    if (!bytes) return nullptr;
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    char16_t digits[2 * kDhBytes + 1];
    for (size_t i = 0; i < kDhBytes; ++i) {
        digits[2 * i] = kDigits[bytes[i] >> 4];
        digits[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    digits[2 * kDhBytes] = 0;
    return dupWide(digits);
}

uint8_t hexDigitValue(char16_t unit) noexcept {
    if (unit >= u'0' && unit <= u'9') return uint8_t(unit - u'0');
    if (unit >= u'A' && unit <= u'F') return uint8_t(unit - u'A' + 10);
    if (unit >= u'a' && unit <= u'f') return uint8_t(unit - u'a' + 10);
    return 0;
}

} // namespace cv
