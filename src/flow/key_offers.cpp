#include "flow/key_offers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "flow/message_flow.h"
#include "keyagree/dh_key_block.h"
#include "keyagree/key_offer.h"
#include "keyagree/verification_code.h"
#include "ui/chat_window.h"

namespace cv {
namespace {

constexpr size_t kMinTimerIdLength = 12;
constexpr uint32_t kKeyOfferFlags = CV_MSG_OUTGOING | CV_MSG_CHAT;
constexpr uint64_t kTimerValue20 = 0;
constexpr uint32_t kTimerValue28 = 1;

constexpr const char16_t* kUnreadableNotice = u"Nie udało się odczytać wiadomości od rozmówcy";
constexpr const char16_t* kHealingNotice =
    u"Nie udało się odczytać wiadomości od rozmówcy; klucze są uzgadniane ponownie";
constexpr const char16_t* kWaitingNotice =
    u"Odnowienie klucza czeka na odpowiedź rozmówcy; wiadomości zostaną wysłane zaszyfrowane, gdy odpowie";
constexpr const char16_t* kCodeNotice = u"Kod weryfikacyjny: %s (porównaj go z rozmówcą innym kanałem)";

void destroyTimer(FlowState& flow, const char16_t* timerId, size_t idLength) noexcept {
    flow.host.call(service::kTimerDestroy, reinterpret_cast<uintptr_t>(timerId));
    flow.timers.finished(std::u16string_view(timerId, idLength));
}

void startKeyOfferTimer(FlowState& flow, const MessageRecord& trigger, uint32_t timeoutMs) noexcept {
    char16_t timerId[kNameCapacity] = {};
    // Cannot fail for a contact the plug-in serves (its key was checked).
    if (!makeKeyOfferTimerId(timerId, trigger.contact)) return;
    // Hosts differ in what they do with two live timers of one id, and
    // destroy names a timer by its id alone: the old one goes first.
    if (flow.timers.live(timerId)) destroyTimer(flow, timerId, wideLength(timerId));
    TimerRecord timer{};
    timer.structSize = sizeof(TimerRecord);
    timer.timerId = timerId;
    timer.intervalMs = timeoutMs;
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

// The peer agreed a key before and has not answered the latest offer: a slow
// network, a busy or offline peer. Nothing goes out readable; a fresh key
// pair is offered with twice the last wait.
void offerAgain(FlowState& flow, ContactSession& session) noexcept {
    const ContactRecord& contact = session.contact.record;
    if (!session.waitingNoticeShown()) {
        showNotice(flow.host, contact, kWaitingNotice, flow.now());
        session.markWaitingNoticeShown();
    }
    session.countReoffer();
    const uint32_t doublings = session.reoffers() < 5 ? session.reoffers() : 5;
    const uint32_t wait = std::min<uint32_t>(kKeyOfferTimeoutMs << doublings, kLongestReofferWaitMs);
    session.startRenewal();
    MessageRecord trigger{};
    trigger.structSize = sizeof(MessageRecord);
    trigger.contact = contact;
    trigger.time = flow.now();
    (void)sendKeyOffer(flow, session, trigger, wait);
}

} // namespace

void KeyOfferTimers::started(std::u16string_view timerId) noexcept {
    try {
        live_.emplace(timerId);
    } catch (...) {
        // Only the clean-up at unload misses this timer; the host still owns it.
    }
}

void KeyOfferTimers::finished(std::u16string_view timerId) noexcept {
    const auto it = live_.find(timerId);
    if (it != live_.end()) live_.erase(it);
}

void KeyOfferTimers::destroyAll(const HostLink& host) noexcept {
    for (const std::u16string& timerId : live_) {
        host.call(service::kTimerDestroy, reinterpret_cast<uintptr_t>(timerId.c_str()));
    }
    live_.clear();
}

bool sendKeyOffer(FlowState& flow, ContactSession& session, const MessageRecord& trigger, uint32_t timeoutMs) noexcept {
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
    startKeyOfferTimer(flow, trigger, timeoutMs);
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

    bool codeReady = false;
    uint64_t code = 0;
    if (wellFormed) {
        uint8_t secret[kDhBytes];
        const bool derived = deriveSharedSecret(keys, peerValue, session.group(), secret);
        if (derived) codeReady = verificationCode(secret, code);
        OPENSSL_cleanse(secret, sizeof secret);
        if (!keys.keyEstablished) {
            flow.host.log(u"DH importing key failed, could not set key for AES");
        } else {
            session.aes.setEncryptionKey(keys.sharedSecret);
            session.aes.setDecryptionKey(keys.sharedSecret);
        }
        if (derived) session.agreementCompleted();
    }

    if (!session.keyOfferSent() && keys.publicValid) {
        if (sendKeyOffer(flow, session, message) && wellFormed) session.rememberAnswered(peerValue);
    }
    // Shown after the answer went out; a repeated offer gives the same code
    // and shows nothing.
    if (codeReady && session.takeNewVerificationCode(code)) {
        char16_t digits[12];
        formatVerificationCode(code, digits);
        char16_t notice[128];
        if (formatWide(notice, std::size(notice), kCodeNotice, static_cast<const char16_t*>(digits))) {
            showNotice(flow.host, message.contact, notice, flow.now());
        }
        OPENSSL_cleanse(notice, sizeof notice);
    }
}

void reportUnreadable(FlowState& flow, ContactSession& session, const MessageRecord& message, bool keysMayDiffer) noexcept {
    if (!keysMayDiffer) {
        showNotice(flow.host, message.contact, kUnreadableNotice, flow.now());
        return;
    }
    showNotice(flow.host, message.contact, kHealingNotice, flow.now());
    if (session.healingOffered()) return;
    session.markHealingOffered();
    // An agreement of this side's own is under way: its offer is the new one.
    if (session.keyOfferSent() && !session.dhKeys.keyEstablished) return;
    session.startRenewal();
    (void)sendKeyOffer(flow, session, message);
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
        session->keyOfferTimerFired();
        const bool cannotSend = !session->dhKeys.keyEstablished || (!session->canEncrypt() && !session->pending.empty());
        if (cannotSend && session->provenPeer()) {
            // This timer goes before the next one of the same id is created.
            destroyTimer(flow, timerId, idLength);
            offerAgain(flow, *session);
            return 0;
        }
        if (cannotSend) {
            sendPendingPlain(flow, *session);
            setEncryptionIndicator(flow.host, flow.moduleHandle, session->contact.record, false, nullptr);
            flow.sessions.erase(key);
        } else if (!session->pending.empty()) {
            // Messages held behind an offer the peer never answered, while a
            // key is in place: they go out under that key.
            flushPendingEncrypted(flow, *session);
        }
    }
    destroyTimer(flow, timerId, idLength);
    return 0;
}

} // namespace cv
