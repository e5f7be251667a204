// The library's exported entry points and its load/unload routine.
#include <cstdint>

#include "chatvault/host_api.h"
#include "platform/library_entry.h"
#include "plugin/callbacks.h"
#include "plugin/plugin_state.h"
#include "ui/chat_window.h"

namespace cv {
namespace {

// Static description handed out by queryPlugInfo; its first member holds the structure's size.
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

} // namespace

// Every call, whatever the reason, builds the state if needed and records
// the handle.
void libraryEntry(void* module, uint32_t /*reason*/) noexcept { getPluginState().flow.moduleHandle = module; }

} // namespace cv

using namespace cv;

// getPluginState is called first so the state exists before the host goes on to load the plug-in;
// the returned pointer refers to static storage.
CV_EXPORT const PluginInfo* queryPlugInfo(void) {
    getPluginState();
    return &kPluginInfo;
}

// The host functions must be attached before any hook, since hooking goes through the link. Each
// hook handle is kept in the state so pluginUnload can remove it.
CV_EXPORT intptr_t pluginLoad(intptr_t /*reserved*/, HostFunctions* host) {
    PluginState& state = getPluginState();
    HostLink& link = state.flow.host;
    link.attach(host);
    state.protocolEventHook = link.hook(event::kProtocolEvent, &onProtocolEvent, &state);
    state.beforeSendHook = link.hook(event::kBeforeSend, &onBeforeSend, &state);
    state.menuRebuildHook = link.hook(event::kMenuRebuild, &onMenuRebuild, &state);
    state.chatCreatedHook = link.hook(event::kChatCreated, &onChatCreate, &state);
    addMenuItems(link, &onContactMenuClick);
    return 0;
}

// Held messages are counted and reported before the sessions are cleared, since clearing would
// lose the count. Timers, menu items and buttons are removed while the host link is still usable.
// The buttons are cleared by the module handle that libraryEntry recorded, and the hooks are
// removed last.
CV_EXPORT intptr_t pluginUnload(void) {
    PluginState& state = getPluginState();
    FlowState& flow = state.flow;
    reportDiscardedMessages(flow.host, flow.sessions.heldMessageCount());
    flow.sessions.clear();
    flow.timers.destroyAll(flow.host);
    removeMenuItems(flow.host);
    flow.host.call(service::kButtonClear, reinterpret_cast<uintptr_t>(flow.moduleHandle));
    flow.host.unhook(state.protocolEventHook);
    flow.host.unhook(state.beforeSendHook);
    flow.host.unhook(state.menuRebuildHook);
    flow.host.unhook(state.chatCreatedHook);
    return 0;
}
