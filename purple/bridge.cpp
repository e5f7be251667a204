/*
 * Connects libpurple to the chatVault library. Bridge loads the library through
 * cvhost::PluginInstance and hands it a function table whose entries reach the one live Bridge
 * through the global liveBridge. It turns libpurple signals (IMs sent and received, conversations
 * created, deleted and updated, buddy menus being built) into the library's events, and it serves
 * the library's service calls for logging, showing and sending messages, timers, menu items, chat
 * buttons and AES. Every call into the library goes through callLibrary, which counts nesting so
 * that conversations created during a library call are reported only after the outermost call
 * returns. The buttons the library adds decide the per-conversation indicator: a title suffix plus
 * a system line, remembered as conversation data.
 */
#include "bridge.h"

#include <purple.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvhost/aes_keys.h"
#include "cvhost/plugin_instance.h"
#include "cvhost/records.h"
#include "cvhost/text.h"
#include "chatvault/host_api.h"
#include "chatvault/host_services.h"
#include "markup.h"

namespace cvpurple {
namespace {

using cvhost::Contact;
using cvhost::toUtf16;
using cvhost::toUtf8;
namespace host_error = cvhost::host_error;
namespace service = chatvault::service;
namespace event = chatvault::event;

// Category of every purple_debug_* line this bridge writes.
constexpr char kDebugCategory[] = "chatvault";
// Key of the conversation data whose non-null value records that the indicator is shown;
// refreshIndicators compares it with hasButton and acts only when the two differ.
constexpr char kIndicatorKey[] = "chatvault-indicator";
// Indicator text: markTitle appends it to the title after " – ", and refreshIndicators writes it
// as a system line when the indicator turns on.
constexpr char16_t kButtonText[] = u"Rozmowa szyfrowana";
// System line written when a conversation's indicator turns off.
constexpr char kIndicatorOff[] = "Rozmowa szyfrowana: wyłączona";
// PFMessageSend results of the bridge (the library logs them with %d).
constexpr intptr_t kNotConnected = 0xE101;
// kNotCarried answers a send that carriageRefusal refused. kSendFailed answers serv_send_im
// returning 0. Negative serv_send_im results are passed back as they stand.
constexpr intptr_t kNotCarried = 0xE102;
constexpr intptr_t kSendFailed = 0xE103;
// PFStatusGet: the library offers no menu item for status 7.
constexpr uint32_t kStatusUnknown = 0;
// Written into StatusQueryRecord::status by presenceStatus; kStatusUnknown means libpurple has no
// buddy by that name.
constexpr uint32_t kStatusAvailable = 1;
constexpr uint32_t kStatusAway = 2;
constexpr uint32_t kStatusOffline = 7;

// The account's libpurple protocol id, or an empty string when there is none, so a comparison with
// a record's netClass fails instead of reading null.
std::string netClassOf(PurpleAccount* account) {
    const char* id = purple_account_get_protocol_id(account);
    return id != nullptr ? id : "";
}

// The contact id of a name libpurple uses: normalised, and for XMPP without
// the resource, which appears after the peer's first reply.
std::string contactName(PurpleAccount* account, const char* who) {
    // Falls back to the raw name when libpurple gives no normalised form.
    const char* normalised = purple_normalize(account, who);
    std::string name = normalised != nullptr ? normalised : who;
    if (netClassOf(account) == "prpl-jabber") {
        // "name/resource" becomes "name". A name without '/' gives npos, and substr keeps the
        // whole string.
        name = name.substr(0, name.find('/'));
    }
    return name;
}

// The netId of a contact is the account's position in libpurple's account list, which resolve
// reverses with g_list_nth_data. An account missing from the list gets 0.
uint32_t accountIndex(PurpleAccount* account) {
    const int index = g_list_index(purple_accounts_get_all(), account);
    return index < 0 ? 0 : static_cast<uint32_t>(index);
}

// The Contact the library sees; its key() is what contact-wide buttons are matched on.
Contact contactOf(PurpleAccount* account, const char* who) {
    return Contact::make(contactName(account, who), netClassOf(account), accountIndex(account));
}

// A contact record of the library resolved to libpurple's account and name.
struct Addressee {
    PurpleAccount* account = nullptr;
    std::string name;
};

// Null record, contactId or netClass gives nullopt. So does a netId past the end of the list,
// which yields a null account, or an account whose protocol id differs from the record's netClass.
// The contact id is taken as is, without normalising.
std::optional<Addressee> resolve(const ContactRecord* record) {
    if (record == nullptr || record->contactId == nullptr || record->netClass == nullptr) {
        return std::nullopt;
    }
    auto* account = static_cast<PurpleAccount*>(g_list_nth_data(purple_accounts_get_all(), record->netId));
    if (account == nullptr || netClassOf(account) != toUtf8(record->netClass)) {
        return std::nullopt;
    }
    return Addressee{account, toUtf8(record->contactId)};
}

// Linear scan over open IMs. It compares through contactName, so a conversation whose name carries
// an XMPP resource still matches the bare id.
PurpleConversation* findConversation(const Addressee& to) {
    for (GList* it = purple_get_ims(); it != nullptr; it = it->next) {
        auto* conv = static_cast<PurpleConversation*>(it->data);
        if (purple_conversation_get_account(conv) == to.account &&
            contactName(to.account, purple_conversation_get_name(conv)) == to.name) {
            return conv;
        }
    }
    return nullptr;
}

// Creating a conversation raises conversation-created; when this runs inside a library call,
// onConversationCreated defers that event.
PurpleConversation* conversationFor(const Addressee& to) {
    PurpleConversation* conv = findConversation(to);
    return conv != nullptr ? conv : purple_conversation_new(PURPLE_CONV_TYPE_IM, to.account, to.name.c_str());
}

// The text is escaped through textToHtml and stamped with the current time. The NO_LOG flag keeps
// the line out of libpurple's logs.
void writeSystemLine(PurpleConversation* conv, const std::string& text) {
    const std::string html = textToHtml(text);
    purple_conversation_write(conv, nullptr, html.c_str(),
                              static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_NO_LOG), time(nullptr));
}

// No buddy gives 0, an offline presence gives 7, an available one 1, and any other online presence
// (away and the like) gives 2.
uint32_t presenceStatus(const Addressee& who) {
    PurpleBuddy* buddy = purple_find_buddy(who.account, who.name.c_str());
    if (buddy == nullptr) {
        return kStatusUnknown;
    }
    PurplePresence* presence = purple_buddy_get_presence(buddy);
    if (!purple_presence_is_online(presence)) {
        return kStatusOffline;
    }
    return purple_presence_is_available(presence) ? kStatusAvailable : kStatusAway;
}

// The conversation's title with the indicator, unless it has it already.
void markTitle(PurpleConversation* conv) {
    // A title "Bob" becomes "Bob – " plus the indicator text. The ends_with check lets this run on
    // every title update without stacking suffixes.
    const std::string suffix = " – " + toUtf8(kButtonText);
    const char* current = purple_conversation_get_title(conv);
    const std::string title = current != nullptr ? current : "";
    if (!title.ends_with(suffix)) {
        purple_conversation_set_title(conv, (title + suffix).c_str());
    }
}

}  // namespace

namespace {

// Holds all state shared between libpurple callbacks and the library: hooks, menu items, timers,
// buttons and deferred conversations. One instance exists, owned through liveBridge.
class Bridge {
public:
    explicit Bridge(PurplePlugin* plugin) : plugin_(plugin) {}
    ~Bridge() = default;
    // Not copyable: the library keeps the address of table_, and callbacks reach the instance only
    // through liveBridge.
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // False when the library could not be loaded; the user is then notified and nothing is
    // connected.
    bool load();
    void unload();

    // The host's function table.
    intptr_t callService(const char16_t* name, uintptr_t wParam);
    // Returns the new hook's handle, or 0 when name or callback is null.
    intptr_t hookEvent(const char16_t* name, HostCallback callback, void* userData);
    intptr_t unhookEvent(intptr_t handle);
    // Reached only through MenuRebuildEvent::addMenuItem while onExtendedMenu fires its event.
    intptr_t addMenuItem(void* menuContext, const char16_t* itemId);

    // libpurple's signals and callbacks.
    void onSendingIm(PurpleAccount* account, const char* receiver, char** message);
    gboolean onReceivingIm(PurpleAccount* account, char** sender, char** message);
    void onExtendedMenu(PurpleBlistNode* node, GList** menu);
    void onMenuAction(PurpleBlistNode* node, unsigned serial);
    void onConversationCreated(PurpleConversation* conv);
    void onDeletingConversation(PurpleConversation* conv);
    void onConversationUpdated(PurpleConversation* conv, PurpleConvUpdateType type);
    gboolean onTimer(unsigned serial);

private:
    // One hook: the event name is matched exactly, and the handle is what unhookEvent takes.
    struct HookEntry {
        intptr_t handle;
        std::u16string event;
        HostCallback callback;
        void* userData;
    };
    // One menu item the library registered. The serial travels as libpurple's menu-action data, so
    // a click finds the entry without string ids. Each (itemId, menuId) pair is held at most once.
    struct MenuEntry {
        unsigned serial;
        std::u16string itemId;
        std::u16string menuId;
        std::string caption;
        HostCallback click;
    };
    // One running timer, keyed in timers_ by a serial, so several timers may share an id. The
    // source field holds libpurple's timeout id.
    struct TimerEntry {
        std::u16string id;
        HostCallback callback;
        guint source;
    };
    // A button matches a conversation either by window pointer or by contact key; pointer entries
    // are dropped when their conversation is deleted.
    struct ButtonEntry {
        std::optional<std::u16string> contactKey;  // addressed to every window of a contact
        PurpleConversation* conv = nullptr;        // or to one window
    };

    // Calls into the library. Events raised by libpurple while the library
    // is inside a call of its own (a conversation created to show a message)
    // wait until the outermost call has returned.
    bool fireEvent(std::u16string_view event, uintptr_t wParam, intptr_t lParam);
    intptr_t callLibrary(HostCallback callback, uintptr_t wParam, intptr_t lParam, void* userData);
    // Reports the conversations queued while the library was busy, oldest first.
    void runDeferred();

    intptr_t serviceShowMessage(const MessageRecord* record);
    intptr_t serviceMessageSend(const MessageRecord* record);
    intptr_t serviceTimerCreate(const TimerRecord* record);
    intptr_t serviceTimerDestroy(const char16_t* id);
    intptr_t serviceMenuAdd(const MenuItemRecord* record);
    intptr_t serviceMenuRemove(const MenuItemRecord* record);
    intptr_t serviceButtonAdd(const ChatButtonRecord* record);
    intptr_t serviceButtonDel(const ChatButtonRecord* record);

    // Sets each IM conversation's indicator from the buttons: a system line
    // and the title when it changes.
    void refreshIndicators();
    // True when a button names this window or the contact key of its account and normalised name.
    bool hasButton(PurpleConversation* conv) const;
    // Where the library file is looked for; see the definition.
    std::filesystem::path libraryPath() const;
    // Writes one line under kDebugCategory at info level.
    void debug(const std::string& line) const { purple_debug_info(kDebugCategory, "%s\n", line.c_str()); }

    PurplePlugin* plugin_;
    std::unique_ptr<cvhost::PluginInstance> library_;
    // Passed by address to the library's load, so it must outlive library_.
    HostFunctions table_{};
    // Expanded AES keys; expand hands out the handles that transform and remove take.
    cvhost::AesKeyStore aes_;
    std::vector<HookEntry> hooks_;
    // Starts above 0 so that no handle is 0, the value hookEvent returns for failure.
    intptr_t nextHook_ = 0x100;
    std::vector<MenuEntry> menuItems_;
    // Bumped on every add, including a replacement, so a stale menu action's serial matches
    // nothing.
    unsigned nextMenuSerial_ = 1;
    // Non-null only while onExtendedMenu fires kMenuRebuild; addMenuItem accepts only this pointer
    // as its context.
    std::vector<std::u16string>* menuBuild_ = nullptr;
    // The buddy whose menu is being built: "PFStatusGet" names no contact,
    // and the library asks only then.
    std::optional<Contact> menuContact_;
    // A std::map ordered by serial, so a search by id finds the oldest timer of that id first.
    std::map<unsigned, TimerEntry> timers_;
    unsigned nextTimerSerial_ = 1;
    // Serial of the timer whose callback is running, 0 otherwise. Serials start at 1, so 0 names
    // no timer.
    unsigned firingTimer_ = 0;
    std::vector<ButtonEntry> buttons_;
    // How many callLibrary calls are on the stack; runDeferred runs when this falls back to 0.
    int libraryDepth_ = 0;
    // Conversations created while libraryDepth_ > 0, in creation order.
    std::vector<PurpleConversation*> deferredCreated_;
};

// The only route from the context-free function table and from libpurple callbacks to the bridge.
// It is set by bridgeLoad and cleared by bridgeUnload.
Bridge* liveBridge = nullptr;

// ---- The function table: no context argument, so it reaches liveBridge. ----

intptr_t tableCallService(const char16_t* name, uintptr_t wParam, intptr_t) {
    // Any exception becomes badRecord. Calls with no bridge get unknownService.
    try {
        return liveBridge != nullptr ? liveBridge->callService(name, wParam) : host_error::unknownService;
    } catch (...) {
        return host_error::badRecord;
    }
}

intptr_t tableHookEvent(const char16_t* name, HostCallback callback, void* userData) {
    // A failed hook, whether by exception or with no bridge, returns 0, the same as hookEvent's
    // own failure.
    try {
        return liveBridge != nullptr ? liveBridge->hookEvent(name, callback, userData) : 0;
    } catch (...) {
        return 0;
    }
}

intptr_t tableUnhookEvent(intptr_t handle) {
    // With no bridge every handle is reported as notFound.
    return liveBridge != nullptr ? liveBridge->unhookEvent(handle) : host_error::notFound;
}

intptr_t tableAddMenuItem(void* menuContext, const char16_t* itemId) {
    // The library calls this through MenuRebuildEvent; the context must be the item list
    // onExtendedMenu passed.
    try {
        return liveBridge != nullptr ? liveBridge->addMenuItem(menuContext, itemId) : host_error::badRecord;
    } catch (...) {
        return host_error::badRecord;
    }
}

// ---- libpurple signal trampolines: nothing may unwind into C frames. ----

void sendingImSignal(PurpleAccount* account, const char* receiver, char** message, gpointer) {
    // On an exception it logs, and the message stays as libpurple holds it.
    try {
        liveBridge->onSendingIm(account, receiver, message);
    } catch (...) {
        purple_debug_error(kDebugCategory, "a message could not be handed to chatVault\n");
    }
}

gboolean receivingImSignal(PurpleAccount* account, char** sender, char** message, PurpleConversation*,
                           PurpleMessageFlags*, gpointer) {
    try {
        // FALSE, also after an exception, lets libpurple deliver the message as usual.
        return liveBridge->onReceivingIm(account, sender, message);
    } catch (...) {
        purple_debug_error(kDebugCategory, "an incoming message could not be handed to chatVault\n");
        return FALSE;
    }
}

void extendedMenuSignal(PurpleBlistNode* node, GList** menu, gpointer) {
    // A failing library leaves the menu as it has been built so far.
    try {
        liveBridge->onExtendedMenu(node, menu);
    } catch (...) {
    }
}

// data carries the MenuEntry serial given to purple_menu_action_new in onExtendedMenu.
void menuActionCallback(PurpleBlistNode* node, gpointer data) {
    try {
        if (liveBridge != nullptr) {
            liveBridge->onMenuAction(node, GPOINTER_TO_UINT(data));
        }
    } catch (...) {
    }
}

void conversationCreatedSignal(PurpleConversation* conv, gpointer) {
    try {
        liveBridge->onConversationCreated(conv);
    } catch (...) {
    }
}

void deletingConversationSignal(PurpleConversation* conv, gpointer) {
    try {
        liveBridge->onDeletingConversation(conv);
    } catch (...) {
    }
}

void conversationUpdatedSignal(PurpleConversation* conv, PurpleConvUpdateType type, gpointer) {
    try {
        liveBridge->onConversationUpdated(conv, type);
    } catch (...) {
    }
}

// FALSE makes libpurple drop the timeout; this also stops timers that fire with no bridge.
gboolean timerCallback(gpointer data) {
    try {
        return liveBridge != nullptr ? liveBridge->onTimer(GPOINTER_TO_UINT(data)) : FALSE;
    } catch (...) {
        return FALSE;
    }
}

// ---- Loading ----

std::filesystem::path Bridge::libraryPath() const {
    // A non-empty kPrefLibrary preference wins. Otherwise, for a plug-in at dir/p.so,
    // dir/chatvault/libchatvault.so is used when it exists, else dir/libchatvault.so. The
    // error_code overload turns a failed check into "absent" instead of an exception.
    const char* configured = purple_prefs_get_path(kPrefLibrary);
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    const char* self = plugin_->path;
    const std::filesystem::path dir = std::filesystem::path(self != nullptr ? self : "").parent_path();
    std::error_code error;
    if (std::filesystem::is_regular_file(dir / "chatvault" / "libchatvault.so", error)) {
        return dir / "chatvault" / "libchatvault.so";
    }
    return dir / "libchatvault.so";
}

// Order matters. The library is loaded first, then the table is filled and the library's load runs
// through callLibrary, so conversations it creates are deferred. Only then are libpurple signals
// connected, so no event reaches the library before its load. The load's result is not checked.
bool Bridge::load() {
    const std::filesystem::path path = libraryPath();
    try {
        library_ = std::make_unique<cvhost::PluginInstance>(path);
    } catch (const std::exception& e) {
        purple_debug_error(kDebugCategory, "chatVault not loaded: %s\n", e.what());
        purple_notify_error(plugin_, "chatVault", "The chatVault library could not be loaded.", e.what());
        return false;
    }
    table_.callService = &tableCallService;
    table_.hookEvent = &tableHookEvent;
    table_.unhookEvent = &tableUnhookEvent;
    const PluginInfo* info = library_->queryPlugInfo();
    // The library's name is appended to the debug line only when queryPlugInfo returns info.
    debug("loaded " + path.string() + (info != nullptr ? ": " + cvhost::textToUtf8(cvhost::copyText(info->name)) : ""));
    callLibrary(
        [](uintptr_t table, intptr_t, void* instance) -> intptr_t {
            return static_cast<cvhost::PluginInstance*>(instance)->load(reinterpret_cast<HostFunctions*>(table));
        },
        reinterpret_cast<uintptr_t>(&table_), 0, library_.get());

    void* conversations = purple_conversations_get_handle();
    purple_signal_connect(conversations, "sending-im-msg", plugin_, PURPLE_CALLBACK(sendingImSignal), nullptr);
    purple_signal_connect(conversations, "receiving-im-msg", plugin_, PURPLE_CALLBACK(receivingImSignal), nullptr);
    purple_signal_connect(conversations, "conversation-created", plugin_, PURPLE_CALLBACK(conversationCreatedSignal),
                          nullptr);
    purple_signal_connect(conversations, "deleting-conversation", plugin_,
                          PURPLE_CALLBACK(deletingConversationSignal), nullptr);
    purple_signal_connect(conversations, "conversation-updated", plugin_,
                          PURPLE_CALLBACK(conversationUpdatedSignal), nullptr);
    purple_signal_connect(purple_blist_get_handle(), "blist-node-extended-menu", plugin_,
                          PURPLE_CALLBACK(extendedMenuSignal), nullptr);
    return true;
}

void Bridge::unload() {
    // Signals go first so no new event reaches the library while it unloads. The library's unload
    // runs while hooks, timers and menu items still exist, so its own removals find them. The
    // bridge's state is cleared after that, and refreshIndicators with no buttons turns every
    // shown indicator off before the library is released.
    purple_signals_disconnect_by_handle(plugin_);
    if (library_) {
        callLibrary([](uintptr_t, intptr_t, void* instance) -> intptr_t {
            return static_cast<cvhost::PluginInstance*>(instance)->unload();
        }, 0, 0, library_.get());
    }
    for (const auto& [serial, timer] : timers_) {
        purple_timeout_remove(timer.source);
    }
    timers_.clear();
    hooks_.clear();
    menuItems_.clear();
    buttons_.clear();
    refreshIndicators();
    library_.reset();
}

// ---- Calls into the library ----

intptr_t Bridge::callLibrary(HostCallback callback, uintptr_t wParam, intptr_t lParam, void* userData) {
    // Nesting is counted so that only the outermost return runs the deferred conversations.
    ++libraryDepth_;
    const intptr_t result = callback(wParam, lParam, userData);
    --libraryDepth_;
    if (libraryDepth_ == 0) {
        runDeferred();
    }
    return result;
}

// Returns true when any hook returned 1. The call stands before `|| taken`, so every matching hook
// runs even after one has taken the event.
bool Bridge::fireEvent(std::u16string_view event, uintptr_t wParam, intptr_t lParam) {
    // A copy: a hook may unhook itself or another while it runs.
    std::vector<HookEntry> hooks;
    for (const HookEntry& hook : hooks_) {
        if (hook.event == event) {
            hooks.push_back(hook);
        }
    }
    bool taken = false;
    for (const HookEntry& hook : hooks) {
        taken = callLibrary(hook.callback, wParam, lParam, hook.userData) == 1 || taken;
    }
    return taken;
}

void Bridge::runDeferred() {
    // Each entry is erased before it is reported, and only conversations still among the open IMs
    // are reported. A report calls into the library again, whose return at depth 0 drains any
    // entries added meanwhile.
    while (!deferredCreated_.empty()) {
        PurpleConversation* conv = deferredCreated_.front();
        deferredCreated_.erase(deferredCreated_.begin());
        if (g_list_find(purple_get_ims(), conv) != nullptr) {
            onConversationCreated(conv);
        }
    }
}

// ---- Services ----

intptr_t Bridge::callService(const char16_t* name, uintptr_t wParam) {
    // Names are compared exactly with those of host_services.h; the per-network ones are handled
    // last.
    if (name == nullptr) {
        return host_error::unknownService;
    }
    const std::u16string_view requested(name);
    if (requested == service::kLog.name) {
        // Logged through libpurple's debug output; always 0 for a non-null record.
        const auto* record = reinterpret_cast<const LogRecord*>(wParam);
        if (record == nullptr) {
            return host_error::missingRecord;
        }
        debug(cvhost::textToUtf8(cvhost::copyText(record->line)));
        return 0;
    }
    if (requested == service::kShowMessage.name) {
        return serviceShowMessage(reinterpret_cast<const MessageRecord*>(wParam));
    }
    if (requested == service::kTimerCreate.name) {
        return serviceTimerCreate(reinterpret_cast<const TimerRecord*>(wParam));
    }
    if (requested == service::kTimerDestroy.name) {
        return serviceTimerDestroy(reinterpret_cast<const char16_t*>(wParam));
    }
    if (requested == service::kMenuAdd.name) {
        return serviceMenuAdd(reinterpret_cast<const MenuItemRecord*>(wParam));
    }
    if (requested == service::kMenuRemove.name) {
        return serviceMenuRemove(reinterpret_cast<const MenuItemRecord*>(wParam));
    }
    if (requested == service::kButtonAdd.name) {
        return serviceButtonAdd(reinterpret_cast<const ChatButtonRecord*>(wParam));
    }
    if (requested == service::kButtonDel.name) {
        return serviceButtonDel(reinterpret_cast<const ChatButtonRecord*>(wParam));
    }
    if (requested == service::kButtonClear.name) {
        // Clears every button, whatever module handle wParam carries.
        buttons_.clear();
        refreshIndicators();
        return 0;
    }
    if (requested == service::kExpandAesKey.name) {
        // The key handle, or 0 on failure (kExpandAesKey counts non-zero as success).
        return static_cast<intptr_t>(aes_.expand(reinterpret_cast<const AesKeyRequest*>(wParam)));
    }
    if (requested == service::kFreeAesKey.name) {
        // wParam is the key handle itself.
        return aes_.remove(wParam) ? 0 : host_error::notFound;
    }
    if (requested == service::kAesEncrypt.name || requested == service::kAesDecrypt.name) {
        // Both take an AesDataRequest; the direction follows from the service name.
        return aes_.transform(reinterpret_cast<const AesDataRequest*>(wParam),
                              requested == service::kAesEncrypt.name ? CV_AES_ENCRYPT : CV_AES_DECRYPT);
    }
    // "<netClass>/<netId>/<service>", of the network the contact is on.
    const size_t slash = requested.rfind(u'/');
    // "prpl-jabber/0/PFMessageSend" gives "PFMessageSend". ofNetwork rebuilds the full name from
    // the contact's netClass and netId through joinNetPath and demands an exact match, so a name
    // aimed at another network than the contact's is unknownService. A name without '/' gives an
    // empty part that matches nothing.
    const std::u16string_view protocolService = slash == std::u16string_view::npos ? u"" : requested.substr(slash + 1);
    const auto ofNetwork = [&](const ContactRecord& contact) {
        return contact.netClass != nullptr &&
               requested == cvhost::joinNetPath(contact.netClass, contact.netId, protocolService);
    };
    if (protocolService == service::kMessageSend.name) {
        const auto* record = reinterpret_cast<const MessageRecord*>(wParam);
        // A null record still reaches serviceMessageSend, so the caller gets missingRecord rather
        // than unknownService.
        return record == nullptr || ofNetwork(record->contact) ? serviceMessageSend(record) : host_error::unknownService;
    }
    if (protocolService == service::kStatusGet.name) {
        auto* record = reinterpret_cast<StatusQueryRecord*>(wParam);
        if (record == nullptr) {
            return host_error::missingRecord;
        }
        // The record names no contact: the status is that of the buddy whose
        // menu is being built, the only time the library asks.
        if (!menuContact_) {
            return host_error::unknownService;
        }
        // The buddy set by onExtendedMenu stands in for the contact the record does not name.
        const ContactRecord asked = menuContact_->record();
        if (!ofNetwork(asked)) {
            return host_error::unknownService;
        }
        const std::optional<Addressee> who = resolve(&asked);
        // An unresolvable buddy reads as status 0.
        record->status = who ? presenceStatus(*who) : kStatusUnknown;
        return 0;
    }
    return host_error::unknownService;
}

intptr_t Bridge::serviceShowMessage(const MessageRecord* record) {
    // Resolves the contact and finds or makes its conversation. A time of 0 means now. Notices
    // become system lines; everything else is written as sent by the own account or received from
    // the contact.
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    const std::optional<Addressee> to = resolve(&record->contact);
    if (!to) {
        debug("a message to show names no known account or contact");
        return host_error::badRecord;
    }
    PurpleConversation* conv = conversationFor(*to);
    if (conv == nullptr) {
        return host_error::notFound;
    }
    const std::string text = cvhost::textToUtf8(cvhost::copyText(record->text));
    const time_t when = record->time != 0 ? static_cast<time_t>(record->time) : time(nullptr);
    if (record->flags & CV_MSG_NOTICE) {
        writeSystemLine(conv, text);
        return 0;
    }
    // Messages of an encrypted conversation stay out of libpurple's logs on
    // disk, which would keep them readable.
    char* html = purple_markup_linkify(textToHtml(text).c_str());
    if (record->flags & CV_MSG_OUTGOING) {
        purple_conv_im_write(PURPLE_CONV_IM(conv), purple_account_get_username(to->account), html,
                             static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_SEND | PURPLE_MESSAGE_NO_LOG), when);
    } else {
        purple_conv_im_write(PURPLE_CONV_IM(conv), to->name.c_str(), html,
                             static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_NO_LOG), when);
    }
    g_free(html);
    return 0;
}

intptr_t Bridge::serviceMessageSend(const MessageRecord* record) {
    // Returns 0 on success, missingRecord or badRecord for a bad record, kNotConnected,
    // kNotCarried, a negative libpurple error, or kSendFailed.
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    const std::optional<Addressee> to = resolve(&record->contact);
    if (!to) {
        debug("a message to send names no known account or contact");
        return host_error::badRecord;
    }
    PurpleConnection* gc = purple_account_get_connection(to->account);
    if (gc == nullptr || !PURPLE_CONNECTION_IS_CONNECTED(gc)) {
        debug("not sent to " + to->name + ": the account is not connected");
        return kNotConnected;
    }
    const std::string text = cvhost::textToUtf8(cvhost::copyText(record->text));
    const std::string refusal =
        carriageRefusal(netClassOf(to->account), text, static_cast<size_t>(purple_prefs_get_int(kPrefXmppStanzaLimit)));
    if (!refusal.empty()) {
        debug("not sent to " + to->name + ": " + refusal);
        if (PurpleConversation* conv = conversationFor(*to)) {
            writeSystemLine(conv, refusal);
        }
        return kNotCarried;
    }
    // Through a conversation, made if need be: libpurple's XMPP code looks
    // one up for every message and asserts when there is none. Its current
    // name (with an XMPP resource, once known) is where libpurple's own
    // messages go.
    PurpleConversation* conv = conversationFor(*to);
    const std::string who = conv != nullptr ? purple_conversation_get_name(conv) : to->name;
    // Text goes to libpurple as HTML, escaped through textToHtml.
    const int sent = serv_send_im(gc, who.c_str(), textToHtml(text).c_str(), static_cast<PurpleMessageFlags>(0));
    // A positive result is success (0); a negative one is passed back; 0 becomes kSendFailed
    // (0xE103).
    return sent > 0 ? 0 : (sent < 0 ? sent : kSendFailed);
}

intptr_t Bridge::serviceTimerCreate(const TimerRecord* record) {
    // The same timerId may be registered again; each registration gets its own serial and timeout
    // and runs on its own.
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    if (record->timerId == nullptr || record->callback == nullptr) {
        return host_error::badRecord;
    }
    const unsigned serial = nextTimerSerial_++;
    // The serial, not a pointer, is libpurple's data, so a timeout firing after its entry is gone
    // finds nothing and stops.
    const guint source = purple_timeout_add(record->intervalMs, &timerCallback, GUINT_TO_POINTER(serial));
    timers_.emplace(serial, TimerEntry{record->timerId, record->callback, source});
    return 0;
}

intptr_t Bridge::serviceTimerDestroy(const char16_t* id) {
    if (id == nullptr) {
        return host_error::missingRecord;
    }
    // The running timer when its own callback destroys it, otherwise the
    // oldest of that id.
    auto chosen = timers_.find(firingTimer_);
    // Inside a callback, firingTimer_ picks the running timer when ids match; otherwise find_if
    // over the ordered map gives the lowest serial, the oldest.
    if (chosen == timers_.end() || chosen->second.id != id) {
        chosen = std::find_if(timers_.begin(), timers_.end(), [&](const auto& entry) { return entry.second.id == id; });
    }
    if (chosen == timers_.end()) {
        return host_error::notFound;
    }
    // The running timer's source is left alone: once its entry is gone, onTimer returns FALSE and
    // libpurple ends it.
    if (chosen->first != firingTimer_) {
        purple_timeout_remove(chosen->second.source);
    }
    timers_.erase(chosen);
    return 0;
}

gboolean Bridge::onTimer(unsigned serial) {
    const auto it = timers_.find(serial);
    if (it == timers_.end()) {
        return FALSE;
    }
    // The id is copied because the callback may erase the entry, and info must point at memory
    // that outlives that.
    const std::u16string id = it->second.id;
    TimerEventInfo info{};
    info.timerId = id.c_str();
    info.eventCode = CV_TIMER_EVENT_EXPIRED;
    // Lets serviceTimerDestroy, called from inside the callback, pick this timer; it is reset to 0
    // afterwards.
    firingTimer_ = serial;
    callLibrary(it->second.callback, reinterpret_cast<uintptr_t>(&info), 0, nullptr);
    firingTimer_ = 0;
    // A timer repeats until destroyed, as the library expects of its host.
    return timers_.count(serial) != 0 ? TRUE : FALSE;
}

intptr_t Bridge::serviceMenuAdd(const MenuItemRecord* record) {
    // The caption is converted to UTF-8 once here. Adding an item with the same itemId and menuId
    // replaces the old one under a new serial.
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    if (record->itemId == nullptr || record->menuId == nullptr) {
        return host_error::badRecord;
    }
    MenuEntry entry{nextMenuSerial_++, record->itemId, record->menuId,
                    cvhost::textToUtf8(cvhost::copyText(record->caption)), record->clickCallback};
    std::erase_if(menuItems_, [&](const MenuEntry& item) { return item.itemId == entry.itemId && item.menuId == entry.menuId; });
    menuItems_.push_back(std::move(entry));
    return 0;
}

intptr_t Bridge::serviceMenuRemove(const MenuItemRecord* record) {
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    // A record with a null itemId or menuId removes nothing and gets notFound.
    const size_t removed = std::erase_if(menuItems_, [&](const MenuEntry& item) {
        return record->itemId != nullptr && record->menuId != nullptr && item.itemId == record->itemId &&
               item.menuId == record->menuId;
    });
    return removed > 0 ? 0 : host_error::notFound;
}

intptr_t Bridge::serviceButtonAdd(const ChatButtonRecord* record) {
    // A window pointer takes precedence over a contact; a record with neither is badRecord. Adding
    // the same button twice keeps two entries.
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    ButtonEntry button;
    if (record->chatWindow != nullptr) {
        button.conv = static_cast<PurpleConversation*>(record->chatWindow);
    } else if (record->contact != nullptr) {
        button.contactKey = Contact::fromRecord(record->contact).key();
    } else {
        return host_error::badRecord;
    }
    buttons_.push_back(std::move(button));
    refreshIndicators();
    return 0;
}

// Returns 1 when anything was removed and 0 otherwise, as kButtonDel treats 1 as success. Removal
// by window drops only entries for that pointer, not contact-wide ones.
intptr_t Bridge::serviceButtonDel(const ChatButtonRecord* record) {
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    size_t removed = 0;
    if (record->chatWindow != nullptr) {
        removed = std::erase_if(buttons_, [&](const ButtonEntry& b) { return b.conv == record->chatWindow; });
    } else if (record->contact != nullptr) {
        // Addressed to the contact: the button goes from every window of it,
        // also those it was added to one by one.
        const std::u16string key = Contact::fromRecord(record->contact).key();
        // When the contact does not resolve, only contact-key entries can match.
        const std::optional<Addressee> who = resolve(record->contact);
        removed = std::erase_if(buttons_, [&](const ButtonEntry& b) {
            if (b.contactKey) {
                return *b.contactKey == key;
            }
            PurpleAccount* account = purple_conversation_get_account(b.conv);
            return who && account == who->account &&
                   contactName(account, purple_conversation_get_name(b.conv)) == who->name;
        });
    }
    // Run even when nothing was removed; with no change it does nothing.
    refreshIndicators();
    return removed > 0 ? 1 : 0;
}

// ---- Indicator ----

bool Bridge::hasButton(PurpleConversation* conv) const {
    // The normalised name drops an XMPP resource, so a contact-wide button covers each window of
    // that contact.
    PurpleAccount* account = purple_conversation_get_account(conv);
    const std::u16string key = contactOf(account, purple_conversation_get_name(conv)).key();
    return std::any_of(buttons_.begin(), buttons_.end(), [&](const ButtonEntry& b) {
        return b.conv == conv || (b.contactKey && *b.contactKey == key);
    });
}

void Bridge::refreshIndicators() {
    // Only IM conversations carry an indicator. A conversation changes only when its state differs
    // from what its data says, so repeated calls write no duplicate lines.
    for (GList* it = purple_get_ims(); it != nullptr; it = it->next) {
        auto* conv = static_cast<PurpleConversation*>(it->data);
        const bool on = hasButton(conv);
        const bool shown = purple_conversation_get_data(conv, kIndicatorKey) != nullptr;
        if (on == shown) {
            continue;
        }
        // Any non-null pointer marks "shown"; null removes the mark.
        purple_conversation_set_data(conv, kIndicatorKey, on ? GINT_TO_POINTER(1) : nullptr);
        if (on) {
            markTitle(conv);
            writeSystemLine(conv, toUtf8(kButtonText));
        } else {
            // Lets libpurple set its default title again, dropping the suffix.
            purple_conversation_autoset_title(conv);
            writeSystemLine(conv, kIndicatorOff);
        }
    }
}

void Bridge::onConversationUpdated(PurpleConversation* conv, PurpleConvUpdateType type) {
    // libpurple sets the title anew when the name changes (an XMPP resource
    // appears) or the buddy's alias does; the indicator goes back on.
    if (type == PURPLE_CONV_UPDATE_TITLE && purple_conversation_get_data(conv, kIndicatorKey) != nullptr) {
        markTitle(conv);
    }
}

// ---- Events from libpurple ----

void Bridge::onSendingIm(PurpleAccount* account, const char* receiver, char** message) {
    // Without a library, libpurple sends the message unchanged.
    if (receiver == nullptr || message == nullptr || *message == nullptr || !library_) {
        return;
    }
    // The library gets plain text taken from libpurple's HTML.
    const std::string text = htmlToText(*message);
    cvhost::Message outgoing{contactOf(account, receiver), std::nullopt, toUtf16(text), CV_MSG_OUTGOING | CV_MSG_CHAT,
                             static_cast<int64_t>(time(nullptr))};
    const MessageRecord record = outgoing.record();
    if (fireEvent(event::kBeforeSend, reinterpret_cast<uintptr_t>(&record), 0)) {
        // Taken over: the library sends (or holds) it and shows it itself.
        g_free(*message);
        *message = nullptr;
        return;
    }
    // Sent by libpurple as it stands. Markup (a link) travels twice on XMPP,
    // as the body and as an XHTML part.
    const bool markup = std::strchr(*message, '<') != nullptr;
    // With markup, the check counts the plain text and the raw HTML together, so 10 characters of
    // text carried as 40 of HTML are checked as 50. A refused message is logged, shown as a system
    // line and nulled so libpurple does not send it.
    const std::string refusal =
        carriageRefusal(netClassOf(account), markup ? text + *message : text,
                        static_cast<size_t>(purple_prefs_get_int(kPrefXmppStanzaLimit)));
    if (!refusal.empty()) {
        debug("not sent to " + contactName(account, receiver) + ": " + refusal);
        if (PurpleConversation* conv = conversationFor(Addressee{account, contactName(account, receiver)})) {
            writeSystemLine(conv, refusal);
        }
        g_free(*message);
        *message = nullptr;
    }
}

gboolean Bridge::onReceivingIm(PurpleAccount* account, char** sender, char** message) {
    // Without a library, or with no sender or text, FALSE leaves the message to libpurple.
    if (sender == nullptr || *sender == nullptr || message == nullptr || *message == nullptr || !library_) {
        return FALSE;
    }
    cvhost::Message incoming{contactOf(account, *sender), std::nullopt, toUtf16(htmlToText(*message)),
                             CV_MSG_INCOMING | CV_MSG_CHAT, static_cast<int64_t>(time(nullptr))};
    const MessageRecord record = incoming.record();
    ProtocolEventInfo info{};
    info.eventKind = CV_PROTOCOL_EVENT_KIND_MESSAGE;
    info.eventDetail = CV_PROTOCOL_EVENT_DETAIL_RECEIVED;
    // Taken: the library has shown what is to be shown; libpurple drops it.
    return fireEvent(event::kProtocolEvent, reinterpret_cast<uintptr_t>(&info), reinterpret_cast<intptr_t>(&record))
               ? TRUE
               : FALSE;
}

void Bridge::onExtendedMenu(PurpleBlistNode* node, GList** menu) {
    // A contact node stands for its priority buddy; other nodes get no items. While the event
    // fires, PFStatusGet answers for this buddy and the library adds item ids. Each id then
    // becomes a menu action for the first MenuEntry with that itemId, whatever its menuId; ids
    // with no entry are skipped.
    if (node == nullptr || menu == nullptr || !library_) {
        return;
    }
    PurpleBuddy* buddy = nullptr;
    if (PURPLE_BLIST_NODE_IS_BUDDY(node)) {
        buddy = reinterpret_cast<PurpleBuddy*>(node);
    } else if (PURPLE_BLIST_NODE_IS_CONTACT(node)) {
        buddy = purple_contact_get_priority_buddy(reinterpret_cast<PurpleContact*>(node));
    }
    if (buddy == nullptr) {
        return;
    }
    PurpleAccount* account = purple_buddy_get_account(buddy);
    const Contact contact = contactOf(account, purple_buddy_get_name(buddy));
    const ContactRecord contactRecord = contact.record();
    MenuCallInfo call{};
    call.selector = CV_MENU_SELECTOR_CONTACT;
    call.contact = &contactRecord;
    std::vector<std::u16string> items;
    MenuRebuildEvent event{};
    event.callInfo = &call;
    event.menuContext = &items;
    event.addMenuItem = &tableAddMenuItem;
    // Both are set only around the event, so PFStatusGet and addMenuItem fail at any other time.
    menuBuild_ = &items;
    menuContact_ = contact;
    fireEvent(event::kMenuRebuild, reinterpret_cast<uintptr_t>(&event), 0);
    menuBuild_ = nullptr;
    menuContact_.reset();
    for (const std::u16string& id : items) {
        const auto item = std::find_if(menuItems_.begin(), menuItems_.end(), [&](const MenuEntry& e) { return e.itemId == id; });
        if (item != menuItems_.end()) {
            *menu = g_list_append(*menu, purple_menu_action_new(item->caption.c_str(), PURPLE_CALLBACK(menuActionCallback),
                                                                GUINT_TO_POINTER(item->serial), nullptr));
        }
    }
}

intptr_t Bridge::addMenuItem(void* menuContext, const char16_t* itemId) {
    // Only the list being built is accepted, and only while a menu is built.
    if (menuBuild_ == nullptr || menuContext != menuBuild_ || itemId == nullptr) {
        return host_error::badRecord;
    }
    menuBuild_->push_back(itemId);
    return 0;
}

void Bridge::onMenuAction(PurpleBlistNode* node, unsigned serial) {
    // A stale serial (item replaced or removed) or an item with no click callback does nothing.
    const auto item = std::find_if(menuItems_.begin(), menuItems_.end(), [&](const MenuEntry& e) { return e.serial == serial; });
    if (item == menuItems_.end() || item->click == nullptr || node == nullptr) {
        return;
    }
    PurpleBuddy* buddy = nullptr;
    if (PURPLE_BLIST_NODE_IS_BUDDY(node)) {
        buddy = reinterpret_cast<PurpleBuddy*>(node);
    } else if (PURPLE_BLIST_NODE_IS_CONTACT(node)) {
        buddy = purple_contact_get_priority_buddy(reinterpret_cast<PurpleContact*>(node));
    }
    if (buddy == nullptr) {
        return;
    }
    const Contact contact = contactOf(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy));
    const ContactRecord contactRecord = contact.record();
    MenuCallInfo call{};
    call.selector = CV_MENU_SELECTOR_CONTACT;
    call.contact = &contactRecord;
    // The callback is copied first because it may remove its own menu entry. The same MenuCallInfo
    // goes as both wParam and lParam.
    const HostCallback click = item->click;
    callLibrary(click, reinterpret_cast<uintptr_t>(&call), reinterpret_cast<intptr_t>(&call), nullptr);
}

void Bridge::onConversationCreated(PurpleConversation* conv) {
    // Only IM conversations are reported, and only when the library is loaded.
    if (conv == nullptr || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_IM || !library_) {
        return;
    }
    if (libraryDepth_ > 0) {
        // Created while the library is inside a call; runDeferred reports it afterwards.
        deferredCreated_.push_back(conv);
        return;
    }
    const Contact contact = contactOf(purple_conversation_get_account(conv), purple_conversation_get_name(conv));
    const ContactRecord record = contact.record();
    ChatCreatedInfo info{};
    info.chatWindow = conv;
    info.kind = 1;
    fireEvent(event::kChatCreated, reinterpret_cast<uintptr_t>(&record), reinterpret_cast<intptr_t>(&info));
    // A contact-wide button that already exists marks the new window here.
    refreshIndicators();
}

void Bridge::onDeletingConversation(PurpleConversation* conv) {
    // Drops per-window buttons and any deferred report, so the closed conversation's pointer is
    // never used later; contact-wide buttons stay.
    std::erase_if(buttons_, [&](const ButtonEntry& b) { return b.conv == conv; });
    std::erase(deferredCreated_, conv);
}

intptr_t Bridge::hookEvent(const char16_t* name, HostCallback callback, void* userData) {
    // A null name or callback gets 0, the failure value tableHookEvent also uses.
    if (name == nullptr || callback == nullptr) {
        return 0;
    }
    hooks_.push_back(HookEntry{nextHook_++, name, callback, userData});
    return hooks_.back().handle;
}

intptr_t Bridge::unhookEvent(intptr_t handle) {
    // 0 when a hook with that handle existed, otherwise notFound.
    return std::erase_if(hooks_, [&](const HookEntry& hook) { return hook.handle == handle; }) > 0 ? 0
                                                                                                   : host_error::notFound;
}

}  // namespace

gboolean bridgeLoad(PurplePlugin* plugin) {
    // Only one bridge may live; a second load fails. liveBridge is set before load so calls the
    // library makes while loading reach this bridge. On success the unique_ptr lets go and
    // liveBridge owns the object until bridgeUnload; on failure the unique_ptr deletes it.
    try {
        if (liveBridge != nullptr) {
            return FALSE;
        }
        auto bridge = std::make_unique<Bridge>(plugin);
        liveBridge = bridge.get();
        if (!bridge->load()) {
            liveBridge = nullptr;
            return FALSE;
        }
        bridge.release();
        return TRUE;
    } catch (...) {
        liveBridge = nullptr;
        return FALSE;
    }
}

gboolean bridgeUnload(PurplePlugin*) {
    // Always reports success; an exception from unload is swallowed and the bridge is still
    // deleted.
    if (liveBridge != nullptr) {
        try {
            liveBridge->unload();
        } catch (...) {
        }
        delete liveBridge;
        liveBridge = nullptr;
    }
    return TRUE;
}

}  // namespace cvpurple
