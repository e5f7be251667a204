/*
 * Adapts the host's generic (wParam, lParam, userData) callback shape to the typed flow handlers.
 * Each callback casts its parameters to the records its event carries and passes them, with the
 * flow of getPluginState(), to its handler. The handler's result goes back to the host unchanged.
 * userData is ignored, although pluginLoad passes the state there.
 */
#include "plugin/callbacks.h"

#include "flow/key_offers.h"
#include "flow/message_flow.h"
#include "plugin/plugin_state.h"

namespace cv {

intptr_t onProtocolEvent(uintptr_t wParam, intptr_t lParam, void*) noexcept {
    return handleProtocolEvent(getPluginState().flow, reinterpret_cast<const ProtocolEventInfo*>(wParam),
                               reinterpret_cast<const MessageRecord*>(lParam));
}

intptr_t onBeforeSend(uintptr_t wParam, intptr_t, void*) noexcept {
    return handleBeforeSend(getPluginState().flow, reinterpret_cast<const MessageRecord*>(wParam));
}

intptr_t onMenuRebuild(uintptr_t wParam, intptr_t, void*) noexcept {
    return handleMenuRebuild(getPluginState().flow, reinterpret_cast<const MenuRebuildEvent*>(wParam));
}

intptr_t onChatCreate(uintptr_t wParam, intptr_t lParam, void*) noexcept {
    return handleChatCreated(getPluginState().flow, reinterpret_cast<const ContactRecord*>(wParam),
                             reinterpret_cast<const ChatCreatedInfo*>(lParam));
}

intptr_t onContactMenuClick(uintptr_t wParam, intptr_t lParam, void*) noexcept {
    // wParam goes through as a plain number here, not as a record pointer.
    return handleContactMenuClick(getPluginState().flow, wParam, reinterpret_cast<const MenuCallInfo*>(lParam));
}

intptr_t onKeyOfferTimer(uintptr_t wParam, intptr_t, void*) noexcept {
    return handleKeyOfferTimer(getPluginState().flow, reinterpret_cast<const TimerEventInfo*>(wParam));
}

} // namespace cv
