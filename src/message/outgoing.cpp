/*
 * Routes outgoing chat messages of contacts that have a session so that none leaves unsealed. The
 * first message triggers a key offer and is held, later ones are held until a key is agreed, and
 * after that each is sealed and sent directly. Once too many have been sent under an offer, a new
 * key pair is made and offered.
 */
#include <new>

#include "keyagree/key_exchange.h"
#include "message/envelope.h"
#include "message/message_paths.h"
#include "plugin/host_calls.h"
#include "plugin/plugin_state.h"
#include "session/session_registry.h"

namespace cv {
namespace {

// Once more than 100 messages have passed through sendSealed since the counter was reset, the next
// message starts a new key pair and offer.
constexpr int32_t kRekeyThreshold = 100;

void holdMessage(ContactSession& session, const MessageRecord& message) noexcept {
    if (!session.appendPending(message)) logLine(u"Out of memory, message dropped");
}

void offerAndHold(ContactSession& session, const MessageRecord& message) noexcept {
    sendKeyOffer(session, message);
    holdMessage(session, message);
}

// The counter below grows even when sealing or sending failed.
void sendSealed(ContactSession& session, const MessageRecord& message) noexcept {
    PendingMessage copy = PendingMessage::withoutTexts(message);
    if (!copy.intact()) {
        logLine(u"Out of memory, message dropped");
    } else if (!encryptFields(message, copy, session)) {
        logLine(u"Message not sent, it could not be encrypted");
    } else {
        const intptr_t result = callProtocol(copy.record().contact, u"PFMessageSend", copy.asRecord());
        if (result == 0) {
            // The original plain record is echoed, not the sealed copy.
            showMessage(message);
        } else {
            logLine(u"Sending encrypted message failed, err=%d", lowBitsSigned(result));
        }
    }
    ++session.sentCounter;
}

} // namespace

intptr_t onBeforeSend(uintptr_t wParam, intptr_t, void*) noexcept {
    const auto* message = reinterpret_cast<const MessageRecord*>(wParam);
    if (!message || !message->text) return 0;
    const uint32_t flags = message->flags;
    if (!(flags & CV_MSG_OUTGOING) || !(flags & CV_MSG_CHAT) || (flags & CV_MSG_SKIP40) || (flags & CV_MSG_SKIP10))
        return 0;
    ContactKey key;
    if (!usableContactKey(key, message->contact)) return 0;
    ContactSession* session = getPluginState().sessions.find(key.view());
    if (!session) return 0;
    processOutgoingMessage(*session, *message);
    return 1;
}

void processOutgoingMessage(ContactSession& session, const MessageRecord& message) noexcept {
    DhKeyBlock& keys = session.dhKeys;
    // Clearing keyOfferSent makes the branch below send a fresh offer with this message.
    if (session.keyOfferSent && session.sentCounter > kRekeyThreshold) {
        session.renewKeyPair();
        session.keyOfferSent = false;
        session.sentCounter = 0;
    }
    // An unsent offer takes precedence over an agreed key, so after a renewal messages are held
    // until the peer answers the new offer.
    if (!session.keyOfferSent && keys.publicValid) {
        offerAndHold(session, message);
    } else if (keys.keyEstablished) {
        sendSealed(session, message);
    } else if (session.keyOfferSent) {
        holdMessage(session, message);
    } else {
        // No key, no offer out and no public value: the key pair could not be
        // made. Try once more; the message must not leave in the clear.
        session.renewKeyPair();
        if (keys.publicValid) {
            offerAndHold(session, message);
        } else {
            logLine(u"No public key to send");
            logLine(u"Message not sent, it could not be encrypted");
        }
    }
}

} // namespace cv
