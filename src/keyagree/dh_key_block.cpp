#include "keyagree/dh_key_block.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>
#include <new>

#include "keyagree/dh_group.h"
#include "keyagree/fixed_base_power.h"
#include "platform/wide_string.h"
#include "plugin/plugin_state.h"

namespace cv {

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

const FixedBaseTable* DhGroup::fixedBaseTable() noexcept {
    if (fixedBase_) return fixedBase_.get();
    std::unique_ptr<FixedBaseTable> table(new (std::nothrow) FixedBaseTable);
    if (!table || !buildFixedBaseTable(*table, kDhModulus, kDhBase)) return nullptr;
    fixedBase_ = std::move(table);
    return fixedBase_.get();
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
    const FixedBaseTable* table = getPluginState().dhGroup.fixedBaseTable();
    if (!table) return;
    fixedBasePower(*table, block.privateExponent, block.publicValue);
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
