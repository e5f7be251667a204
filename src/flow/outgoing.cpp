#include "flow/key_offers.h"
#include "flow/message_flow.h"
#include "message/envelope.h"
#include "ui/chat_window.h"

namespace cv {
namespace {

void holdMessage(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept {
    if (!session.appendPending(message)) flow.host.log(u"Out of memory, message dropped");
}

void offerAndHold(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept {
    // Held whether or not the offer went out: the timer's fallback or the
    // next offer decides what becomes of it.
    (void)sendKeyOffer(flow, session, message);
    holdMessage(flow, session, message);
}

void sendSealed(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept {
    TransientMessage sealed(message, flow.scratch);
    if (!sealed.seal(session)) {
        flow.host.log(u"Message not sent, it could not be encrypted");
    } else {
        const intptr_t result = flow.host.callProtocol(sealed.record().contact, service::kMessageSend, sealed.asRecord());
        if (service::kMessageSend.succeeded(result)) {
            showMessage(flow.host, message);
        } else {
            flow.host.log(u"Sending encrypted message failed, err=%d", lowBitsSigned(result));
        }
    }
    session.countSentMessage();
}

} // namespace

intptr_t handleBeforeSend(FlowState& flow, const MessageRecord* message) noexcept {
    if (!message || !message->text) return 0;
    const uint32_t flags = message->flags;
    if (!(flags & CV_MSG_OUTGOING) || !(flags & CV_MSG_CHAT) || (flags & CV_MSG_SKIP40) || (flags & CV_MSG_SKIP10))
        return 0;
    ContactKey key;
    ContactSession* session = flow.sessions.findContact(message->contact, key);
    if (!session) return 0;
    processOutgoingMessage(flow, *session, *message);
    return 1;
}

void processOutgoingMessage(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept {
    const DhKeyBlock& keys = session.dhKeys;
    if (session.dueForRenewal()) session.startRenewal();
    if (!session.keyOfferSent() && keys.publicValid) {
        offerAndHold(flow, session, message);
    } else if (keys.keyEstablished) {
        sendSealed(flow, session, message);
    } else if (session.keyOfferSent()) {
        holdMessage(flow, session, message);
    } else {
        // No key, no offer out and no public value: the key pair could not be
        // made. Try once more; the message must not leave in the clear.
        session.renewKeyPair();
        if (keys.publicValid) {
            offerAndHold(flow, session, message);
        } else {
            flow.host.log(u"No public key to send");
            flow.host.log(u"Message not sent, it could not be encrypted");
        }
    }
}

} // namespace cv
