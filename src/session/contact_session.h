// Everything the plug-in knows about the encrypted conversation with one
// contact: AES key handles from the host, the Diffie-Hellman key block, the
// messages held back during key agreement and the state of the key offer.
#pragma once

#include <cstdint>
#include <vector>

#include "keyagree/dh_key_block.h"
#include "message/byte_buffer.h"
#include "plugin/host_api.h"
#include "session/pending_message.h"

namespace cv {

// The two AES key handles the host expanded for a session. Owns them and
// releases both through "Crypto/FreeAESKey" when destroyed, encryption first.
class AesKeyHandles {
public:
    AesKeyHandles() = default;
    ~AesKeyHandles();
    AesKeyHandles(const AesKeyHandles&) = delete;
    AesKeyHandles& operator=(const AesKeyHandles&) = delete;

    // `key` points to at least 32 bytes; a failed expansion leaves 0 and is logged.
    void setEncryptionKey(const uint8_t* key) noexcept;
    void setDecryptionKey(const uint8_t* key) noexcept;

    // Transform the buffer in place through the host. The length must be a
    // multiple of 16 (callers pad or reject). False, logged, on failure.
    [[nodiscard]] bool encryptBuffer(ByteBuffer& buffer) noexcept;
    [[nodiscard]] bool decryptBuffer(ByteBuffer& buffer) noexcept;

    uintptr_t encryptionKey = 0;
    uintptr_t decryptionKey = 0;
};

// A ContactRecord copy that owns its contactId and netClass.
struct OwnedContact {
    OwnedContact() noexcept;
    explicit OwnedContact(const ContactRecord& source) noexcept;
    ~OwnedContact();
    OwnedContact(const OwnedContact&) = delete;
    OwnedContact& operator=(const OwnedContact&) = delete;

    ContactRecord record;
};

class ContactSession {
public:
    // Both build a fresh key pair; the second also copies the contact.
    ContactSession() noexcept;
    explicit ContactSession(const ContactRecord& contact) noexcept;
    ~ContactSession();
    // A session is built once, in place, and never copied: copies would need
    // a key pair of their own.
    ContactSession(const ContactSession&) = delete;
    ContactSession& operator=(const ContactSession&) = delete;

    bool encryptBuffer(ByteBuffer& buffer) noexcept { return aes.encryptBuffer(buffer); }
    bool decryptBuffer(ByteBuffer& buffer) noexcept { return aes.decryptBuffer(buffer); }

    // Appends a copy of the message; false (and nothing queued) when the copy
    // could not be made.
    [[nodiscard]] bool appendPending(const MessageRecord& message) noexcept;
    void clearPending() noexcept { pending.clear(); }

    // Replaces the key pair (wiping the old one) from the plug-in's random source.
    void renewKeyPair() noexcept;

    // Remembers the peer value this side last answered with an offer of its
    // own, so a repeated offer of that value is not answered again.
    void rememberAnswered(const uint8_t peerValue[kDhBytes]) noexcept;
    bool alreadyAnswered(const uint8_t peerValue[kDhBytes]) const noexcept;

    AesKeyHandles aes;
    DhKeyBlock dhKeys;
    std::vector<PendingMessage> pending;
    bool keyOfferSent = false;
    int32_t sentCounter = 0;
    OwnedContact contact;

private:
    uint8_t answeredPeerValue_[kDhBytes] = {};
    bool hasAnswered_ = false;
};

} // namespace cv
