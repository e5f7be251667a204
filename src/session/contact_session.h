// Everything the plug-in knows about the encrypted conversation with one
// contact: AES key handles from the host, the Diffie-Hellman key block, the
// messages held back during key agreement and the state of the key offer.
#pragma once

#include <cstdint>
#include <vector>

#include "chatvault/host_api.h"
#include "hostlink/host_link.h"
#include "keyagree/dh_key_block.h"
#include "session/aes_key_handles.h"
#include "session/pending_message.h"
#include "util/byte_buffer.h"

namespace cv {

// A side renews its key pair with its next message once it has sent more
// than this many since the last offer.
inline constexpr int32_t kRenewalThreshold = 100;

// What every session needs from its owner: the host, the group context and
// the random source. Owned by the plug-in state; outlives every session.
struct SessionEnv {
    const HostLink* host;
    DhGroup* group;
    RandomFill random;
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
    explicit ContactSession(const SessionEnv& env) noexcept;
    ContactSession(const ContactRecord& contact, const SessionEnv& env) noexcept;
    ~ContactSession();
    // A session is built once, in place, and never copied: copies would need
    // a key pair of their own.
    ContactSession(const ContactSession&) = delete;
    ContactSession& operator=(const ContactSession&) = delete;

    const HostLink& host() const noexcept { return *env_->host; }
    DhGroup& group() const noexcept { return *env_->group; }

    [[nodiscard]] bool encryptBuffer(ByteBuffer& buffer) noexcept { return aes.encryptBuffer(buffer); }
    [[nodiscard]] bool decryptBuffer(ByteBuffer& buffer) noexcept { return aes.decryptBuffer(buffer); }
    // An agreed key the host could expand for sending.
    bool canEncrypt() const noexcept { return dhKeys.keyEstablished && aes.encryptionKey != 0; }

    // Appends a copy of the message; false (and nothing queued) when the copy
    // could not be made.
    [[nodiscard]] bool appendPending(const MessageRecord& message) noexcept;
    void clearPending() noexcept { pending.clear(); }

    // Replaces the key pair (wiping the old one) from the owner's random source.
    void renewKeyPair() noexcept;

    // The key offer's state. keyOfferSent: this side's current public value
    // has gone out. sentCounter: messages sent since the last offer.
    bool keyOfferSent() const noexcept { return keyOfferSent_; }
    int32_t sentCounter() const noexcept { return sentCounter_; }
    void markKeyOfferSent() noexcept { keyOfferSent_ = true; }
    // The peer started a new exchange: this side answers it with an offer.
    void answerNextOffer() noexcept { keyOfferSent_ = false; }
    void countSentMessage() noexcept { ++sentCounter_; }
    void restartSentCount() noexcept { sentCounter_ = 0; }
    // Sent more than kRenewalThreshold messages under the current offer.
    bool dueForRenewal() const noexcept { return keyOfferSent_ && sentCounter_ > kRenewalThreshold; }
    // A fresh key pair whose offer is still to be sent; the count starts over.
    void startRenewal() noexcept;

    // Remembers the peer value this side last answered with an offer of its
    // own, so a repeated offer of that value is not answered again.
    void rememberAnswered(const uint8_t peerValue[kDhBytes]) noexcept;
    bool alreadyAnswered(const uint8_t peerValue[kDhBytes]) const noexcept;

    AesKeyHandles aes;
    DhKeyBlock dhKeys;
    std::vector<PendingMessage> pending;
    OwnedContact contact;

private:
    const SessionEnv* env_;
    int32_t sentCounter_ = 0;
    bool keyOfferSent_ = false;
    bool hasAnswered_ = false;
    uint8_t answeredPeerValue_[kDhBytes] = {};
};

} // namespace cv
