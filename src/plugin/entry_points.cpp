// The library's exported entry points and its load/unload routine.
#include <cstdint>

#include "keyagree/key_exchange.h"
#include "message/message_paths.h"
#include "platform/system.h"
#include "plugin/host_api.h"
#include "plugin/host_calls.h"
#include "plugin/plugin_state.h"
#include "ui/contact_menu.h"

#define CV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace cv {
namespace {

constexpr PluginInfo kPluginInfo = {
    sizeof(PluginInfo),
    0,
    u"chatVault",
    u"Szyfrowanie wiadomości (AES, Diffie-Hellman)",
    u"Copyright (c) 2026 the chatVault developers",
    u"The chatVault developers",
    u"developers@chatvault.invalid",
    u"https://chatvault.invalid/",
    u"",
    {1200, 0x20000, 0, 1, 4},
    {},
    u"{5a1e0c3d-7b42-4f19-8d6e-2c90b7a4e813}",
    {},
};

void addMenuItem(const char16_t* itemId, const char16_t* caption) noexcept {
    MenuItemRecord item{};
    item.structSize = sizeof(MenuItemRecord);
    item.itemId = itemId;
    item.menuId = kMenuContact;
    item.caption = caption;
    item.clickCallback = &onContactMenuClick;
    callHost(u"HUB/Menu/Add", &item);
}

void removeMenuItem(const char16_t* itemId) noexcept {
    MenuItemRecord item{};
    item.structSize = sizeof(MenuItemRecord);
    item.itemId = itemId;
    item.menuId = kMenuContact;
    callHost(u"HUB/Menu/Remove", &item);
}

intptr_t hook(const char16_t* event, HostCallback handler, PluginState& state) noexcept {
    if (!state.hostFunctions || !state.hostFunctions->hookEvent) return 0;
    return state.hostFunctions->hookEvent(event, handler, &state);
}

void unhook(intptr_t& handle, PluginState& state) noexcept {
    if (handle != 0 && state.hostFunctions && state.hostFunctions->unhookEvent) state.hostFunctions->unhookEvent(handle);
    handle = 0;
}

// Stands in for the operating system's library-entry routine: every call,
// whatever the reason, builds the state if needed and records the handle.
int libraryEntry(void* module, uint32_t /*reason*/, void* /*reserved*/) noexcept {
    getPluginState().moduleHandle = module;
    return 1;
}

constexpr uint32_t kProcessAttach = 1;
constexpr uint32_t kProcessDetach = 0;

__attribute__((constructor)) void onLibraryAttach() { libraryEntry(thisModuleHandle(), kProcessAttach, nullptr); }
__attribute__((destructor)) void onLibraryDetach() { libraryEntry(thisModuleHandle(), kProcessDetach, nullptr); }

} // namespace
} // namespace cv

using namespace cv;

CV_PLUGIN_EXPORT const PluginInfo* queryPlugInfo(void) {
    getPluginState();
    return &kPluginInfo;
}

CV_PLUGIN_EXPORT intptr_t pluginLoad(intptr_t /*reserved*/, HostFunctions* host) {
    PluginState& state = getPluginState();
    state.hostFunctions = host;
    state.protocolEventHook = hook(u"HUB/OnProtocolEvent", &onProtocolEvent, state);
    state.beforeSendHook = hook(u"Chat/BeforeProcess", &onBeforeSend, state);
    state.menuRebuildHook = hook(u"HUB/OnMenuRebuild", &onMenuRebuild, state);
    state.chatCreatedHook = hook(u"Chat/OnCreate", &onChatCreate, state);
    addMenuItem(kItemCryptMe, u"Szyfruj");
    addMenuItem(kItemDontCryptMe, u"Nie szyfruj");
    return 0;
}

CV_PLUGIN_EXPORT intptr_t pluginUnload(void) {
    PluginState& state = getPluginState();
    reportDiscardedMessages(state.sessions.heldMessageCount());
    state.sessions.clear();
    destroyKeyOfferTimers();
    removeMenuItem(kItemCryptMe);
    removeMenuItem(kItemDontCryptMe);
    callHost(u"CCB/Clear", reinterpret_cast<uintptr_t>(state.moduleHandle));
    unhook(state.protocolEventHook, state);
    unhook(state.beforeSendHook, state);
    unhook(state.menuRebuildHook, state);
    unhook(state.chatCreatedHook, state);
    return 0;
}
