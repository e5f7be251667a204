// The plug-in's single global state. Every entry point, hook and callback
// reaches it through getPluginState(); nothing else in the library is global.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "keyagree/dh_group.h"
#include "plugin/host_api.h"
#include "plugin/test_hooks.h"
#include "session/session_registry.h"

namespace cv {

struct PluginState {
    HostFunctions* hostFunctions = nullptr; // set by pluginLoad, kept after unload
    void* moduleHandle = nullptr;           // identifies this copy's chat-window buttons
    SessionRegistry sessions;
    intptr_t protocolEventHook = 0;
    intptr_t beforeSendHook = 0;
    intptr_t menuRebuildHook = 0;
    intptr_t chatCreatedHook = 0;

    // Key-offer timers started and not yet destroyed: id -> count. Destroyed
    // at unload, so no timer outlives the code it would call.
    std::map<std::u16string, int, std::less<>> liveTimers;

    // Arithmetic context for the fixed group, built on first use.
    DhGroup dhGroup;

    // Replacements for the random source and the clock (test build only).
    CvRandomSourceFn randomSource = nullptr;
    void* randomContext = nullptr;
    CvClockFn clock = nullptr;
    void* clockContext = nullptr;
};

// Built on first use; destroyed when the library is unloaded from the process.
PluginState& getPluginState() noexcept;

// The random source and clock of this copy (the system's unless replaced).
bool drawRandom(void* buffer, size_t length) noexcept;
int64_t currentTime() noexcept;

} // namespace cv
