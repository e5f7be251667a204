#include "plugin/plugin_state.h"

#include "platform/system.h"
#include "plugin/callbacks.h"

namespace cv {

PluginState::PluginState() noexcept : flow(&drawRandom, &currentTime, &onKeyOfferTimer) {}

PluginState& getPluginState() noexcept {
    // Defined out of line in this copy of the library: the object is never
    // shared with another loaded copy, and its destructor runs when this copy
    // is unloaded.
    static PluginState state;
    return state;
}

bool drawRandom(void* buffer, size_t length) noexcept {
    const PluginState& state = getPluginState();
    if (state.randomSource) return state.randomSource(state.randomContext, buffer, length) == 1;
    return systemRandom(buffer, length);
}

int64_t currentTime() noexcept {
    const PluginState& state = getPluginState();
    if (state.clock) return state.clock(state.clockContext);
    return systemTime();
}

} // namespace cv
