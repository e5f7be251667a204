/*
 * Handles the host events for the contact menu and chat windows, calling the host through callHost
 * and logLine and reading the global plug-in state. onMenuRebuild offers "Szyfruj" or "Nie
 * szyfruj", depending on whether the contact has a session. onContactMenuClick toggles that state:
 * it erases or creates the session and removes or adds the chat button. onChatCreate adds the
 * button to a new chat window of an encrypted contact. Each handler first forms the key with
 * usableContactKey and stops for a contact that cannot be served.
 */
#include "ui/contact_menu.h"

#include "plugin/host_calls.h"
#include "plugin/plugin_state.h"
#include "session/session_registry.h"

namespace cv {
namespace {

constexpr uint32_t kButtonAddValue = 11;

} // namespace

void setEncryptionIndicator(const ContactRecord& contact, bool add, void* chatWindow) noexcept {
    ChatButtonRecord button{};
    button.structSize = sizeof(ChatButtonRecord);
    if (chatWindow) {
        button.chatWindow = chatWindow;
    } else {
        button.contact = &contact;
    }
    button.buttonId = u"chatVault/crypted";
    if (add) {
        button.module = getPluginState().moduleHandle;
        button.buttonText = u"Rozmowa szyfrowana";
        button.iconId = u"IC/Encryption";
        button.hostValue54 = kButtonAddValue;
        callHost(u"CCB/Add", &button);
        return;
    }
    // Only a result of exactly 1 counts as removed, so kNoHost, returned when no host is loaded,
    // is logged as a failure too.
    if (callHost(u"CCB/Del", &button) != 1) logLine(u"Could not remove button");
}

void reportDiscardedMessages(size_t count) noexcept {
    if (count > 0) logLine(u"Held messages discarded unsent: %d", int32_t(count > INT32_MAX ? INT32_MAX : count));
}

intptr_t onMenuRebuild(uintptr_t wParam, intptr_t, void*) noexcept {
    const auto* event = reinterpret_cast<const MenuRebuildEvent*>(wParam);
    // A missing event or call info is an invalid argument, while a rebuild of any other menu
    // returns 0 and adds nothing.
    if (!event || !event->callInfo) return CV_E_INVALIDARG;
    if (event->callInfo->selector != CV_MENU_SELECTOR_CONTACT) return 0;
    const ContactRecord* contact = event->callInfo->contact;
    ContactKey key;
    if (!contact || !usableContactKey(key, *contact)) return CV_E_INVALIDARG;

    StatusQueryRecord status{};
    status.structSize = sizeof(StatusQueryRecord);
    // The call's own result is not checked. Only the status field the protocol fills is read, and
    // CV_STATUS_NO_MENU hides both items.
    callProtocol(*contact, u"PFStatusGet", &status);
    if (status.status == CV_STATUS_NO_MENU) return 0;

    const bool encrypted = getPluginState().sessions.find(key.view()) != nullptr;
    // Exactly one item is offered: the one that switches the contact's current state.
    if (event->addMenuItem) event->addMenuItem(event->menuContext, encrypted ? kItemDontCryptMe : kItemCryptMe);
    return 0;
}

intptr_t onContactMenuClick(uintptr_t wParam, intptr_t lParam, void*) noexcept {
    const auto* info = reinterpret_cast<const MenuCallInfo*>(lParam);
    // wParam must be non-zero, although it is not otherwise read.
    if (!wParam || !info || !info->contact) return CV_E_INVALIDARG;
    const ContactRecord& contact = *info->contact;
    ContactKey key;
    // A different selector or an unusable contact returns 0 and changes nothing.
    if (info->selector != CV_MENU_SELECTOR_CONTACT || !usableContactKey(key, contact)) return 0;

    SessionRegistry& sessions = getPluginState().sessions;
    if (ContactSession* session = sessions.find(key.view())) {
        // The count is reported before erase, because erase destroys the session and its held
        // messages.
        reportDiscardedMessages(session->pending.size());
        sessions.erase(key.view());
        setEncryptionIndicator(contact, false, nullptr);
    } else {
        // A null result means memory ran out; the button is added only once the session exists.
        if (!sessions.createSession(key.view(), contact)) {
            logLine(u"Out of memory, encryption not switched on");
            return 0;
        }
        setEncryptionIndicator(contact, true, nullptr);
    }
    return 0;
}

intptr_t onChatCreate(uintptr_t wParam, intptr_t lParam, void*) noexcept {
    const auto* contact = reinterpret_cast<const ContactRecord*>(wParam);
    const auto* info = reinterpret_cast<const ChatCreatedInfo*>(lParam);
    ContactKey key;
    if (!info || !contact || !usableContactKey(key, *contact)) return CV_E_INVALIDARG;
    if (info->kind != 1) return 0;
    // The button goes to the new window itself rather than to the contact, and only when the
    // contact already has a session.
    if (getPluginState().sessions.find(key.view())) setEncryptionIndicator(*contact, true, info->chatWindow);
    return 0;
}

} // namespace cv
