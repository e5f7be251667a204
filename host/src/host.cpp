/*
 * Simulates, for tests, the host side of the plug-in interface: it loads one plug-in library,
 * hands it a function table from a per-host slot, and records what the plug-in does. Tests drive
 * user actions such as sending, receiving, opening windows and menus or clicking items, and each
 * is fired as a named event at the plug-in's hooks. pluginDepth_ counts nested plug-in calls, and
 * the simulated clock only moves while it is zero. Unloading clears hooks, timers and menu items
 * before the library goes away.
 */
#include "cvhost/host.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "aes_keys.h"
#include "slot_pool.h"

#include "chatvault/host_services.h"

namespace cvhost {

namespace event = chatvault::event;

// Holds the items added during one menu rebuild; menuBuild_ points at it only while that event
// runs.
struct Host::MenuBuild {
    std::vector<ShownMenuItem> items;
};

namespace {

// Counts calls into the plug-in, also when one unwinds.
class PluginCallScope {
public:
    explicit PluginCallScope(int& depth) : depth_(depth) { ++depth_; }
    ~PluginCallScope() { --depth_; }
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    int& depth_;
};

}  // namespace

OptionalText RecordedCall::text(std::string_view field) const {
    const auto it = texts.find(field);
    return it != texts.end() ? it->second : std::nullopt;
}

// Bad bounds give false instead of throwing, while an empty range gives true: for a 16-byte
// record, (8, 20) is false and (16, 16) is true.
bool RecordedCall::recordZero(size_t begin, size_t end) const {
    if (end > record.size() || begin > end) {
        return false;
    }
    return std::all_of(record.begin() + static_cast<ptrdiff_t>(begin), record.begin() + static_cast<ptrdiff_t>(end),
                       [](uint8_t b) { return b == 0; });
}

// The slot is acquired with this host's address and supplies the function pointers placed in
// table_, which the plug-in receives at load; the destructor releases it.
Host::Host(std::string userName, Network network)
    : userName_(std::move(userName)), networks_{std::move(network)}, aes_(std::make_unique<AesKeys>()) {
    slot_ = acquireSlot(this);
    const SlotFunctions& functions = slotFunctions(slot_);
    table_.callService = functions.callService;
    table_.hookEvent = functions.hookEvent;
    table_.unhookEvent = functions.unhookEvent;
    addMenuItem_ = functions.addMenuItem;
}

// Errors from the plug-in's unload are dropped because a destructor must not throw; the unload
// runs while the slot is still held.
Host::~Host() {
    try {
        unloadPlugin();
    } catch (...) {
    }
    releaseSlot(slot_);
}

// ---- Plug-in ---------------------------------------------------------------

intptr_t Host::loadPlugin(const std::filesystem::path& file) {
    // A second load throws before touching the loaded plug-in; if opening the library throws,
    // plugin_ stays empty.
    if (plugin_) {
        throw std::logic_error("a plug-in is already loaded in this host");
    }
    plugin_ = std::make_unique<PluginInstance>(file);
    unloadCalled_ = false;
    // setClock throws when the library lacks the clock hook, hence the check; the plug-in then
    // reads messageTime.
    if (plugin_->hasTestHooks()) {
        plugin_->setClock([this] { return messageTime(); });
    }
    PluginCallScope scope(pluginDepth_);
    return plugin_->load(&table_);
}

// Calls the plug-in's unload at most once per load, returning 0 when there is nothing to call. The
// flag is set first, so an unload requested from inside unload itself returns 0.
intptr_t Host::callPluginUnload() {
    if (!plugin_ || unloadCalled_) {
        return 0;
    }
    unloadCalled_ = true;
    PluginCallScope scope(pluginDepth_);
    return plugin_->unload();
}

// The library is dropped whatever unload returned; windows, buttons and records stay.
intptr_t Host::unloadPlugin() {
    const intptr_t result = callPluginUnload();
    if (plugin_) {
        // Whatever the plug-in left registered points into code that is
        // about to be unmapped.
        hooks_.clear();
        timers_.clear();
        menuItems_.clear();
        plugin_.reset();
    }
    return result;
}

// ---- Networks and sending --------------------------------------------------

void Host::addNetwork(Network network) { networks_.push_back(std::move(network)); }

Contact Host::contact(std::string_view contactId, size_t network) const {
    const Network& net = networks_.at(network);
    return Contact{toUtf16(contactId), net.netClass, net.netId};
}

void Host::setProtocolStatus(uint32_t status) {
    for (Network& net : networks_) {
        net.status = status;
    }
}

void Host::setSendSink(std::function<void(const Message&)> sink) { sink_ = std::move(sink); }

// The result is the next queued one, else sendResult_. Only a 0 result reaches the sink, and a
// throwing sink turns it into sinkFailed; every attempt lands in sent_. Example: after
// failNextSends(2, -1) the next two sends return -1 without reaching the sink.
intptr_t Host::sendMessage(const Message& message, bool byPlugin) {
    intptr_t result = sendResult_;
    if (!sendResults_.empty()) {
        result = sendResults_.front();
        sendResults_.pop_front();
    }
    if (result == 0 && sink_) {
        try {
            sink_(message);
        } catch (...) {
            result = host_error::sinkFailed;
        }
    }
    sent_.push_back(SentMessage{message, result, byPlugin});
    return result;
}

void Host::failNextSends(size_t count, intptr_t result) { sendResults_.insert(sendResults_.end(), count, result); }

void Host::queueSendResults(const std::vector<intptr_t>& results) {
    sendResults_.insert(sendResults_.end(), results.begin(), results.end());
}

void Host::refuseHook(std::u16string eventName) { refusedHooks_.push_back(std::move(eventName)); }

// ---- Recording and log ----------------------------------------------------

std::vector<const RecordedCall*> Host::callsTo(std::u16string_view name) const {
    std::vector<const RecordedCall*> out;
    for (const RecordedCall& call : calls_) {
        if (call.name && *call.name == name) {
            out.push_back(&call);
        }
    }
    return out;
}

// Only records go; hooks, timers, menu items, windows, buttons and queued send results stay.
void Host::clearRecords() {
    calls_.clear();
    sent_.clear();
    log_.clear();
    transcripts_.clear();
    firings_.clear();
}

std::u16string Host::serviceName(std::u16string_view service, size_t network) const {
    const Network& net = networks_.at(network);
    return joinNetPath(net.netClass, net.netId, service);
}

std::vector<std::string> Host::logLines() const {
    std::vector<std::string> out;
    for (const LogEntry& entry : log_) {
        out.push_back(textToUtf8(entry.line));
    }
    return out;
}

bool Host::logContains(std::string_view utf8Line) const {
    const std::vector<std::string> lines = logLines();
    return std::find(lines.begin(), lines.end(), utf8Line) != lines.end();
}

// ---- Chat windows and buttons ---------------------------------------------

void Host::show(const Message& message) { transcripts_[message.contact.key()].push_back(message); }

std::vector<Message> Host::transcript(const Contact& contact) const {
    const auto it = transcripts_.find(contact.key());
    return it != transcripts_.end() ? it->second : std::vector<Message>{};
}

std::vector<std::string> Host::transcriptTexts(const Contact& contact) const {
    std::vector<std::string> out;
    for (const Message& message : transcript(contact)) {
        out.push_back(message.textUtf8());
    }
    return out;
}

// Each call adds a new window, even for a contact that has one. The window's address is the handle
// given to the plug-in and stays fixed since windows_ holds it through unique_ptr; record and info
// live only during the event.
void* Host::openChatWindow(const Contact& contact) {
    windows_.push_back(std::make_unique<ChatWindow>(ChatWindow{contact}));
    void* window = windows_.back().get();
    const ContactRecord record = contact.record();
    ChatCreatedInfo info;
    std::memset(&info, 0, sizeof info);
    info.chatWindow = window;
    info.kind = 1;
    fireEvent(event::kChatCreated, reinterpret_cast<uintptr_t>(&record), reinterpret_cast<intptr_t>(&info));
    return window;
}

std::vector<void*> Host::chatWindows(const Contact& contact) const {
    std::vector<void*> out;
    for (const auto& window : windows_) {
        if (window->contact.key() == contact.key()) {
            out.push_back(window.get());
        }
    }
    return out;
}

// A button matches by contact key or by being attached to one of the contact's windows; a button
// with no window matches only by key.
std::vector<ChatButton> Host::chatButtonsOf(const Contact& contact) const {
    const std::vector<void*> windows = chatWindows(contact);
    std::vector<ChatButton> out;
    for (const ChatButton& button : buttons_) {
        const bool ofWindow = std::find(windows.begin(), windows.end(), button.chatWindow) != windows.end();
        if (button.contactKey == contact.key() || (button.chatWindow != nullptr && ofWindow)) {
            out.push_back(button);
        }
    }
    return out;
}

// ---- Events and user actions -----------------------------------------------

bool Host::isLive(intptr_t hookHandle) const {
    return std::any_of(hooks_.begin(), hooks_.end(), [&](const Hook& hook) { return hook.handle == hookHandle; });
}

// Matching hooks run in registration order, and a result of 1 marks the event taken without
// stopping the rest: results 0, 1, 0 give taken and all three results. Hooks added meanwhile wait
// for the next firing.
EventOutcome Host::fireEvent(std::u16string_view name, uintptr_t wParam, intptr_t lParam) {
    // A hook may unhook itself or others while the event runs; the ones
    // removed before their turn are skipped.
    std::vector<Hook> snapshot;
    for (const Hook& hook : hooks_) {
        if (hook.name == name) {
            snapshot.push_back(hook);
        }
    }
    EventOutcome outcome;
    for (const Hook& hook : snapshot) {
        if (isLive(hook.handle)) {
            const intptr_t result = callCallback(hook.callback, wParam, lParam, hook.userData);
            outcome.results.push_back(result);
            outcome.taken = outcome.taken || result == 1;
        }
    }
    return outcome;
}

// A null callback gives badRecord without entering the plug-in.
intptr_t Host::callCallback(HostCallback callback, uintptr_t wParam, intptr_t lParam, void* userData) {
    if (callback == nullptr) {
        return host_error::badRecord;
    }
    PluginCallScope scope(pluginDepth_);
    return callback(wParam, lParam, userData);
}

Message Host::makeMessage(const Contact& contact, std::string_view text, const char* subject, uint32_t flags) const {
    Message message;
    message.contact = contact;
    message.text = toUtf16(text);
    if (subject != nullptr) {
        message.subject = toUtf16(subject);
    }
    message.flags = flags;
    message.time = messageTime();
    return message;
}

EventOutcome Host::userSend(const Contact& to, std::string_view text, const char* subject, uint32_t flags) {
    return userSend(makeMessage(to, text, subject, flags));
}

// If any hook takes the message, it is neither sent nor shown; it is shown only when the send
// returns 0. The outcome is the event's; the send result is kept in sent_.
EventOutcome Host::userSend(const Message& message) {
    const MessageRecord record = message.record();
    EventOutcome outcome = fireEvent(event::kBeforeSend, reinterpret_cast<uintptr_t>(&record), 0);
    if (!outcome.taken && sendMessage(message, false) == 0) {
        show(message);
    }
    return outcome;
}

EventOutcome Host::receive(const Contact& from, std::string_view text, const char* subject, uint32_t flags) {
    return receive(makeMessage(from, text, subject, flags));
}

// Unlike other events, the info block goes in wParam and the message record in lParam.
EventOutcome Host::receive(const Message& message) {
    ProtocolEventInfo info;
    std::memset(&info, 0, sizeof info);
    info.eventKind = CV_PROTOCOL_EVENT_KIND_MESSAGE;
    info.eventDetail = CV_PROTOCOL_EVENT_DETAIL_RECEIVED;
    const MessageRecord record = message.record();
    EventOutcome outcome =
        fireEvent(event::kProtocolEvent, reinterpret_cast<uintptr_t>(&info), reinterpret_cast<intptr_t>(&record));
    if (!outcome.taken) {
        show(message);
    }
    return outcome;
}

// ---- Menus -----------------------------------------------------------------

std::vector<ShownMenuItem> Host::openContactMenu(const Contact& contact) {
    const ContactRecord record = contact.record();
    MenuCallInfo info;
    std::memset(&info, 0, sizeof info);
    info.selector = CV_MENU_SELECTOR_CONTACT;
    info.contact = &record;
    return rebuildMenu(&info).items;
}

// The exchange keeps any outer build, so a rebuild started inside a hook collects its own items
// and the outer one resumes after. Once restored, addMenuItem calls carrying this build's context
// are refused.
MenuOutcome Host::rebuildMenu(const MenuCallInfo* callInfo) {
    MenuBuild build;
    MenuRebuildEvent event;
    std::memset(&event, 0, sizeof event);
    event.callInfo = callInfo;
    event.menuContext = &build;
    event.addMenuItem = addMenuItem_;
    MenuBuild* outer = std::exchange(menuBuild_, &build);
    MenuOutcome outcome;
    outcome.results = fireEvent(event::kMenuRebuild, reinterpret_cast<uintptr_t>(&event), 0).results;
    menuBuild_ = outer;
    outcome.items = std::move(build.items);
    return outcome;
}

// Every call is recorded with its result, refused ones too. An accepted item takes the caption of
// the registered menu item with the same id, if any.
intptr_t Host::onAddMenuItem(void* menuContext, const char16_t* itemId) {
    RecordedCall call;
    call.kind = RecordedCall::Kind::addMenuItem;
    call.name = copyText(itemId);
    call.wParam = reinterpret_cast<uintptr_t>(menuContext);
    try {
        // Only the context of the menu being built is accepted; anything else
        // is never dereferenced.
        if (menuBuild_ == nullptr || menuContext != menuBuild_ || !call.name) {
            call.result = host_error::badRecord;
        } else {
            ShownMenuItem shown{*call.name, std::nullopt};
            const auto item = std::find_if(menuItems_.begin(), menuItems_.end(),
                                           [&](const MenuItem& m) { return m.itemId == call.name; });
            if (item != menuItems_.end()) {
                shown.caption = item->caption;
            }
            menuBuild_->items.push_back(std::move(shown));
        }
        calls_.push_back(call);
    } catch (...) {
        return host_error::badRecord;
    }
    return call.result;
}

std::optional<intptr_t> Host::clickMenuItem(const Contact& contact, std::u16string_view itemId) {
    const ContactRecord record = contact.record();
    MenuCallInfo info;
    std::memset(&info, 0, sizeof info);
    info.selector = CV_MENU_SELECTOR_CONTACT;
    info.contact = &record;
    // wParam only has to be present; it points at the host's copy of the
    // contact's record.
    return clickMenuItemRaw(itemId, reinterpret_cast<uintptr_t>(&record), reinterpret_cast<intptr_t>(&info));
}

// nullopt means no registered item has that id; otherwise the first match's click runs with null
// userData.
std::optional<intptr_t> Host::clickMenuItemRaw(std::u16string_view itemId, uintptr_t wParam, intptr_t lParam) {
    const auto item = std::find_if(menuItems_.begin(), menuItems_.end(),
                                   [&](const MenuItem& m) { return m.itemId && *m.itemId == itemId; });
    if (item == menuItems_.end()) {
        return std::nullopt;
    }
    return callCallback(item->click, wParam, lParam, nullptr);
}

// ---- Clock and timers ------------------------------------------------------

int64_t Host::messageTime() const {
    // Whole seconds: nowMs_ 2500 gives 2.
    return fixedTime_ ? *fixedTime_ : static_cast<int64_t>(nowMs_ / 1000);
}

bool Host::advanceBy(uint64_t ms) { return advanceTo(nowMs_ + ms); }

// Refused from a timer callback, inside any plug-in call, or backwards. Due timers fire singly in
// (dueAt, serial) order, with nowMs_ first set to each due time. Example: a timer due at 1000 with
// interval 400 and advanceTo(2000) fires at 1000, 1400 and 1800; the clock then ends at 2000.
bool Host::advanceTo(uint64_t ms) {
    if (advancing_ || pluginDepth_ > 0 || ms < nowMs_) {
        return false;
    }
    advancing_ = true;
    for (;;) {
        const auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& x, const Timer& y) {
            return std::pair(x.dueAt, x.serial) < std::pair(y.dueAt, y.serial);
        });
        if (due == timers_.end() || due->dueAt > ms) {
            break;
        }
        nowMs_ = due->dueAt;
        // Copies: the callback may create or destroy timers, moving the list.
        const std::u16string id = due->id;
        const HostCallback callback = due->callback;
        const uint64_t serial = due->serial;
        TimerEventInfo info;
        std::memset(&info, 0, sizeof info);
        info.timerId = id.c_str();
        info.eventCode = CV_TIMER_EVENT_EXPIRED;
        firingSerial_ = serial;
        const intptr_t result = callCallback(callback, reinterpret_cast<uintptr_t>(&info), 0, nullptr);
        firingSerial_ = 0;
        firings_.push_back(TimerFiring{id, nowMs_, result});
        // Looked up again by serial since the list may have changed; a timer its callback removed
        // is not rescheduled.
        const auto still = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.serial == serial; });
        if (still != timers_.end()) {
            // An interval of 0 repeats every millisecond rather than forever
            // at the same instant.
            still->dueAt += std::max<uint64_t>(still->intervalMs, 1);
        }
    }
    nowMs_ = ms;
    advancing_ = false;
    return true;
}

// ---- AES -------------------------------------------------------------------

std::vector<uintptr_t> Host::liveAesKeys() const { return aes_->handles(); }

}  // namespace cvhost
