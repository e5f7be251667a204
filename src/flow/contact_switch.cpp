// Switching encryption on and off from the contact menu, and marking the chat
// windows of encrypted contacts.
#include "flow/message_flow.h"
#include "ui/chat_window.h"

namespace cv {

// Only the contact menu is handled; other selectors return 0 untouched. An item is added only when
// the host supplied addMenuItem.
intptr_t handleMenuRebuild(FlowState& flow, const MenuRebuildEvent* event) noexcept {
    if (!event || !event->callInfo) return CV_E_INVALIDARG;
    if (event->callInfo->selector != CV_MENU_SELECTOR_CONTACT) return 0;
    const ContactRecord* contact = event->callInfo->contact;
    ContactKey key;
    if (!contact || !usableContactKey(key, *contact)) return CV_E_INVALIDARG;

    // Zeroed and sized before the query. The query's result is ignored, so a failed query leaves
    // the zero status compared below.
    StatusQueryRecord status{};
    status.structSize = sizeof(StatusQueryRecord);
    (void)flow.host.callProtocol(*contact, service::kStatusGet, &status);
    // Contacts whose status is CV_STATUS_NO_MENU get no item at all.
    if (status.status == CV_STATUS_NO_MENU) return 0;

    // A live session in the registry is what counts as encrypted; the item offered is its
    // opposite.
    const bool encrypted = flow.sessions.find(key.view()) != nullptr;
    if (event->addMenuItem) event->addMenuItem(event->menuContext, encrypted ? kItemDontCryptMe : kItemCryptMe);
    return 0;
}

intptr_t handleContactMenuClick(FlowState& flow, uintptr_t item, const MenuCallInfo* info) noexcept {
    if (!item || !info || !info->contact) return CV_E_INVALIDARG;
    const ContactRecord& contact = *info->contact;
    ContactKey key;
    if (info->selector != CV_MENU_SELECTOR_CONTACT || !usableContactKey(key, contact)) return 0;

    if (ContactSession* session = flow.sessions.find(key.view())) {
        // Counted while the session and its queue are still reachable, before erase.
        reportDiscardedMessages(flow.host, session->pending.size());
        flow.sessions.erase(key.view());
        setEncryptionIndicator(flow.host, flow.moduleHandle, contact, false, nullptr);
    } else {
        // On failure the indicator is left as it was, so no window claims encryption without a
        // session.
        if (!flow.sessions.createSession(key.view(), contact)) {
            flow.host.log(u"Out of memory, encryption not switched on");
            return 0;
        }
        setEncryptionIndicator(flow.host, flow.moduleHandle, contact, true, nullptr);
    }
    return 0;
}

intptr_t handleChatCreated(FlowState& flow, const ContactRecord* contact, const ChatCreatedInfo* info) noexcept {
    ContactKey key;
    if (!info || !contact || !usableContactKey(key, *contact)) return CV_E_INVALIDARG;
    if (info->kind != 1) return 0;
    // Only info->kind 1 is handled. The created window itself is passed, rather than nullptr, so
    // that window gets marked.
    if (flow.sessions.find(key.view())) setEncryptionIndicator(flow.host, flow.moduleHandle, *contact, true, info->chatWindow);
    return 0;
}

} // namespace cv
