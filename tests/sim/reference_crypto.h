// Reference arithmetic and crypto for tests and fuzzers that predict what the
// plug-in must produce, written independently of the plug-in's code: the
// fixed group (p and the base g = 2^1023 + 2), y^x mod p and the key it
// gives, the host's AES (AES-256-CBC, zero IV, no padding) and Base64.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cvtest {

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Bn bnFromHex(const char* hex) {
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, hex);
    return Bn(n);
}

inline Bn bnFromBytes(const uint8_t* bytes, size_t length) { return Bn(BN_bin2bn(bytes, int(length), nullptr)); }

inline Bn modulus() {
    return bnFromHex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
        "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F2411"
        "7C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
}

inline Bn base() {
    Bn g(BN_new());
    BN_set_bit(g.get(), 1023);
    BN_add_word(g.get(), 2);
    return g;
}

// p plus a small signed delta.
inline Bn modulusPlus(long delta) {
    Bn n = modulus();
    if (delta >= 0) {
        BN_add_word(n.get(), static_cast<BN_ULONG>(delta));
    } else {
        BN_sub_word(n.get(), static_cast<BN_ULONG>(-delta));
    }
    return n;
}

inline Bn word(BN_ULONG value) {
    Bn n(BN_new());
    BN_set_word(n.get(), value);
    return n;
}

// y^x mod p.
inline Bn power(const BIGNUM* y, const BIGNUM* x) {
    Bn result(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(result.get(), y, x, modulus().get(), ctx);
    BN_CTX_free(ctx);
    return result;
}

// The peer values the plug-in accepts: 2 <= y <= p - 2.
inline bool acceptable(const BIGNUM* y) {
    return BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, modulusPlus(-2).get()) <= 0;
}

// 128 big-endian bytes (n must fit).
inline std::vector<uint8_t> bytes128(const BIGNUM* n) {
    std::vector<uint8_t> out(128);
    BN_bn2binpad(n, out.data(), 128);
    return out;
}

inline std::string hexOf(const uint8_t* bytes, size_t length, bool upper = true) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// 256 upper-case hex digits: the digits of a key offer.
inline std::string hex128(const BIGNUM* n) {
    const std::vector<uint8_t> bytes = bytes128(n);
    return hexOf(bytes.data(), bytes.size());
}

// The AES key two sides agree on from y and x: the first 32 bytes of the
// minimal big-endian encoding of y^x mod p.
inline std::vector<uint8_t> agreedKey(const BIGNUM* y, const std::vector<uint8_t>& x) {
    const Bn secret = power(y, bnFromBytes(x.data(), x.size()).get());
    std::vector<uint8_t> out(size_t(BN_num_bytes(secret.get())));
    BN_bn2bin(secret.get(), out.data());
    out.resize(32);
    return out;
}

// A block (a multiple of 16 bytes) encrypted (encrypt = 1) or decrypted
// (encrypt = 0) as the host does.
template <class Key>
std::vector<uint8_t> hostCipher(const Key& key, std::vector<uint8_t> block, int encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    int written = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, block.data(), &written, block.data(), int(block.size()));
    EVP_CIPHER_CTX_free(ctx);
    return block;
}
template <class Key>
std::vector<uint8_t> hostEncrypt(const Key& key, std::vector<uint8_t> block) {
    return hostCipher(key, std::move(block), 1);
}
template <class Key>
std::vector<uint8_t> hostDecrypt(const Key& key, std::vector<uint8_t> block) {
    return hostCipher(key, std::move(block), 0);
}

// Standard Base64, no line breaks.
inline std::string base64Of(const uint8_t* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size))));
    return out;
}

// The bytes of standard Base64 (empty when it does not decode).
inline std::vector<uint8_t> bytesOfBase64(const std::string& text) {
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return {};
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    out.resize(size_t(n) - padding);
    return out;
}

// UTF-16LE units of a text.
inline std::vector<uint8_t> utf16Block(const std::u16string& text) {
    std::vector<uint8_t> block;
    for (char16_t unit : text) {
        block.push_back(uint8_t(unit));
        block.push_back(uint8_t(unit >> 8));
    }
    return block;
}

// The plain block a field is sealed from: UTF-16LE text, its terminator and
// zero bytes up to a multiple of 16.
inline std::vector<uint8_t> paddedTextBlock(const std::u16string& text) {
    std::vector<uint8_t> block = utf16Block(text);
    block.resize((block.size() + 2 + 15) / 16 * 16);
    return block;
}

// An enveloped field as a peer's plug-in sends it, and the plain block of one
// (what the receiver decrypts, before any check).
template <class Key>
std::string sealedField(const Key& key, const std::u16string& text) {
    const std::vector<uint8_t> sealed = hostEncrypt(key, paddedTextBlock(text));
    return "B64-" + base64Of(sealed.data(), sealed.size());
}
template <class Key>
std::vector<uint8_t> openedBlock(const Key& key, const std::string& field) {
    return hostDecrypt(key, bytesOfBase64(field.substr(4)));
}

} // namespace cvtest
