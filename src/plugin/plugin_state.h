// The plug-in's single global state. Every entry point, hook and callback
// reaches it through getPluginState(), once, and hands what it needs down;
// nothing else in the library is global.
#pragma once

#include <cstdint>

#include "chatvault/test_hooks.h"
#include "flow/flow_state.h"

namespace cv {

// The random source and clock of this copy (the system's unless replaced).
bool drawRandom(void* buffer, size_t length) noexcept;
int64_t currentTime() noexcept;

struct PluginState {
    PluginState() noexcept;

    FlowState flow; // host, sessions, timers, module handle
    intptr_t protocolEventHook = 0;
    intptr_t beforeSendHook = 0;
    intptr_t menuRebuildHook = 0;
    intptr_t chatCreatedHook = 0;

    // Replacements for the random source and the clock (test build only).
    CvRandomSourceFn randomSource = nullptr;
    void* randomContext = nullptr;
    CvClockFn clock = nullptr;
    void* clockContext = nullptr;
};

// Built on first use; destroyed when the library is unloaded from the process.
PluginState& getPluginState() noexcept;

} // namespace cv
