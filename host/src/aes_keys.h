// The host's AES service: expanded keys behind opaque handles, and the
// in-place transform of Crypto/AESEncrypt and Crypto/AESDecrypt.
#ifndef CVHOST_AES_KEYS_H
#define CVHOST_AES_KEYS_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cvhost/host.h"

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

class Host::AesKeys {
public:
    // A new handle, never 0 and never reused, for a 32-byte key.
    uintptr_t add(const uint8_t* key, uint32_t direction);
    // False when the handle is not live.
    bool remove(uintptr_t handle);
    const AesKey* find(uintptr_t handle) const;
    std::vector<uintptr_t> handles() const;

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
