// AES for the plug-in, in CBC mode with an all-zero IV and no padding.
//
// Why this mode: the request record carries no IV, so the IV must be fixed;
// the plug-in pads every field to a multiple of 16 bytes itself and expects
// the buffer transformed in place at the same length, so no padding may be
// added; and CBC chains the blocks, so repeated blocks inside one field do
// not show in the ciphertext as they would with ECB. Because each field
// starts from the same IV, two equal fields under one key still give equal
// ciphertexts: that is a property of the wire format, not something the
// host can change.
#include "cvhost/aes_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace cvhost {

AesKey::~AesKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

uintptr_t AesKeyStore::add(const uint8_t* key, uint32_t direction) {
    auto entry = std::make_unique<AesKey>();
    std::memcpy(entry->bytes.data(), key, entry->bytes.size());
    entry->direction = direction;
    const uintptr_t handle = nextHandle_;
    nextHandle_ += 0x10;
    keys_.emplace(handle, std::move(entry));
    return handle;
}

bool AesKeyStore::acceptable(const AesKeyRequest& request) {
    return request.key != nullptr && request.keyBits == 256 &&
           (request.direction == CV_AES_ENCRYPT || request.direction == CV_AES_DECRYPT);
}

uintptr_t AesKeyStore::expand(const AesKeyRequest* request) {
    return request != nullptr && acceptable(*request) ? add(request->key, request->direction) : 0;
}

intptr_t AesKeyStore::transform(const AesDataRequest* request, uint32_t direction) const {
    if (request == nullptr) {
        return host_error::missingRecord;
    }
    const AesKey* key = find(request->key);
    if (key == nullptr) {
        return host_error::notFound;
    }
    if (key->direction != direction) {
        return host_error::wrongDirection;
    }
    if (request->length % 16 != 0) {
        return host_error::badLength;
    }
    if (request->length > 0 && request->data == nullptr) {
        return host_error::badRecord;
    }
    return request->length > 0 ? aesCbcInPlace(*key, direction == CV_AES_ENCRYPT, request->data, request->length) : 0;
}

bool AesKeyStore::remove(uintptr_t handle) { return keys_.erase(handle) == 1; }

const AesKey* AesKeyStore::find(uintptr_t handle) const {
    const auto it = keys_.find(handle);
    return it != keys_.end() ? it->second.get() : nullptr;
}

std::vector<uintptr_t> AesKeyStore::handles() const {
    std::vector<uintptr_t> out;
    for (const auto& entry : keys_) {
        out.push_back(entry.first);
    }
    return out;
}

intptr_t aesCbcInPlace(const AesKey& key, bool encrypt, uint8_t* data, uint32_t length) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return host_error::cipherFailed;
    }
    const uint8_t iv[16] = {};
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.bytes.data(), iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    // EVP counts in int; longer buffers go in whole-block pieces, and the
    // context carries the chaining from one piece to the next.
    constexpr uint32_t kPiece = (INT_MAX / 16) * 16;
    for (uint32_t done = 0; ok && done < length;) {
        const uint32_t piece = length - done < kPiece ? length - done : kPiece;
        int written = 0;
        ok = EVP_CipherUpdate(ctx, data + done, &written, data + done, static_cast<int>(piece)) == 1 &&
             static_cast<uint32_t>(written) == piece;
        done += piece;
    }
    uint8_t tail[32];
    int tailLength = 0;
    ok = ok && EVP_CipherFinal_ex(ctx, tail, &tailLength) == 1 && tailLength == 0;
    EVP_CIPHER_CTX_free(ctx);  // also wipes the key schedule
    return ok ? 0 : host_error::cipherFailed;
}

}  // namespace cvhost
