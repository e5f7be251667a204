// The AES services every host of the plug-in offers in the same mode:
// expanded keys behind opaque handles ("Crypto/ExpandAESKey",
// "Crypto/FreeAESKey") and the in-place transform of "Crypto/AESEncrypt" and
// "Crypto/AESDecrypt". Shared by the test host and the libpurple bridge, so
// two users on different hosts read each other's envelopes.
#ifndef CVHOST_AES_KEYS_H
#define CVHOST_AES_KEYS_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cvhost/host_errors.h"
#include "chatvault/host_api.h"

namespace cvhost {

// One expanded key. The bytes are wiped when it is destroyed.
struct AesKey {
    std::array<uint8_t, 32> bytes{};
    uint32_t direction = 0;
    AesKey() = default;
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;
    ~AesKey();
};

// The live keys of one host. Destroying the store wipes every key.
class AesKeyStore {
public:
    // True for a request "Crypto/ExpandAESKey" accepts: a key, 256 bits and
    // a known direction.
    static bool acceptable(const AesKeyRequest& request);
    // A new handle, never 0 and never reused, for a 32-byte key.
    uintptr_t add(const uint8_t* key, uint32_t direction);
    // "Crypto/ExpandAESKey": a handle, or 0 for a null or unacceptable request.
    uintptr_t expand(const AesKeyRequest* request);
    // False when the handle is not live.
    bool remove(uintptr_t handle);
    const AesKey* find(uintptr_t handle) const;
    std::vector<uintptr_t> handles() const;
    // "Crypto/AESEncrypt" (CV_AES_ENCRYPT) or "Crypto/AESDecrypt"
    // (CV_AES_DECRYPT) on a request: 0 when the data was transformed in
    // place, otherwise a host_error code and the data untouched.
    intptr_t transform(const AesDataRequest* request, uint32_t direction) const;

private:
    std::map<uintptr_t, std::unique_ptr<AesKey>> keys_;
    uintptr_t nextHandle_ = 0xAE5000;
};

// Transforms `length` bytes at `data` in place with AES-256-CBC, an all-zero
// IV and no padding. length must be a multiple of 16 (the caller checks).
// Returns 0 or host_error::cipherFailed.
intptr_t aesCbcInPlace(const AesKey& key, bool encrypt, uint8_t* data, uint32_t length);

}  // namespace cvhost

#endif
