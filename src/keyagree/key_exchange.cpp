/*
 * Runs the key-offer exchange with one contact. sendKeyOffer sends the session's public value as a
 * "DH1-" text through the contact's protocol and starts a host timer. importPeerKey decodes a
 * received offer, derives the shared secret, installs it as both AES keys and answers with its own
 * offer when needed. When a timer expires, onKeyOfferTimer either sends the held messages in plain
 * text and drops the session, or sends them under the key. Live timers are counted per id in the
 * plugin state, so destroyKeyOfferTimers can destroy each one at unload.
 */
#include "keyagree/key_exchange.h"

#include <cstring>
#include <string>

#include "keyagree/dh_key_block.h"
#include "message/message_paths.h"
#include "platform/wide_string.h"
#include "plugin/host_calls.h"
#include "plugin/plugin_state.h"
#include "session/session_registry.h"
#include "ui/contact_menu.h"

namespace cv {
namespace {

constexpr size_t kOfferPrefix = 4;             // "DH1-"
constexpr size_t kMinTimerIdLength = 12;
constexpr uint32_t kKeyOfferFlags = CV_MSG_OUTGOING | CV_MSG_CHAT;
constexpr uint64_t kTimerValue20 = 0;
constexpr uint32_t kTimerValue28 = 1;

void startKeyOfferTimer(const MessageRecord& trigger) noexcept {
    char16_t timerId[kNameCapacity] = {};
    // The id ends in the contact's net class, net id and contact id. onKeyOfferTimer drops
    // kTimerIdPrefix from it and looks up the session by the rest.
    formatWide(timerId, kNameCapacity, u"chatVault/%s/%d/%s", trigger.contact.netClass, int32_t(trigger.contact.netId),
               trigger.contact.contactId);
    TimerRecord timer{};
    timer.structSize = sizeof(TimerRecord);
    timer.timerId = timerId;
    timer.intervalMs = kKeyOfferTimeoutMs;
    timer.callback = &onKeyOfferTimer;
    timer.hostValue20 = kTimerValue20;
    timer.hostValue28 = kTimerValue28;
    callHost(u"HUB/Timer/Create", &timer);
    try {
        // The timer is counted rather than flagged, because a second offer to the same contact
        // creates a timer with the same id.
        ++getPluginState().liveTimers[std::u16string(timerId)];
    } catch (...) {
        // Only the clean-up at unload misses this timer; the host still owns it.
    }
}

void forgetTimer(std::u16string_view timerId) noexcept {
    auto& timers = getPluginState().liveTimers;
    const auto it = timers.find(timerId);
    // The entry is erased only when its count reaches zero; an unknown id is ignored.
    if (it != timers.end() && --it->second <= 0) timers.erase(it);
}

// Decodes the offer's digits into `value`; false (with the log line) when the
// offer is malformed.
bool decodeOffer(const char16_t* text, uint8_t (&value)[kDhBytes]) noexcept {
    const size_t length = wideLength(text);
    // Four units or fewer leave no digits after the prefix, as with "DH1-" alone.
    if (length <= kOfferPrefix) {
        logLine(u"Malformed packet received, packet too small");
        return false;
    }
    const char16_t* digits = text + kOfferPrefix;
    const size_t count = length - kOfferPrefix;
    // An odd digit count, such as 257, logs a size of 0 rather than the byte count.
    if (count % 2 != 0) {
        logLine(u"Malformed packet received, wrong key size (%d)", int32_t(0));
        return false;
    }
    // Any even count other than 256 digits is rejected with its byte count logged; 200 digits log
    // 100. The clamp keeps huge lengths within int32.
    if (count / 2 != kDhBytes) {
        const size_t bytes = count / 2;
        logLine(u"Malformed packet received, wrong key size (%d)", int32_t(bytes > INT32_MAX ? INT32_MAX : bytes));
        return false;
    }
    for (size_t i = 0; i < kDhBytes; ++i) {
        // Units that are not hex digits read as 0 and are not rejected.
        value[i] = uint8_t(hexDigitValue(digits[2 * i]) * 16 + hexDigitValue(digits[2 * i + 1]));
    }
    return true;
}

} // namespace

bool sendKeyOffer(ContactSession& session, const MessageRecord& trigger) noexcept {
    if (!trigger.contact.contactId || !trigger.contact.netClass) return false;
    // Without a valid public value bytesToHex gets null and returns null, which ends the send
    // here.
    OwnedWide digits(bytesToHex(session.dhKeys.publicValid ? session.dhKeys.publicValue : nullptr));
    if (!digits) {
        logLine(u"No public key to send");
        return false;
    }
    // Four prefix units, 256 hex digits and the terminator.
    char16_t offer[kOfferPrefix + 2 * kDhBytes + 1];
    formatWide(offer, sizeof offer / sizeof offer[0], u"DH1-%s", digits.get());

    MessageRecord record{};
    record.structSize = sizeof(MessageRecord);
    record.contact.contactId = trigger.contact.contactId;
    record.contact.netClass = trigger.contact.netClass;
    record.contact.netId = trigger.contact.netId;
    record.text = offer;
    record.flags = kKeyOfferFlags;
    record.time = trigger.time;

    char16_t sendName[kNameCapacity];
    formatServiceName(sendName, record.contact, u"PFMessageSend");
    // Any non-zero result is a failure, and then no timer is started and keyOfferSent is left
    // unchanged.
    const intptr_t result = callHost(sendName, &record);
    if (result != 0) {
        logLine(u"Sending public key to %s failed, err=0x%X", static_cast<const char16_t*>(sendName), lowBits(result));
        return false;
    }
    // The timer starts only after a successful send. keyOfferSent then keeps importPeerKey from
    // answering again.
    startKeyOfferTimer(trigger);
    session.keyOfferSent = true;
    return true;
}

void importPeerKey(ContactSession& session, const MessageRecord& message) noexcept {
    if (!message.text) {
        logLine(u"Malformed packet received, key expected but empty message received");
        return;
    }
    DhKeyBlock& keys = session.dhKeys;
    uint8_t peerValue[kDhBytes] = {};
    const bool wellFormed = decodeOffer(message.text, peerValue);

    // An offer that arrives while a key exists starts a new exchange that
    // this side answers - unless it repeats a value this side has already
    // answered (a duplicate, or the peer answering our answer).
    if (keys.keyEstablished && !(wellFormed && session.alreadyAnswered(peerValue))) session.keyOfferSent = false;

    if (wellFormed) {
        deriveSharedSecret(keys, peerValue);
        if (!keys.keyEstablished) {
            logLine(u"DH importing key failed, could not set key for AES");
        } else {
            // Both directions use the same agreed secret.
            session.aes.setEncryptionKey(keys.sharedSecret);
            session.aes.setDecryptionKey(keys.sharedSecret);
        }
    }

    if (!session.keyOfferSent && keys.publicValid) {
        // The peer value is remembered only when the answer actually went out, so a repeat of the
        // same offer after a failed send tries again.
        if (sendKeyOffer(session, message) && wellFormed) session.rememberAnswered(peerValue);
    }
}

void sendPendingPlain(ContactSession& session) noexcept {
    // Returning on empty keeps the front() call below valid.
    if (session.pending.empty()) return;
    for (size_t i = 0; i < session.pending.size(); ++i) {
        const MessageRecord& held = session.pending[i].record();
        const intptr_t result = callProtocol(held.contact, u"PFMessageSend", &held);
        if (result == 0) {
            showMessage(held);
        } else {
            logLine(u"Sending message failed, err=%d", lowBitsSigned(result));
        }
    }
    // One notice follows after every held message was tried, addressed to the contact of the first
    // one.
    showNotice(session.pending.front().record().contact, u"Negocjacja klucza nieudana");
    session.clearPending();
}

intptr_t onKeyOfferTimer(uintptr_t wParam, intptr_t, void*) noexcept {
    const auto* info = reinterpret_cast<const TimerEventInfo*>(wParam);
    // Other timer events are ignored and leave the timer in place.
    if (!info || info->eventCode != CV_TIMER_EVENT_EXPIRED) return 0;
    const char16_t* timerId = info->timerId;
    const size_t idLength = wideLength(timerId);
    if (!timerId || idLength < kMinTimerIdLength) return CV_E_INVALIDARG;

    const std::u16string_view key(timerId + kTimerIdPrefix.size(), idLength - kTimerIdPrefix.size());
    PluginState& state = getPluginState();
    if (ContactSession* session = state.sessions.find(key)) {
        const bool canEncrypt = session->dhKeys.keyEstablished && session->aes.encryptionKey != 0;
        // If there is no agreed key, or a key without an encryption key while messages wait, the
        // held messages go out in plain text, the indicator is cleared and the session is dropped.
        // The session pointer is not used after the erase.
        if (!session->dhKeys.keyEstablished || (!canEncrypt && !session->pending.empty())) {
            sendPendingPlain(*session);
            setEncryptionIndicator(session->contact.record, false, nullptr);
            state.sessions.erase(key);
        } else if (!session->pending.empty()) {
            // Messages held behind an offer the peer never answered, while a
            // key is in place: they go out under that key.
            flushPendingEncrypted(*session);
        }
    }
    // The timer is destroyed and its count lowered on every expiry, whether or not a session was
    // found.
    callHost(u"HUB/Timer/Destroy", timerId);
    forgetTimer(std::u16string_view(timerId, idLength));
    return 0;
}

void destroyKeyOfferTimers() noexcept {
    auto& timers = getPluginState().liveTimers;
    for (const auto& [timerId, count] : timers) {
        // Each counted creation gets one destroy call, and then the map is emptied.
        for (int i = 0; i < count; ++i) callHost(u"HUB/Timer/Destroy", timerId.c_str());
    }
    timers.clear();
}

} // namespace cv
