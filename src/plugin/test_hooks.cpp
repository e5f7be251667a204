// Extra exports of the test build: let a test fix this copy's random bytes
// and clock. Not part of the shipped library.
#include "chatvault/test_hooks.h"

#include "platform/library_entry.h"
#include "plugin/plugin_state.h"

CV_EXPORT void chatVaultTestSetRandomSource(CvRandomSourceFn source, void* context) {
    cv::PluginState& state = cv::getPluginState();
    state.randomSource = source;
    state.randomContext = context;
}

CV_EXPORT void chatVaultTestSetClock(CvClockFn clock, void* context) {
    cv::PluginState& state = cv::getPluginState();
    state.clock = clock;
    state.clockContext = context;
}
