/*
 * Builds and tears down a session's state. Each constructor wipes the DH key block and then draws
 * a fresh key pair through the env's group and random source, and the destructor wipes the block
 * again. OwnedContact duplicates the two contact strings, so the session keeps them after the
 * caller's record is gone. Key-offer bookkeeping is kept in plain fields changed by small methods.
 */
#include "session/contact_session.h"

#include <cstring>
#include <new>

#include "util/wide_string.h"

namespace cv {

OwnedContact::OwnedContact() noexcept {
    // Zeroing first leaves every field that is not copied at 0; structSize is then the only other
    // value set.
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

ContactSession::ContactSession(const SessionEnv& env) noexcept : aes(*env.host), env_(&env) {
    wipeKeyBlock(dhKeys);
    renewKeyPair();
}

ContactSession::ContactSession(const ContactRecord& source, const SessionEnv& env) noexcept
    : aes(*env.host), contact(source), env_(&env) {
    wipeKeyBlock(dhKeys);
    renewKeyPair();
}

ContactSession::~ContactSession() { wipeKeyBlock(dhKeys); }

bool ContactSession::appendPending(const MessageRecord& message) noexcept {
    try {
        // A copy that lost a present string is dropped rather than queued with a missing field. A
        // bad_alloc from growing the vector also returns false with nothing queued.
        PendingMessage copy(message);
        if (!copy.intact()) return false;
        pending.push_back(std::move(copy));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void ContactSession::renewKeyPair() noexcept { generateKeyPair(dhKeys, *env_->group, env_->random); }

void ContactSession::startRenewal() noexcept {
    // The order matters: first the new pair, then the offer is marked unsent so the next message
    // carries it, and the count restarts at 0.
    renewKeyPair();
    keyOfferSent_ = false;
    sentCounter_ = 0;
}

void ContactSession::rememberAnswered(const uint8_t peerValue[kDhBytes]) noexcept {
    std::memcpy(answeredPeerValue_, peerValue, kDhBytes);
    hasAnswered_ = true;
}

bool ContactSession::alreadyAnswered(const uint8_t peerValue[kDhBytes]) const noexcept {
    // Before the first rememberAnswered this is false for every value.
    return hasAnswered_ && std::memcmp(answeredPeerValue_, peerValue, kDhBytes) == 0;
}

} // namespace cv
