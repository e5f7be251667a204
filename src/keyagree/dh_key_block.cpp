/*
 * Diffie-Hellman operations over the fixed group, built on OpenSSL big numbers. power() is the
 * constant-time exponentiation shared by modExp, generateKeyPair and deriveSharedSecret. It calls
 * group.ready() each time, so the group context is built on the first operation. Temporaries are
 * held in BnPtr and cleared when freed.
 */
#include "keyagree/dh_key_block.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "keyagree/bn_owners.h"

namespace cv {

void wipeKeyBlock(DhKeyBlock& block) noexcept { OPENSSL_cleanse(&block, sizeof block); }

namespace {

// base^exponent mod p with a constant-time exponentiation; null on failure
// or when the result is zero.
BnPtr power(const uint8_t base[kDhBytes], const uint8_t exponent[kDhBytes], DhGroup& group) noexcept {
    if (!group.ready()) return nullptr;
    BnPtr b(BN_bin2bn(base, kDhBytes, nullptr));
    BnPtr e(BN_bin2bn(exponent, kDhBytes, nullptr));
    BnPtr result(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!b || !e || !result || !ctx) return nullptr;
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(result.get(), b.get(), e.get(), group.modulus(), ctx.get(), group.montgomery()))
        return nullptr;
    // A zero result counts as failure, so neither a public value nor a shared secret is ever zero.
    if (BN_is_zero(result.get())) return nullptr;
    return result;
}

} // namespace

int modExp(const uint8_t base[kDhBytes], const uint8_t exponent[kDhBytes], uint8_t out[kDhBytes], DhGroup& group) noexcept {
    BnPtr result = power(base, exponent, group);
    if (!result) return 0;
    BN_bn2bin(result.get(), out);
    return 1;
}

void generateKeyPair(DhKeyBlock& block, DhGroup& group, RandomFill random) noexcept {
    // Wiping first clears publicValid and keyEstablished, so any failure below leaves a block with
    // no usable key.
    wipeKeyBlock(block);
    if (!random || !random(block.privateExponent, kDhBytes)) {
        // A failed draw may have written some bytes, so they are wiped and no partial exponent
        // remains.
        OPENSSL_cleanse(block.privateExponent, kDhBytes);
        return;
    }
    BnPtr publicNumber = power(kDhBase, block.privateExponent, group);
    // Padding to exactly 128 bytes keeps publicValue fixed-width; on any failure publicValid stays
    // 0.
    if (!publicNumber || BN_bn2binpad(publicNumber.get(), block.publicValue, kDhBytes) != int(kDhBytes)) return;
    block.publicValid = 1;
}

bool isAcceptablePeerValue(const uint8_t peerValue[kDhBytes], DhGroup& group) noexcept {
    if (!group.ready()) return false;
    BnPtr y(BN_bin2bn(peerValue, kDhBytes, nullptr));
    if (!y) return false;
    // Both comparisons are strict. For example, with p = 23 only 2 through 21 pass.
    return BN_cmp(y.get(), BN_value_one()) > 0 && BN_cmp(y.get(), group.modulusMinusOne()) < 0;
}

void deriveSharedSecret(DhKeyBlock& block, const uint8_t peerValue[kDhBytes], DhGroup& group) noexcept {
    if (!isAcceptablePeerValue(peerValue, group)) return;
    if (modExp(peerValue, block.privateExponent, block.sharedSecret, group) == 1) block.keyEstablished = 1;
}

} // namespace cv
