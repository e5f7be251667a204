/*
 * Wraps the host's AES services for one session. setKey frees the old handle, asks the host to
 * expand a 256-bit key for one direction and stores the handle, or 0 when that fails.
 * transformWith refuses to run with a 0 handle; otherwise it passes the buffer in place to that
 * direction's service. A Direction bundles the direction code, the service and the three log
 * lines, so encryption and decryption share one code path. The destructor frees both handles.
 */
#include "session/aes_key_handles.h"

namespace cv {
namespace {

constexpr uint32_t kAesKeyBits = 256;
constexpr uint32_t kAesDataValue = 2;

uintptr_t expandKey(const HostLink& host, const uint8_t* key, uint32_t direction) noexcept {
    AesKeyRequest request{};
    request.structSize = sizeof(AesKeyRequest);
    request.key = key;
    request.keyBits = kAesKeyBits;
    request.direction = direction;
    const intptr_t handle = host.call(service::kExpandAesKey, &request);
    // A handle counts only when the service reports success and the result is not kNoHost.
    // Anything else becomes 0, the "no key" marker that transformWith and freeKey test.
    return service::kExpandAesKey.succeeded(handle) && handle != kNoHost ? uintptr_t(handle) : 0;
}

void freeKey(const HostLink& host, uintptr_t& handle) noexcept {
    if (handle != 0) host.call(service::kFreeAesKey, handle);
    // Zeroing the handle even when it was already 0 means a later free or transform sees no key,
    // never a released handle.
    handle = 0;
}

intptr_t transform(const HostLink& host, const HostService& service, ByteBuffer& buffer, uintptr_t key) noexcept {
    AesDataRequest request{};
    request.structSize = sizeof(AesDataRequest);
    request.data = buffer.data();
    request.length = buffer.length();
    request.key = key;
    request.hostValue28 = kAesDataValue;
    return host.call(service, &request);
}

// The lines one direction logs.
struct Direction {
    uint32_t code;
    const HostService& service;
    const char16_t* expandFailed;
    const char16_t* noKey;
    const char16_t* failed;
};
constexpr Direction kEncrypt{CV_AES_ENCRYPT, service::kAesEncrypt, u"Expanding encryption AES key failed",
                             u"Encryption impossible, no key set", u"Encryption failed, err=0x%X"};
constexpr Direction kDecrypt{CV_AES_DECRYPT, service::kAesDecrypt, u"Expanding decryption AES key failed",
                             u"Decryption impossible, no key set", u"Decryption failed, err=0x%X"};

void setKey(const HostLink& host, uintptr_t& handle, const uint8_t* key, const Direction& direction) noexcept {
    // Freeing first means a replaced key never leaves the old host handle behind. If the new
    // expansion fails, that direction has no key at all rather than the old one.
    freeKey(host, handle);
    handle = expandKey(host, key, direction.code);
    if (handle == 0) host.log(direction.expandFailed);
}

bool transformWith(const HostLink& host, uintptr_t handle, ByteBuffer& buffer, const Direction& direction) noexcept {
    if (handle == 0) {
        host.log(direction.noKey);
        return false;
    }
    const intptr_t result = transform(host, direction.service, buffer, handle);
    if (!direction.service.succeeded(result)) {
        // Only the low 32 bits of the result are logged, in hex. For example, a result of -2 logs
        // err=0xFFFFFFFE.
        host.log(direction.failed, lowBits(result));
        return false;
    }
    return true;
}

} // namespace

AesKeyHandles::~AesKeyHandles() {
    freeKey(*host_, encryptionKey);
    freeKey(*host_, decryptionKey);
}

void AesKeyHandles::setEncryptionKey(const uint8_t* key) noexcept { setKey(*host_, encryptionKey, key, kEncrypt); }
void AesKeyHandles::setDecryptionKey(const uint8_t* key) noexcept { setKey(*host_, decryptionKey, key, kDecrypt); }
bool AesKeyHandles::encryptBuffer(ByteBuffer& buffer) noexcept {
    return transformWith(*host_, encryptionKey, buffer, kEncrypt);
}
bool AesKeyHandles::decryptBuffer(ByteBuffer& buffer) noexcept {
    return transformWith(*host_, decryptionKey, buffer, kDecrypt);
}

} // namespace cv
