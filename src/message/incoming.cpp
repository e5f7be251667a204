/*
 * Handles received chat messages. The protocol event hook filters for incoming chat messages,
 * finds or creates the contact's session and passes the message to dispatchIncoming. That function
 * shows plain text with a notice, opens sealed text once a key is agreed, or imports a key offer
 * and then sends the messages held for the contact.
 */
#include "keyagree/key_exchange.h"
#include "message/envelope.h"
#include "message/message_paths.h"
#include "plugin/host_calls.h"
#include "plugin/plugin_state.h"
#include "session/session_registry.h"
#include "ui/contact_menu.h"

namespace cv {

void showMessage(const MessageRecord& message) noexcept { callHost(u"HUB/PFShowMessage", &message); }

void showNotice(const ContactRecord& contact, const char16_t* text) noexcept {
    MessageRecord notice{};
    notice.structSize = sizeof(MessageRecord);
    notice.contact.contactId = contact.contactId;
    notice.contact.netClass = contact.netClass;
    notice.contact.netId = contact.netId;
    notice.text = text;
    notice.flags = CV_MSG_NOTICE | CV_MSG_CHAT;
    notice.time = currentTime();
    showMessage(notice);
}

intptr_t onProtocolEvent(uintptr_t wParam, intptr_t lParam, void*) noexcept {
    const auto* info = reinterpret_cast<const ProtocolEventInfo*>(wParam);
    if (!info || info->eventKind != CV_PROTOCOL_EVENT_KIND_MESSAGE || info->eventDetail != CV_PROTOCOL_EVENT_DETAIL_RECEIVED)
        return 0;
    const auto* message = reinterpret_cast<const MessageRecord*>(lParam);
    if (!message) return 0;
    if (!(message->flags & CV_MSG_INCOMING) || !(message->flags & CV_MSG_CHAT)) return 0;
    ContactKey key;
    if (!usableContactKey(key, message->contact)) return 0;

    SessionRegistry& sessions = getPluginState().sessions;
    ContactSession* session = sessions.find(key.view());
    // Only a key offer creates a session; any other message from a contact without one returns 0
    // untouched.
    if (!session) {
        if (classifyMessage(*message) != MessageClass::KeyOffer) return 0;
        session = sessions.createSession(key.view(), message->contact);
        if (!session) {
            logLine(u"Out of memory, key offer ignored");
            return 0;
        }
        setEncryptionIndicator(message->contact, true, nullptr);
    }
    dispatchIncoming(*session, *message);
    return 1;
}

void dispatchIncoming(ContactSession& session, const MessageRecord& message) noexcept {
    switch (classifyMessage(message)) {
    case MessageClass::Plain:
        showMessage(message);
        showNotice(message.contact, u"Ta wiadomość została otrzymana jako niezaszyfrowana");
        break;
    case MessageClass::Encrypted:
        if (session.dhKeys.keyEstablished) {
            // The copy is made without subject and text, so decryptFields sets each field to its
            // opened form or to a copy of the received one.
            PendingMessage copy = PendingMessage::withoutTexts(message);
            decryptFields(message, copy, session);
            showMessage(copy.record());
        } else {
            // Without an agreed key the sealed text is shown as received.
            logLine(u"Message received, without knowing session key");
            showMessage(message);
        }
        break;
    case MessageClass::KeyOffer:
        // Receiving an offer restarts the count of messages sent under the key.
        session.sentCounter = 0;
        importPeerKey(session, message);
        // Runs after the import so the held messages are sealed under the newly agreed key.
        flushPendingEncrypted(session);
        break;
    }
}

void flushPendingEncrypted(ContactSession& session) noexcept {
    // Nothing is sent without an encryption key, so held messages wait for a later flush.
    if (session.pending.empty() || session.aes.encryptionKey == 0) return;
    char16_t sendName[kNameCapacity];
    for (size_t i = 0; i < session.pending.size(); ++i) {
        PendingMessage& held = session.pending[i];
        if (!encryptFields(held, session)) {
            logLine(u"Message not sent, it could not be encrypted");
            continue;
        }
        formatServiceName(sendName, held.record().contact, u"PFMessageSend");
        const intptr_t result = callHost(sendName, held.asRecord());
        if (result != 0) {
            logLine(u"Sending encrypted message failed, err=%d", lowBitsSigned(result));
            continue;
        }
        // The held record now carries the sealed fields; it is opened again in place so the echoed
        // chat line is readable.
        decryptFields(held, session);
        showMessage(held.record());
    }
    // Every held message is dropped here, including those that failed to seal or send.
    session.clearPending();
}

} // namespace cv
