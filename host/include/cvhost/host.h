// A messenger host for tests, benchmarks, fuzzers and the terminal chat
// program: it loads the plug-in, offers it the host's function table and
// services, records every call the plug-in makes, and can be told to fail.
//
// Threading: a Host is used from one thread. Calls into the plug-in are made
// one at a time; the host never calls the plug-in from inside a call the
// plug-in made to it.
#ifndef CVHOST_HOST_H
#define CVHOST_HOST_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cvhost/plugin_instance.h"
#include "cvhost/records.h"
#include "cvhost/text.h"
#include "chatvault/host_api.h"

namespace cvhost {

// Results of the host's services when it refuses a call. All non-zero. The
// plug-in logs them with "0x%X", so they are kept small and recognisable.
namespace host_error {
constexpr intptr_t unknownService = 0xE001;  // no service of that name
constexpr intptr_t missingRecord = 0xE002;   // wParam was null
constexpr intptr_t badRecord = 0xE003;       // a required field is missing or invalid
constexpr intptr_t notFound = 0xE004;        // no timer, menu item or key of that id
constexpr intptr_t wrongDirection = 0xE005;  // AES key of the other direction
constexpr intptr_t badLength = 0xE006;       // AES length not a multiple of 16
constexpr intptr_t cipherFailed = 0xE007;    // OpenSSL reported an error
constexpr intptr_t sinkFailed = 0xE008;      // the send sink threw
}  // namespace host_error

// A network (protocol instance) the host offers: services
// "<netClass>/<netId>/PFMessageSend" and "<netClass>/<netId>/PFStatusGet".
struct Network {
    std::u16string netClass;
    uint32_t netId = 0;
    uint32_t status = 0;  // written by PFStatusGet
};

// One call from the plug-in into the host, in the order made.
struct RecordedCall {
    enum class Kind { service, hookEvent, unhookEvent, addMenuItem };
    Kind kind = Kind::service;

    // Service or event name; for addMenuItem the item id; for unhookEvent
    // the event of the hook removed (empty for an unknown handle). Absent
    // when the plug-in passed a null name.
    OptionalText name;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    // The host's answer: the service result, the hook handle (0 when refused)
    // or the unhook result.
    intptr_t result = 0;

    // Copy of the record wParam pointed to, as handed in (before the host
    // wrote anything), sized by the service: LogRecord 40, MessageRecord 128,
    // TimerRecord 48, MenuItemRecord 96, ChatButtonRecord 96,
    // StatusQueryRecord 64, AesKeyRequest 24, AesDataRequest 48. Empty for
    // other calls or a null wParam.
    Bytes record;

    // The strings the record's text fields pointed to, by field name:
    // MessageRecord "contactId", "netClass", "subject", "text";
    // LogRecord "source", "line"; TimerRecord "timerId";
    // MenuItemRecord "itemId", "menuId", "caption";
    // ChatButtonRecord "buttonId", "buttonText", "iconId" and, through its
    // contact pointer, "contact.contactId", "contact.netClass";
    // "HUB/Timer/Destroy" "timerId" (the wParam string itself).
    // A field present with std::nullopt had a null pointer.
    std::map<std::string, OptionalText, std::less<>> texts;

    // The contact of a MessageRecord or of a ChatButtonRecord's contact
    // pointer (absent when that pointer was null).
    std::optional<Contact> contact;

    // AES requests: the key bytes (ExpandAESKey: the first keyBits / 8 bytes
    // for 128, 192 or 256 bits; AESEncrypt/AESDecrypt: the key behind the
    // handle, when known) and the data bytes before and after the transform.
    SecretBytes aesKey;
    SecretBytes dataBefore;
    SecretBytes dataAfter;

    // hookEvent: the callback and user data handed in.
    HostCallback callback = nullptr;
    void* userData = nullptr;

    // Text of a field; std::nullopt when the pointer was null or the field
    // does not belong to this call.
    OptionalText text(std::string_view field) const;
    // True when every byte in [begin, end) of the record copy is 0 (false
    // when the copy is shorter than end).
    bool recordZero(size_t begin, size_t end) const;
    // The record copy read as a record type; throws std::logic_error when the
    // copy's size is not sizeof(Record). Its pointers are not to be followed.
    template <class Record>
    Record as() const;
};

// A registered event hook.
struct Hook {
    intptr_t handle = 0;
    std::u16string name;
    HostCallback callback = nullptr;
    void* userData = nullptr;
};

// A live timer. Its id is the host's copy.
struct Timer {
    std::u16string id;
    uint32_t intervalMs = 0;
    HostCallback callback = nullptr;
    uint64_t dueAt = 0;      // virtual milliseconds
    uint64_t serial = 0;  // creation order; breaks ties between equal dueAt
};

// One run of a timer callback.
struct TimerFiring {
    std::u16string id;
    uint64_t at = 0;
    intptr_t result = 0;
};

// A registered menu item.
struct MenuItem {
    OptionalText itemId;
    OptionalText menuId;
    OptionalText caption;
    HostCallback click = nullptr;
};

// An item the plug-in put into a menu being built, with the caption it was
// registered with (absent when no registered item has that id).
struct ShownMenuItem {
    std::u16string itemId;
    OptionalText caption;
    bool operator==(const ShownMenuItem&) const = default;
};

// A chat-window button. Exactly one of contactKey and chatWindow is set when
// the plug-in follows the rules; the host keeps what it was given.
struct ChatButton {
    std::optional<std::u16string> contactKey;  // Contact::key() of the record's contact
    void* chatWindow = nullptr;
    void* module = nullptr;
    OptionalText buttonId;
    OptionalText buttonText;
    OptionalText iconId;
};

// A message the host's protocol layer was asked to send, by the plug-in or
// by the host itself for a message no hook took over.
struct SentMessage {
    Message message;
    intptr_t result = 0;
    bool byPlugin = true;
};

// What a fired event returned.
struct EventOutcome {
    std::vector<intptr_t> results;  // one per hook, in registration order
    bool taken = false;             // some hook returned 1
};

// A menu rebuild: each hook's result and the items put into the menu.
struct MenuOutcome {
    std::vector<intptr_t> results;
    std::vector<ShownMenuItem> items;
};

// One user of the messenger. Owns its HostFunctions table, whose callService,
// hookEvent and unhookEvent are distinct per Host (taken from a fixed pool of
// 32; the constructor throws std::runtime_error when all are in use). Every
// other slot of the table is null.
//
// Not copyable or movable: the plug-in keeps a pointer to the table.
class Host {
public:
    // userName: how this user appears to a linked peer (see Link).
    // network: the first network; more with addNetwork.
    explicit Host(std::string userName = "user", Network network = {u"TestNet", 1, 0});
    // Unloads a loaded plug-in (pluginUnload, then the library is closed),
    // wipes every AES key and returns the table's slot to the pool.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string& userName() const { return userName_; }
    HostFunctions* functions() { return &table_; }

    // ---- Plug-in --------------------------------------------------------
    // Loads a private copy of the file (PluginLoadError on failure), wires the
    // test build's clock to messageTime(), then calls pluginLoad with this
    // host's table and returns its result. Throws std::logic_error when a
    // plug-in is already loaded.
    intptr_t loadPlugin(const std::filesystem::path& file);
    // Calls pluginUnload; the library stays open, so a test can look at
    // what the plug-in left behind (hooks(), timers(), menuItems(),
    // chatButtons(), liveAesKeys()). Returns its result, 0 when nothing is
    // loaded or it was already called.
    intptr_t callPluginUnload();
    // Calls pluginUnload unless already called, then forgets the hooks,
    // timers and menu items left behind (their code goes away with the
    // library) and closes the library. AES keys and chat buttons are host
    // data and stay. Returns pluginUnload's result (0 when not called here).
    intptr_t unloadPlugin();
    // The loaded plug-in, or null.
    PluginInstance* plugin() { return plugin_.get(); }

    // ---- Networks -------------------------------------------------------
    void addNetwork(Network network);
    const std::vector<Network>& networks() const { return networks_; }
    // A contact on network index `network` with the given UTF-8 id.
    Contact contact(std::string_view contactId, size_t network = 0) const;
    // Status written by PFStatusGet of every network (default 0; 7 hides
    // the plug-in's menu items).
    void setProtocolStatus(uint32_t status);

    // Where successful sends go (the test link or a network transport). Called
    // inside the plug-in's PFMessageSend, with a copy of the message; must
    // not call back into this host. Empty: sends go nowhere (still recorded).
    void setSendSink(std::function<void(const Message&)> sink);
    const std::vector<SentMessage>& sent() const { return sent_; }

    // ---- Recording ------------------------------------------------------
    const std::vector<RecordedCall>& calls() const { return calls_; }
    // Calls with the given name, in order.
    std::vector<const RecordedCall*> callsTo(std::u16string_view name) const;
    void clearCalls() { calls_.clear(); }
    // Forgets everything recorded so far: calls, sends, log, transcripts and
    // timer firings (state such as hooks, timers, menu items, buttons and
    // AES keys stays). For long runs that reuse one host.
    void clearRecords();
    // Full name of a protocol service of network index `network`.
    std::u16string serviceName(std::u16string_view service, size_t network = 0) const;

    // ---- Log ------------------------------------------------------------
    struct LogEntry {
        int32_t level = 0;
        OptionalText source;
        OptionalText line;
    };
    const std::vector<LogEntry>& log() const { return log_; }
    // UTF-8 lines, for assertions.
    std::vector<std::string> logLines() const;
    bool logContains(std::string_view utf8Line) const;

    // ---- Chat windows and transcripts -----------------------------------
    // Messages shown through HUB/PFShowMessage, and by the host itself, in
    // the chat of the contact (keyed by Contact::key()).
    std::vector<Message> transcript(const Contact& contact) const;
    std::vector<std::string> transcriptTexts(const Contact& contact) const;
    // Opens a chat window: a new unique handle, then every "Chat/OnCreate"
    // hook with wParam = the contact's ContactRecord, lParam = a
    // ChatCreatedInfo (chatWindow, kind 1).
    void* openChatWindow(const Contact& contact);
    std::vector<void*> chatWindows(const Contact& contact) const;

    // ---- Chat buttons (CCB/Add, CCB/Del, CCB/Clear) ---------------------
    const std::vector<ChatButton>& chatButtons() const { return buttons_; }
    // Buttons addressed to the contact, or to one of its chat windows.
    std::vector<ChatButton> chatButtonsOf(const Contact& contact) const;

    // ---- Events ---------------------------------------------------------
    const std::vector<Hook>& hooks() const { return hooks_; }
    // Calls every hook of the event in registration order with the given
    // arguments, exactly as passed (null and malformed records allowed).
    EventOutcome fireEvent(std::u16string_view name, uintptr_t wParam, intptr_t lParam);
    // Calls any plug-in callback, as the host does.
    intptr_t callCallback(HostCallback callback, uintptr_t wParam, intptr_t lParam, void* userData = nullptr);

    // ---- User actions ---------------------------------------------------
    // The user types a message: fires "Chat/BeforeProcess" with a
    // MessageRecord (flags, time = messageTime()). When no hook returns 1 the
    // host sends it itself through the contact's PFMessageSend path and, on
    // success, shows it in the chat.
    EventOutcome userSend(const Contact& to, std::string_view text, const char* subject = nullptr,
                          uint32_t flags = CV_MSG_OUTGOING | CV_MSG_CHAT);
    EventOutcome userSend(const Message& message);
    // A message arrives: fires "HUB/OnProtocolEvent" with a ProtocolEventInfo
    // (eventKind 5, eventDetail 1) and the MessageRecord. When no hook returns
    // 1 the host shows it itself. time defaults to messageTime().
    EventOutcome receive(const Contact& from, std::string_view text, const char* subject = nullptr,
                         uint32_t flags = CV_MSG_INCOMING | CV_MSG_CHAT);
    EventOutcome receive(const Message& message);
    // Builds a message record's content from UTF-8 input.
    Message makeMessage(const Contact& contact, std::string_view text, const char* subject, uint32_t flags) const;

    // ---- Menus ----------------------------------------------------------
    const std::vector<MenuItem>& menuItems() const { return menuItems_; }
    // Builds the contact's menu: every "HUB/OnMenuRebuild" hook gets a
    // MenuRebuildEvent whose MenuCallInfo has selector 1 and the contact.
    // Returns the items the plug-in put in.
    std::vector<ShownMenuItem> openContactMenu(const Contact& contact);
    // A rebuild with any MenuCallInfo (null, selector 2, no contact ...).
    MenuOutcome rebuildMenu(const MenuCallInfo* callInfo);
    // Clicks a registered item (first with that item id): its callback gets
    // wParam = a non-null pointer and lParam = a MenuCallInfo (selector 1,
    // the contact). std::nullopt when no such item is registered.
    std::optional<intptr_t> clickMenuItem(const Contact& contact, std::u16string_view itemId);
    // A click with arbitrary arguments.
    std::optional<intptr_t> clickMenuItemRaw(std::u16string_view itemId, uintptr_t wParam, intptr_t lParam);

    // ---- Virtual clock and timers ---------------------------------------
    uint64_t now() const { return nowMs_; }
    // Advances the clock, firing due timers one at a time in due order
    // (equal times: creation order); a timer repeats at its interval until
    // destroyed. Returns false and does nothing when called from inside a
    // call into the plug-in, or when ms lies in the past (advanceTo).
    bool advanceBy(uint64_t ms);
    bool advanceTo(uint64_t ms);
    const std::vector<Timer>& timers() const { return timers_; }
    const std::vector<TimerFiring>& timerFirings() const { return firings_; }
    // Time of host-built messages: the fixed time when set, otherwise the
    // virtual clock in whole seconds.
    int64_t messageTime() const;
    void setMessageTime(std::optional<int64_t> seconds) { fixedTime_ = seconds; }

    // ---- AES ------------------------------------------------------------
    // Handles from Crypto/ExpandAESKey not yet freed.
    std::vector<uintptr_t> liveAesKeys() const;

    // ---- Fault injection ------------------------------------------------
    // The next `count` PFMessageSend calls (by the plug-in or the host)
    // return `result` instead of sending; a non-zero result is not handed
    // to the sink.
    void failNextSends(size_t count, intptr_t result);
    // Results for the next sends, in order (0 = send normally).
    void queueSendResults(const std::vector<intptr_t>& results);
    // Result of every send once the queue is empty (default 0).
    void setSendResult(intptr_t result) { sendResult_ = result; }
    // Crypto/ExpandAESKey returns 0.
    void failAesKeyExpansion(bool fail) { failKeyExpansion_ = fail; }
    // Crypto/AESEncrypt / AESDecrypt return the code (0 = work normally),
    // leaving the buffer untouched.
    void failAesEncrypt(intptr_t code) { encryptFault_ = code; }
    void failAesDecrypt(intptr_t code) { decryptFault_ = code; }
    // hookEvent for this event name returns 0 and registers nothing.
    void refuseHook(std::u16string eventName);
    // CCB/Del returns this value and removes nothing; std::nullopt restores
    // the normal behaviour (1 when removed, 0 otherwise).
    void setChatButtonDelResult(std::optional<intptr_t> result) { buttonDelResult_ = result; }

    // True while the host is inside a call into the plug-in.
    bool insidePluginCall() const { return pluginDepth_ > 0; }

    // ---- Entry points of the table (used by the trampolines) ------------
    intptr_t onCallService(const char16_t* name, uintptr_t wParam, intptr_t lParam);
    intptr_t onHookEvent(const char16_t* name, HostCallback callback, void* userData);
    intptr_t onUnhookEvent(intptr_t handle);
    intptr_t onAddMenuItem(void* menuContext, const char16_t* itemId);

private:
    class AesKeys;
    struct ChatWindow {
        Contact contact;
    };
    struct MenuBuild;
    // A service: the record size it reads from wParam (0 = none) and its
    // handler, which gets the call being recorded and, for a protocol
    // service, its network.
    using ServiceHandler = intptr_t (Host::*)(RecordedCall& call, uintptr_t wParam, Network* network);
    ServiceHandler findService(std::u16string_view name, Network** network);

    intptr_t serviceLog(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceShowMessage(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceMessageSend(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceStatusGet(RecordedCall& call, uintptr_t wParam, Network* network);
    intptr_t serviceTimerCreate(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceTimerDestroy(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceMenuAdd(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceMenuRemove(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceButtonAdd(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceButtonDel(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceButtonClear(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceExpandKey(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceFreeKey(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceEncrypt(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t serviceDecrypt(RecordedCall& call, uintptr_t wParam, Network*);
    intptr_t transformData(RecordedCall& call, uintptr_t wParam, uint32_t direction);

    intptr_t sendMessage(const Message& message, bool byPlugin);
    void show(const Message& message);
    bool isLive(intptr_t hookHandle) const;


    std::string userName_;
    HostFunctions table_{};
    size_t slot_ = 0;
    AddMenuItemFn addMenuItem_ = nullptr;  // this host's addMenuItem trampoline
    bool unloadCalled_ = false;
    std::unique_ptr<PluginInstance> plugin_;
    std::vector<Network> networks_;
    std::function<void(const Message&)> sink_;
    std::vector<SentMessage> sent_;
    std::vector<RecordedCall> calls_;
    std::vector<LogEntry> log_;
    std::map<std::u16string, std::vector<Message>> transcripts_;
    std::vector<std::unique_ptr<ChatWindow>> windows_;
    std::vector<ChatButton> buttons_;
    std::vector<Hook> hooks_;
    intptr_t nextHookHandle_ = 0x100;
    std::vector<MenuItem> menuItems_;
    MenuBuild* menuBuild_ = nullptr;
    uint64_t nowMs_ = 0;
    uint64_t nextTimerSerial_ = 1;
    std::vector<Timer> timers_;
    uint64_t firingSerial_ = 0;  // the timer whose callback runs, 0 = none
    std::vector<TimerFiring> firings_;
    std::optional<int64_t> fixedTime_;
    std::unique_ptr<AesKeys> aes_;
    std::deque<intptr_t> sendResults_;
    intptr_t sendResult_ = 0;
    bool failKeyExpansion_ = false;
    intptr_t encryptFault_ = 0;
    intptr_t decryptFault_ = 0;
    std::vector<std::u16string> refusedHooks_;
    std::optional<intptr_t> buttonDelResult_;
    int pluginDepth_ = 0;
    bool advancing_ = false;
};

template <class Record>
Record RecordedCall::as() const {
    if (record.size() != sizeof(Record)) {
        throw std::logic_error("recorded record has another size");
    }
    Record out;
    std::memcpy(&out, record.data(), sizeof(Record));
    return out;
}

}  // namespace cvhost

#endif
