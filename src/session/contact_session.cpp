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

} // namespace

AesKeyHandles::~AesKeyHandles() {
    freeKey(encryptionKey);
    freeKey(decryptionKey);
}

void AesKeyHandles::setEncryptionKey(const uint8_t* key) noexcept {
    freeKey(encryptionKey);
    encryptionKey = expandKey(key, CV_AES_ENCRYPT);
    if (encryptionKey == 0) logLine(u"Expanding encryption AES key failed");
}

void AesKeyHandles::setDecryptionKey(const uint8_t* key) noexcept {
    freeKey(decryptionKey);
    decryptionKey = expandKey(key, CV_AES_DECRYPT);
    if (decryptionKey == 0) logLine(u"Expanding decryption AES key failed");
}

bool AesKeyHandles::encryptBuffer(ByteBuffer& buffer) noexcept {
    if (encryptionKey == 0) {
        logLine(u"Encryption impossible, no key set");
        return false;
    }
    const intptr_t result = transform(u"Crypto/AESEncrypt", buffer, encryptionKey);
    if (result != 0) {
        logLine(u"Encryption failed, err=0x%X", lowBits(result));
        return false;
    }
    return true;
}

bool AesKeyHandles::decryptBuffer(ByteBuffer& buffer) noexcept {
    if (decryptionKey == 0) {
        logLine(u"Decryption impossible, no key set");
        return false;
    }
    const intptr_t result = transform(u"Crypto/AESDecrypt", buffer, decryptionKey);
    if (result != 0) {
        logLine(u"Decryption failed, err=0x%X", lowBits(result));
        return false;
    }
    return true;
}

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
