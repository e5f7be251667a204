/*
 * Handles chat messages the protocol reports as received. handleProtocolEvent keeps only incoming
 * chat messages and finds the contact's session. For a key offer from a contact without a session,
 * it first creates one and sets the encryption indicator, then hands the message to
 * dispatchIncoming. dispatchIncoming shows plain text with a notice, opens encrypted text with the
 * session's key handles and routes key offers to importPeerKey. Right after an offer is imported,
 * flushPendingEncrypted sends the held messages sealed, using flow.scratch and the session's
 * pending queue.
 */
#include "flow/key_offers.h"
#include "flow/message_flow.h"
#include "message/envelope.h"
#include "ui/chat_window.h"

namespace cv {

intptr_t handleProtocolEvent(FlowState& flow, const ProtocolEventInfo* info, const MessageRecord* message) noexcept {
    if (!info || info->eventKind != CV_PROTOCOL_EVENT_KIND_MESSAGE || info->eventDetail != CV_PROTOCOL_EVENT_DETAIL_RECEIVED)
        return 0;
    if (!message) return 0;
    if (!(message->flags & CV_MSG_INCOMING) || !(message->flags & CV_MSG_CHAT)) return 0;
    ContactKey key;
    ContactSession* session = flow.sessions.findContact(message->contact, key);
    if (!session) {
        // A zero key length after findContact means no usable key came from the contact, so the
        // message stays with the host.
        if (key.length == 0) return 0;
        // Only a key offer opens a session from the peer's side; any other message from a contact
        // without a session returns 0 and is left to the host.
        if (classifyMessage(*message) != MessageClass::KeyOffer) return 0;
        session = flow.sessions.createSession(key.view(), message->contact);
        if (!session) {
            flow.host.log(u"Out of memory, key offer ignored");
            return 0;
        }
        setEncryptionIndicator(flow.host, flow.moduleHandle, message->contact, true, nullptr);
    }
    dispatchIncoming(flow, *session, *message);
    return 1;
}

void dispatchIncoming(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept {
    switch (classifyMessage(message)) {
    case MessageClass::Plain:
        showMessage(flow.host, message);
        // Plain text from a contact with a session is still shown, followed by a local notice
        // stamped with flow.now().
        showNotice(flow.host, message.contact, u"Ta wiadomość została otrzymana jako niezaszyfrowana", flow.now());
        break;
    case MessageClass::Encrypted:
        // While a new key is being agreed, the key handles of the last
        // agreement still open what the peer sealed before it answers.
        if (session.dhKeys.keyEstablished || session.aes.decryptionKey != 0) {
            // Opened into flow.scratch. The opened record is shown even when the outcome is not
            // Readable, so the user sees what arrived.
            TransientMessage opened(message, flow.scratch);
            const FieldsOpened outcome = opened.open(session);
            showMessage(flow.host, opened.record());
            // Only the NotText outcome passes keysMayDiffer as true, which can start a new key
            // offer; other failures show the plain unreadable notice.
            if (outcome != FieldsOpened::Readable) {
                reportUnreadable(flow, session, message, outcome == FieldsOpened::NotText);
            }
        } else {
            flow.host.log(u"Message received, without knowing session key");
            showMessage(flow.host, message);
            // With neither an established key nor a decryption key, the keys are treated as
            // differing, so the healing path with a fresh offer is taken.
            reportUnreadable(flow, session, message, true);
        }
        break;
    case MessageClass::KeyOffer:
        session.restartSentCount();
        importPeerKey(flow, session, message);
        // Run after the import so that messages held behind this side's own offer go out under the
        // keys the import may have just set.
        flushPendingEncrypted(flow, session);
        break;
    }
}

void flushPendingEncrypted(FlowState& flow, ContactSession& session) noexcept {
    // Without an encryption key the queue is kept, not cleared.
    if (session.pending.empty() || session.aes.encryptionKey == 0) return;
    for (size_t i = 0; i < session.pending.size(); ++i) {
        PendingMessage& held = session.pending[i];
        // A message that fails to seal or to send is skipped without a retry. clearPending below
        // still removes it.
        if (!encryptFields(held, session)) {
            flow.host.log(u"Message not sent, it could not be encrypted");
            continue;
        }
        const intptr_t result = flow.host.callProtocol(held.record().contact, service::kMessageSend, held.asRecord());
        if (!service::kMessageSend.succeeded(result)) {
            flow.host.log(u"Sending encrypted message failed, err=%d", lowBitsSigned(result));
            continue;
        }
        // The echo: what went out, opened again for the sender's own window.
        (void)decryptFields(held, session);
        showMessage(flow.host, held.record());
    }
    // Runs after the loop, so every held message leaves the queue whether it was sent or not.
    session.clearPending();
}

} // namespace cv
