#include "flow/key_offers.h"

#include <string>

#include "flow/message_flow.h"
#include "keyagree/dh_key_block.h"
#include "keyagree/key_offer.h"
#include "ui/chat_window.h"

namespace cv {
namespace {

constexpr size_t kMinTimerIdLength = 12;
constexpr uint32_t kKeyOfferFlags = CV_MSG_OUTGOING | CV_MSG_CHAT;
constexpr uint64_t kTimerValue20 = 0;
constexpr uint32_t kTimerValue28 = 1;

void startKeyOfferTimer(FlowState& flow, const MessageRecord& trigger) noexcept {
    char16_t timerId[kNameCapacity] = {};
    // Cannot fail for a contact the plug-in serves (its key was checked).
    if (!makeKeyOfferTimerId(timerId, trigger.contact)) return;
    TimerRecord timer{};
    timer.structSize = sizeof(TimerRecord);
    timer.timerId = timerId;
    timer.intervalMs = kKeyOfferTimeoutMs;
    timer.callback = flow.onKeyOfferTimer;
    timer.hostValue20 = kTimerValue20;
    timer.hostValue28 = kTimerValue28;
    flow.host.call(service::kTimerCreate, &timer);
    flow.timers.started(timerId);
}

// Decodes the offer's digits into `value`; false (with the log line) when the
// offer is malformed.
bool decodeOffer(const HostLink& host, const char16_t* text, uint8_t (&value)[kDhBytes]) noexcept {
    const ParsedOffer parsed = parseKeyOffer(text, value);
    switch (parsed.shape) {
    case OfferShape::Valid: return true;
    case OfferShape::TooSmall: host.log(u"Malformed packet received, packet too small"); return false;
    case OfferShape::WrongSize: host.log(u"Malformed packet received, wrong key size (%d)", parsed.bytes); return false;
    }
    return false;
}

} // namespace

void KeyOfferTimers::started(std::u16string_view timerId) noexcept {
    try {
        ++live_[std::u16string(timerId)];
    } catch (...) {
        // Only the clean-up at unload misses this timer; the host still owns it.
    }
}

void KeyOfferTimers::finished(std::u16string_view timerId) noexcept {
    const auto it = live_.find(timerId);
    if (it != live_.end() && --it->second <= 0) live_.erase(it);
}

void KeyOfferTimers::destroyAll(const HostLink& host) noexcept {
    for (const auto& [timerId, count] : live_) {
        for (int i = 0; i < count; ++i) host.call(service::kTimerDestroy, reinterpret_cast<uintptr_t>(timerId.c_str()));
    }
    live_.clear();
}

bool sendKeyOffer(FlowState& flow, ContactSession& session, const MessageRecord& trigger) noexcept {
    if (!trigger.contact.contactId || !trigger.contact.netClass) return false;
    if (!session.dhKeys.publicValid) {
        flow.host.log(u"No public key to send");
        return false;
    }
    char16_t offer[kOfferLength + 1];
    makeKeyOfferText(session.dhKeys.publicValue, offer);

    MessageRecord record{};
    record.structSize = sizeof(MessageRecord);
    record.contact.contactId = trigger.contact.contactId;
    record.contact.netClass = trigger.contact.netClass;
    record.contact.netId = trigger.contact.netId;
    record.text = offer;
    record.flags = kKeyOfferFlags;
    record.time = trigger.time;

    char16_t sendName[kNameCapacity];
    const intptr_t result = formatServiceName(sendName, record.contact, service::kMessageSend)
                                ? flow.host.call(sendName, reinterpret_cast<uintptr_t>(&record))
                                : kNameDidNotFit;
    if (!service::kMessageSend.succeeded(result)) {
        flow.host.log(u"Sending public key to %s failed, err=0x%X", static_cast<const char16_t*>(sendName),
                      lowBits(result));
        return false;
    }
    startKeyOfferTimer(flow, trigger);
    session.markKeyOfferSent();
    return true;
}

void importPeerKey(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept {
    if (!message.text) {
        flow.host.log(u"Malformed packet received, key expected but empty message received");
        return;
    }
    DhKeyBlock& keys = session.dhKeys;
    uint8_t peerValue[kDhBytes] = {};
    const bool wellFormed = decodeOffer(flow.host, message.text, peerValue);

    // An offer that arrives while a key exists starts a new exchange that
    // this side answers - unless it repeats a value this side has already
    // answered (a duplicate, or the peer answering our answer).
    if (keys.keyEstablished && !(wellFormed && session.alreadyAnswered(peerValue))) session.answerNextOffer();

    if (wellFormed) {
        deriveSharedSecret(keys, peerValue, session.group());
        if (!keys.keyEstablished) {
            flow.host.log(u"DH importing key failed, could not set key for AES");
        } else {
            session.aes.setEncryptionKey(keys.sharedSecret);
            session.aes.setDecryptionKey(keys.sharedSecret);
        }
    }

    if (!session.keyOfferSent() && keys.publicValid) {
        if (sendKeyOffer(flow, session, message) && wellFormed) session.rememberAnswered(peerValue);
    }
}

void sendPendingPlain(FlowState& flow, ContactSession& session) noexcept {
    if (session.pending.empty()) return;
    for (size_t i = 0; i < session.pending.size(); ++i) {
        const MessageRecord& held = session.pending[i].record();
        const intptr_t result = flow.host.callProtocol(held.contact, service::kMessageSend, &held);
        if (service::kMessageSend.succeeded(result)) {
            showMessage(flow.host, held);
        } else {
            flow.host.log(u"Sending message failed, err=%d", lowBitsSigned(result));
        }
    }
    showNotice(flow.host, session.pending.front().record().contact, u"Negocjacja klucza nieudana", flow.now());
    session.clearPending();
}

intptr_t handleKeyOfferTimer(FlowState& flow, const TimerEventInfo* info) noexcept {
    if (!info || info->eventCode != CV_TIMER_EVENT_EXPIRED) return 0;
    const char16_t* timerId = info->timerId;
    const size_t idLength = wideLength(timerId);
    if (!timerId || idLength < kMinTimerIdLength) return CV_E_INVALIDARG;

    const std::u16string_view key(timerId + kTimerIdPrefix.size(), idLength - kTimerIdPrefix.size());
    if (ContactSession* session = flow.sessions.find(key)) {
        if (!session->dhKeys.keyEstablished || (!session->canEncrypt() && !session->pending.empty())) {
            sendPendingPlain(flow, *session);
            setEncryptionIndicator(flow.host, flow.moduleHandle, session->contact.record, false, nullptr);
            flow.sessions.erase(key);
        } else if (!session->pending.empty()) {
            // Messages held behind an offer the peer never answered, while a
            // key is in place: they go out under that key.
            flushPendingEncrypted(flow, *session);
        }
    }
    flow.host.call(service::kTimerDestroy, reinterpret_cast<uintptr_t>(timerId));
    flow.timers.finished(std::u16string_view(timerId, idLength));
    return 0;
}

} // namespace cv
