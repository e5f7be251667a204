// Extra exports of the test build: let a test fix this copy's random bytes
// and clock. Not part of the shipped library.
#include "plugin/test_hooks.h"

#include "plugin/plugin_state.h"

#define CV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

CV_PLUGIN_EXPORT void chatVaultTestSetRandomSource(CvRandomSourceFn source, void* context) {
    cv::PluginState& state = cv::getPluginState();
    state.randomSource = source;
    state.randomContext = context;
}

CV_PLUGIN_EXPORT void chatVaultTestSetClock(CvClockFn clock, void* context) {
    cv::PluginState& state = cv::getPluginState();
    state.clock = clock;
    state.clockContext = context;
}
