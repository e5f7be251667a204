/*
 * Runs a chat plug-in against a minimal host, and wires two such hosts into a pair of users. Each
 * LeanHost claims a slot in a fixed table so the context-free functions the plug-in calls reach
 * it. onCallService dispatches services by name, keeps AES keys for the plug-in, counts shown,
 * sent and logged messages and passes sends to a sink. LeanPair joins alice and bob through those
 * sinks, either queueing copies for deliverAll or handing alice's record straight to bob. agree
 * performs the key exchange whose offer keepBelowRekey later reuses.
 */
#include "lean_host.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "chatvault/host_services.h"
#include "crypto_floor.h"

namespace cvbench {
namespace {

using chatvault::HostService;
namespace service = chatvault::service;

// Results returned to the plug-in: an unmatched service name or menu item, a null or mismatched
// record, and a failed cipher call.
constexpr intptr_t kUnknownService = 0xE001;
constexpr intptr_t kBadRecord = 0xE003;
constexpr intptr_t kCipherFailed = 0xE007;
// Fixed timestamp for every outgoing record, so each run produces identical messages.
constexpr int64_t kMessageTime = 1700000000;

// The plug-in calls the table's functions without a context, so each host
// gets its own set of functions, bound to a slot.
constexpr size_t kSlots = 8;
// Slot i holds the host whose table is kTables[i]; null marks a free slot.
LeanHost* gHosts[kSlots] = {};

template <size_t N>
intptr_t callServiceAt(const char16_t* name, uintptr_t wParam, intptr_t lParam) {
    // Each instantiation is fixed to one slot, so the plug-in's call needs no context: slot 3's
    // table calls callServiceAt<3>, which forwards to gHosts[3].
    return gHosts[N]->onCallService(name, wParam, lParam);
}
template <size_t N>
intptr_t hookEventAt(const char16_t* name, HostCallback callback, void* userData) {
    return gHosts[N]->onHookEvent(name, callback, userData);
}
template <size_t N>
intptr_t unhookEventAt(intptr_t handle) {
    return gHosts[N]->onUnhookEvent(handle);
}

// Expands to one table per slot; only service calls, hooking and unhooking are filled, and every
// other entry stays null.
template <size_t... N>
constexpr std::array<HostFunctions, kSlots> makeTables(std::index_sequence<N...>) {
    return {HostFunctions{nullptr, nullptr, &callServiceAt<N>, nullptr, nullptr, nullptr, nullptr, nullptr,
                          &hookEventAt<N>, &unhookEventAt<N>}...};
}
constexpr std::array<HostFunctions, kSlots> kTables = makeTables(std::make_index_sequence<kSlots>());

// A null pointer reads as an empty string, so comparing against a null item id never dereferences
// it.
std::u16string_view view(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// Service names are compared while they are read, so a name that differs
// early costs a unit or two: the dispatch is host cost, kept small.
bool is(const char16_t* name, const char16_t* literal) {
    while (*literal && *name == *literal) ++name, ++literal;
    // True only when both strings end together: for literal "Log" against name "LogX", the loop
    // stops at the literal's end and 'X' differs from the terminator, so a longer name never
    // matches its prefix.
    return *name == *literal;
}
// A protocol service: "<netClass>/<netId>/" followed by the service's own name.
bool isProtocolService(const char16_t* name, const HostService& service) {
    // Only the tail after the last '/' is compared: in "TestNet/1/Name" the tail is "Name"; a name
    // with no '/' never matches.
    const char16_t* last = nullptr;
    for (; *name; ++name) {
        if (*name == u'/') last = name;
    }
    return last && is(last + 1, service.name);
}

}  // namespace

// The record points into the member strings, so it stays valid only while this object lives, which
// is why copying is deleted.
PeerContact::PeerContact(std::u16string contactId, std::u16string netClass, uint32_t netId)
    : contactId_(std::move(contactId)), netClass_(std::move(netClass)) {
    record_.structSize = sizeof(ContactRecord);
    record_.contactId = contactId_.c_str();
    record_.netClass = netClass_.c_str();
    record_.netId = netId;
}

// The record borrows text, so the caller keeps text alive for as long as the record is used.
MessageRecord outgoingRecord(const ContactRecord& to, const char16_t* text) {
    MessageRecord message{};
    message.structSize = sizeof(MessageRecord);
    message.contact = to;
    message.text = text;
    message.flags = CV_MSG_OUTGOING | CV_MSG_CHAT;
    message.time = kMessageTime;
    return message;
}

// slot_ starts at kSlots as the "none found" mark; the first null slot wins, and the table copied
// from it routes the plug-in's calls back to this host.
LeanHost::LeanHost() : slot_(kSlots) {
    for (size_t i = 0; i < kSlots; ++i) {
        if (!gHosts[i]) {
            slot_ = i;
            break;
        }
    }
    if (slot_ == kSlots) throw std::runtime_error("no free host slot");
    gHosts[slot_] = this;
    table_ = kTables[slot_];
}

LeanHost::~LeanHost() {
    // The plug-in is unloaded while the slot still points here, so hooks it removes during unload
    // still reach this host.
    if (plugin_) plugin_->unload();
    plugin_.reset();
    // Key bytes are wiped before the vector frees them.
    for (AesKey& key : keys_) OPENSSL_cleanse(key.bytes, sizeof key.bytes);
    gHosts[slot_] = nullptr;
}

void LeanHost::load(const char* pluginFile) {
    plugin_ = std::make_unique<cvhost::PluginInstance>(pluginFile);
    plugin_->load(&table_);
}

intptr_t LeanHost::click(const ContactRecord& contact, const char16_t* itemId) {
    // Linear search of registered items: the first registration with a matching id handles the
    // click, and the same info block is passed as both parameters.
    for (const auto& [id, callback] : menuItems_) {
        if (id != view(itemId)) continue;
        MenuCallInfo info{};
        info.selector = CV_MENU_SELECTOR_CONTACT;
        info.contact = &contact;
        return callback(reinterpret_cast<uintptr_t>(&info), reinterpret_cast<intptr_t>(&info), nullptr);
    }
    return kUnknownService;
}

intptr_t LeanHost::send(const MessageRecord& message) {
    const Hook& h = beforeSend_;
    // With no hook bound, the send passes through with 0.
    return h.callback ? h.callback(reinterpret_cast<uintptr_t>(&message), 0, h.userData) : 0;
}

intptr_t LeanHost::receive(const MessageRecord& message) {
    const Hook& h = protocolEvent_;
    if (!h.callback) return 0;
    // The message goes as lParam, wrapped in an event marked as a received message.
    ProtocolEventInfo info{};
    info.eventKind = CV_PROTOCOL_EVENT_KIND_MESSAGE;
    info.eventDetail = CV_PROTOCOL_EVENT_DETAIL_RECEIVED;
    return h.callback(reinterpret_cast<uintptr_t>(&info), reinterpret_cast<intptr_t>(&message), h.userData);
}

// Returns 0 on success, kBadRecord for a null record and kUnknownService when no name matches;
// lParam is ignored.
intptr_t LeanHost::onCallService(const char16_t* name, uintptr_t wParam, intptr_t) {
    if (!name) return kUnknownService;
    // The services of every message first.
    if (is(name, service::kAesEncrypt.name)) return transform(wParam, CV_AES_ENCRYPT);
    if (is(name, service::kAesDecrypt.name)) return transform(wParam, CV_AES_DECRYPT);
    if (is(name, service::kShowMessage.name)) {
        const auto* message = reinterpret_cast<const MessageRecord*>(wParam);
        if (!message) return kBadRecord;
        ++shown;
        if (keepTexts) lastShown = view(message->text);
        return 0;
    }
    if (isProtocolService(name, service::kMessageSend)) {
        const auto* message = reinterpret_cast<const MessageRecord*>(wParam);
        if (!message) return kBadRecord;
        ++sent;
        // Runs inside the plug-in's own call, so in direct mode the peer receives the message
        // before this returns.
        if (sink_) sink_(*message);
        return 0;
    }
    if (is(name, service::kLog.name)) {
        const auto* record = reinterpret_cast<const LogRecord*>(wParam);
        // Counted even when the record is null; only keeping the text needs the record.
        ++logged;
        if (keepTexts && record) lastLog = view(record->line);
        return 0;
    }
    // Status queries answer 0 without reading the record.
    if (isProtocolService(name, service::kStatusGet)) return 0;
    if (is(name, service::kExpandAesKey.name)) return expandKey(wParam);
    if (is(name, service::kFreeAesKey.name)) return freeKey(wParam);
    if (is(name, service::kMenuAdd.name)) {
        const auto* item = reinterpret_cast<const MenuItemRecord*>(wParam);
        if (!item || !item->itemId || !item->clickCallback) return kBadRecord;
        menuItems_.emplace_back(item->itemId, item->clickCallback);
        return 0;
    }
    // Deleting a button reports 1, not 0.
    if (is(name, service::kButtonDel.name)) return 1;
    // Accepted and ignored: these return 0 and change nothing.
    for (const HostService* accepted : {&service::kButtonAdd, &service::kButtonClear, &service::kMenuRemove,
                                        &service::kTimerCreate, &service::kTimerDestroy}) {
        if (is(name, accepted->name)) return 0;
    }
    return kUnknownService;
}

intptr_t LeanHost::onHookEvent(const char16_t* name, HostCallback callback, void* userData) {
    if (!name || !callback) return 0;
    // Handles count up from nextHook_'s starting value, so the 0 returned for a null name or
    // callback is never a real handle.
    hooks_.push_back(Hook{nextHook_, name, callback, userData});
    // Copies, not pointers, are bound, so growth of hooks_ cannot leave them dangling; a later
    // hook of the same name replaces the bound one.
    if (hooks_.back().name == u"Chat/BeforeProcess") beforeSend_ = hooks_.back();
    if (hooks_.back().name == u"HUB/OnProtocolEvent") protocolEvent_ = hooks_.back();
    return nextHook_++;
}

intptr_t LeanHost::onUnhookEvent(intptr_t handle) {
    // Bound copies are cleared first, so send and receive stop calling the hook; an unknown handle
    // returns 1.
    for (Hook* bound : {&beforeSend_, &protocolEvent_}) {
        if (bound->handle == handle) *bound = Hook{};
    }
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (it->handle == handle) {
            hooks_.erase(it);
            return 0;
        }
    }
    return 1;
}

intptr_t LeanHost::expandKey(uintptr_t wParam) {
    const auto* request = reinterpret_cast<const AesKeyRequest*>(wParam);
    // Only 256-bit keys are accepted; 0 tells the plug-in the expansion failed.
    if (!request || !request->key || request->keyBits != 256) return 0;
    AesKey key{nextKey_, request->direction, {}};
    std::memcpy(key.bytes, request->key, sizeof key.bytes);
    keys_.push_back(key);
    // The stack copy is wiped once the vector holds its own.
    OPENSSL_cleanse(key.bytes, sizeof key.bytes);
    // Handles step by 16, so each key gets a distinct handle.
    nextKey_ += 0x10;
    return intptr_t(keys_.back().handle);
}

intptr_t LeanHost::freeKey(uintptr_t handle) {
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (it->handle == handle) {
            // Bytes are wiped before erase shifts later keys down.
            OPENSSL_cleanse(it->bytes, sizeof it->bytes);
            keys_.erase(it);
            return 0;
        }
    }
    return kBadRecord;
}

intptr_t LeanHost::transform(uintptr_t wParam, uint32_t direction) {
    const auto* request = reinterpret_cast<const AesDataRequest*>(wParam);
    // Length must be whole 16-byte AES blocks: 48 passes, 50 fails, and 0 also passes.
    if (!request || request->length % 16 != 0) return kBadRecord;
    for (const AesKey& key : keys_) {
        if (key.handle != request->key) continue;
        // A key expanded for one direction is refused for the other.
        if (key.direction != direction) return kBadRecord;
        return aesCbcInPlace(key.bytes, direction == CV_AES_ENCRYPT, request->data, request->length) ? 0
                                                                                                      : kCipherFailed;
    }
    return kBadRecord;
}

LeanPair::LeanPair(const char* pluginFile) {
    alice.load(pluginFile);
    bob.load(pluginFile);
    // In direct mode bob receives inside alice's send, with a record pointing at alice's subject
    // and text, so nothing is copied.
    alice.setSink([this](const MessageRecord& message) {
        if (!direct_) {
            enqueue(toBob_, message);
            return;
        }
        MessageRecord arriving{};
        arriving.structSize = sizeof(MessageRecord);
        arriving.contact = aliceAtBob.record();
        arriving.subject = message.subject;
        arriving.text = message.text;
        arriving.flags = CV_MSG_INCOMING | CV_MSG_CHAT;
        arriving.time = message.time;
        bob.receive(arriving);
    });
    bob.setSink([this](const MessageRecord& message) {
        enqueue(toAlice_, message);
        // Bob's latest key offer is kept so keepBelowRekey can hand it to alice again.
        if (view(message.text).starts_with(u"DH1-")) bobOffer_ = message.text;
    });
}

void LeanPair::enqueue(std::deque<WireMessage>& queue, const MessageRecord& message) {
    // The strings are copied because the record's pointers are valid only during the send; the
    // optionals keep a null field distinct from an empty one.
    WireMessage wire{std::nullopt, std::nullopt, message.time};
    if (message.subject) wire.subject = message.subject;
    if (message.text) wire.text = message.text;
    queue.push_back(std::move(wire));
}

// from is the sender as the receiver knows it, for example aliceAtBob for messages to bob.
void LeanPair::deliver(LeanHost& to, const PeerContact& from, const WireMessage& message) {
    MessageRecord arriving{};
    arriving.structSize = sizeof(MessageRecord);
    arriving.contact = from.record();
    arriving.subject = message.subject ? message.subject->c_str() : nullptr;
    arriving.text = message.text ? message.text->c_str() : nullptr;
    arriving.flags = CV_MSG_INCOMING | CV_MSG_CHAT;
    arriving.time = message.time;
    to.receive(arriving);
}

void LeanPair::deliverAll() {
    // One message per direction per pass, so answers produced while delivering are delivered too;
    // the loop ends only when neither side sends anything back.
    while (!toBob_.empty() || !toAlice_.empty()) {
        if (!toBob_.empty()) {
            const WireMessage message = std::move(toBob_.front());
            toBob_.pop_front();
            deliver(bob, aliceAtBob, message);
        }
        if (!toAlice_.empty()) {
            const WireMessage message = std::move(toAlice_.front());
            toAlice_.pop_front();
            deliver(alice, bobAtAlice, message);
        }
    }
}

bool LeanPair::agree() {
    alice.click(bobAtAlice.record(), kCryptMe);
    bob.keepTexts = true;
    bob.lastShown.clear();
    alice.send(outgoingRecord(bobAtAlice.record(), u"hello"));
    deliverAll();
    // Bob must have shown the plaintext and sent a key offer that keepBelowRekey can reuse.
    const bool agreed = bob.lastShown == u"hello" && !bobOffer_.empty();
    bob.keepTexts = false;
    // The key exchange restarts alice's count toward re-keying.
    sinceReset_ = 0;
    return agreed;
}

void LeanPair::forget() {
    alice.click(bobAtAlice.record(), kDontCryptMe);
    bob.click(aliceAtBob.record(), kDontCryptMe);
    // Drops any replies the clicks queued.
    toBob_.clear();
    toAlice_.clear();
}

void LeanPair::sendDirect(const std::u16string& text) {
    // Direct mode covers only this one send; later sends by alice are queued again.
    direct_ = true;
    alice.send(outgoingRecord(bobAtAlice.record(), text.c_str()));
    direct_ = false;
    ++sinceReset_;
}

void LeanPair::keepBelowRekey(size_t ahead) {
    // Alice renews her key pair once she has sent more than 100 messages
    // since the last key offer she received.
    constexpr size_t kRekeyAfter = 100;
    // With 60 sent and 50 ahead, 110 crosses the limit and the offer is delivered again; with 50
    // and 50, 100 does not.
    if (sinceReset_ + ahead <= kRekeyAfter) return;
    deliver(alice, bobAtAlice, WireMessage{std::nullopt, bobOffer_, kMessageTime});
    toBob_.clear();  // her answer, if any, is not needed: bob already holds the key
    sinceReset_ = 0;
}

}  // namespace cvbench
