#include "session/contact_session.h"

#include <cstring>
#include <new>

#include "platform/wide_string.h"
#include "plugin/host_calls.h"
#include "plugin/plugin_state.h"

namespace cv {
namespace {

constexpr uint32_t kAesKeyBits = 256;
constexpr uint32_t kAesDataValue = 2;

uintptr_t expandKey(const uint8_t* key, uint32_t direction) noexcept {
    AesKeyRequest request{};
    request.structSize = sizeof(AesKeyRequest);
    request.key = key;
    request.keyBits = kAesKeyBits;
    request.direction = direction;
    const intptr_t handle = callHost(u"Crypto/ExpandAESKey", &request);
    return handle == kNoHost ? 0 : uintptr_t(handle);
}

void freeKey(uintptr_t& handle) noexcept {
    if (handle != 0) callHost(u"Crypto/FreeAESKey", handle);
    handle = 0;
}

intptr_t transform(const char16_t* service, ByteBuffer& buffer, uintptr_t key) noexcept {
    AesDataRequest request{};
    request.structSize = sizeof(AesDataRequest);
    request.data = buffer.data();
    request.length = buffer.length();
    request.key = key;
    request.hostValue28 = kAesDataValue;
    return callHost(service, &request);
}

// The lines one direction logs.
struct Direction {
    uint32_t code;
    const char16_t* service;
    const char16_t* expandFailed;
    const char16_t* noKey;
    const char16_t* failed;
};
constexpr Direction kEncrypt{CV_AES_ENCRYPT, u"Crypto/AESEncrypt", u"Expanding encryption AES key failed",
                             u"Encryption impossible, no key set", u"Encryption failed, err=0x%X"};
constexpr Direction kDecrypt{CV_AES_DECRYPT, u"Crypto/AESDecrypt", u"Expanding decryption AES key failed",
                             u"Decryption impossible, no key set", u"Decryption failed, err=0x%X"};

void setKey(uintptr_t& handle, const uint8_t* key, const Direction& direction) noexcept {
    freeKey(handle);
    handle = expandKey(key, direction.code);
    if (handle == 0) logLine(direction.expandFailed);
}

bool transformWith(uintptr_t handle, ByteBuffer& buffer, const Direction& direction) noexcept {
    if (handle == 0) {
        logLine(direction.noKey);
        return false;
    }
    const intptr_t result = transform(direction.service, buffer, handle);
    if (result != 0) {
        logLine(direction.failed, lowBits(result));
        return false;
    }
    return true;
}

} // namespace

AesKeyHandles::~AesKeyHandles() {
    freeKey(encryptionKey);
    freeKey(decryptionKey);
}

void AesKeyHandles::setEncryptionKey(const uint8_t* key) noexcept { setKey(encryptionKey, key, kEncrypt); }
void AesKeyHandles::setDecryptionKey(const uint8_t* key) noexcept { setKey(decryptionKey, key, kDecrypt); }
bool AesKeyHandles::encryptBuffer(ByteBuffer& buffer) noexcept { return transformWith(encryptionKey, buffer, kEncrypt); }
bool AesKeyHandles::decryptBuffer(ByteBuffer& buffer) noexcept { return transformWith(decryptionKey, buffer, kDecrypt); }

OwnedContact::OwnedContact() noexcept {
    std::memset(&record, 0, sizeof record);
    record.structSize = sizeof(ContactRecord);
}

OwnedContact::OwnedContact(const ContactRecord& source) noexcept : OwnedContact() {
    record.contactId = dupWide(source.contactId);
    record.netClass = dupWide(source.netClass);
    record.netId = source.netId;
}

OwnedContact::~OwnedContact() {
    freeWide(record.contactId);
    freeWide(record.netClass);
}

ContactSession::ContactSession() noexcept {
    wipeKeyBlock(dhKeys);
    renewKeyPair();
}

ContactSession::ContactSession(const ContactRecord& source) noexcept : contact(source) {
    wipeKeyBlock(dhKeys);
    renewKeyPair();
}

ContactSession::~ContactSession() { wipeKeyBlock(dhKeys); }

bool ContactSession::appendPending(const MessageRecord& message) noexcept {
    try {
        PendingMessage copy(message);
        if (!copy.intact()) return false;
        pending.push_back(std::move(copy));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void ContactSession::renewKeyPair() noexcept { generateKeyPair(dhKeys, drawRandom); }

void ContactSession::rememberAnswered(const uint8_t peerValue[kDhBytes]) noexcept {
    std::memcpy(answeredPeerValue_, peerValue, kDhBytes);
    hasAnswered_ = true;
}

bool ContactSession::alreadyAnswered(const uint8_t peerValue[kDhBytes]) const noexcept {
    return hasAnswered_ && std::memcmp(answeredPeerValue_, peerValue, kDhBytes) == 0;
}

} // namespace cv
