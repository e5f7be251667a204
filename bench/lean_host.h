// A host that does only what the plug-in asks of it and nothing more: no
// recording, no transcripts, no timers that fire; AES through EVP with the
// same calls the test host makes. Benchmarks use it to time the plug-in's own
// cost; the test host's bookkeeping is timed separately.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvhost/plugin_instance.h"
#include "chatvault/host_api.h"

namespace cvbench {

// A contact with its own strings; the record points into them.
class PeerContact {
public:
    explicit PeerContact(std::u16string contactId, std::u16string netClass = u"TestNet", uint32_t netId = 1);
    PeerContact(const PeerContact&) = delete;
    PeerContact& operator=(const PeerContact&) = delete;
    const ContactRecord& record() const { return record_; }

private:
    std::u16string contactId_;
    std::u16string netClass_;
    ContactRecord record_{};
};

class LeanHost {
public:
    // Takes one of a small fixed number of function-table slots; throws
    // std::runtime_error when all are taken.
    LeanHost();
    ~LeanHost();
    LeanHost(const LeanHost&) = delete;
    LeanHost& operator=(const LeanHost&) = delete;

    // Loads a private copy of the library and calls pluginLoad.
    void load(const char* pluginFile);
    cvhost::PluginInstance& plugin() { return *plugin_; }

    // What a successful "PFMessageSend" does with the record (called inside
    // the plug-in's call). Unset: the send succeeds and goes nowhere.
    void setSink(std::function<void(const MessageRecord&)> sink) { sink_ = std::move(sink); }

    // A click on a registered menu item for the contact; the handler's result.
    intptr_t click(const ContactRecord& contact, const char16_t* itemId);
    // "Chat/BeforeProcess" and "HUB/OnProtocolEvent": the hook's result.
    intptr_t send(const MessageRecord& message);
    intptr_t receive(const MessageRecord& message);

    // Counters of what the plug-in did.
    size_t shown = 0;
    size_t sent = 0;
    size_t logged = 0;
    // When set, the text of every shown message and log line is kept.
    bool keepTexts = false;
    std::u16string lastShown;
    std::u16string lastLog;

    intptr_t onCallService(const char16_t* name, uintptr_t wParam, intptr_t lParam);
    intptr_t onHookEvent(const char16_t* name, HostCallback callback, void* userData);
    intptr_t onUnhookEvent(intptr_t handle);

private:
    struct AesKey {
        uintptr_t handle;
        uint32_t direction;
        uint8_t bytes[32];
    };
    struct Hook {
        intptr_t handle;
        std::u16string name;
        HostCallback callback;
        void* userData;
    };
    intptr_t expandKey(uintptr_t wParam);
    intptr_t freeKey(uintptr_t handle);
    intptr_t transform(uintptr_t wParam, uint32_t direction);

    size_t slot_;
    HostFunctions table_{};
    std::unique_ptr<cvhost::PluginInstance> plugin_;
    std::function<void(const MessageRecord&)> sink_;
    std::vector<AesKey> keys_;
    uintptr_t nextKey_ = 0xAE5000;
    std::vector<Hook> hooks_;
    // The two message events, looked up once when hooked.
    Hook beforeSend_{};
    Hook protocolEvent_{};
    intptr_t nextHook_ = 0x100;
    std::vector<std::pair<std::u16string, HostCallback>> menuItems_;
};

// Two users, alice and bob, each a LeanHost with a copy of the plug-in,
// joined by a wire. In queued mode a send is copied onto the wire and waits
// for deliverAll; in direct mode (bob only receives) a send by alice is
// handed to bob inside the send call, pointing at alice's own strings, so no
// host copy is timed.
class LeanPair {
public:
    explicit LeanPair(const char* pluginFile);
    LeanPair(const LeanPair&) = delete;
    LeanPair& operator=(const LeanPair&) = delete;

    LeanHost alice;
    LeanHost bob;
    PeerContact bobAtAlice{u"bob"};
    PeerContact aliceAtBob{u"alice"};

    // Switches encryption on at alice, sends a first message and delivers
    // until the wire is quiet: a complete key agreement. True when bob shows
    // the first message decrypted.
    bool agree();
    // Delivers queued messages, oldest first, until both directions are empty.
    void deliverAll();
    // Switches encryption off on both sides (sessions erased).
    void forget();

    // One message of `text` from alice, shown by bob (direct mode).
    void sendDirect(const std::u16string& text);
    // Keeps alice below the re-keying threshold: hands her bob's last key
    // offer again (which resets her counter) when `ahead` more messages would
    // cross it. Untimed work.
    void keepBelowRekey(size_t ahead);

private:
    struct WireMessage {
        std::optional<std::u16string> subject;
        std::optional<std::u16string> text;
        int64_t time;
    };
    void enqueue(std::deque<WireMessage>& queue, const MessageRecord& message);
    void deliver(LeanHost& to, const PeerContact& from, const WireMessage& message);

    std::deque<WireMessage> toBob_;
    std::deque<WireMessage> toAlice_;
    std::u16string bobOffer_;
    bool direct_ = false;
    size_t sinceReset_ = 0;
};

inline constexpr const char16_t* kCryptMe = u"chatVault/cryptMe";
inline constexpr const char16_t* kDontCryptMe = u"chatVault/dontCryptMe";

// A message record from a user to a contact (flags 0x2 | 0x4).
MessageRecord outgoingRecord(const ContactRecord& to, const char16_t* text);

}  // namespace cvbench
