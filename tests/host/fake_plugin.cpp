// A minimal plug-in for testing the loader: it hooks one event and counts
// the events in a global of its own, so two loaded copies can be told apart.
// Built without FAKE_PLUGIN_HAS_UNLOAD it lacks an entry point.
#include <cstdint>
#include <string>

#include "chatvault/host_api.h"
#include "chatvault/test_hooks.h"

namespace {

HostFunctions* host = nullptr;
intptr_t hookHandle = 0;
intptr_t eventCount = 0;
CvRandomSourceFn randomSource = nullptr;
void* randomContext = nullptr;
CvClockFn clockSource = nullptr;
void* clockContext = nullptr;

const PluginInfo info = {128, 0, u"fake", u"", u"", u"", u"", u"", u"", {0, 0, 0, 0, 0}, {}, u"", {}};

// Counts, and logs what the test sources give: "<count> <random hex> <clock>".
intptr_t onEvent(uintptr_t, intptr_t, void*) {
    ++eventCount;
    std::u16string line = u"event " + std::u16string(1, static_cast<char16_t>(u'0' + eventCount % 10));
    if (randomSource != nullptr) {
        uint8_t bytes[4] = {};
        randomSource(randomContext, bytes, sizeof bytes);
        line += u" random ";
        for (uint8_t b : bytes) {
            line += static_cast<char16_t>(u"0123456789abcdef"[b >> 4]);
            line += static_cast<char16_t>(u"0123456789abcdef"[b & 15]);
        }
    }
    if (clockSource != nullptr) {
        const std::string seconds = std::to_string(clockSource(clockContext));
        line += u" clock " + std::u16string(seconds.begin(), seconds.end());
    }
    LogRecord record = {};
    record.structSize = sizeof record;
    record.level = -1;
    record.source = u"FAKE";
    record.line = line.c_str();
    host->callService(u"HUB/Log", reinterpret_cast<uintptr_t>(&record), 0);
    return eventCount;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const PluginInfo* queryPlugInfo() { return &info; }

__attribute__((visibility("default"))) intptr_t pluginLoad(intptr_t, HostFunctions* table) {
    host = table;
    hookHandle = host->hookEvent(u"Test/Event", &onEvent, nullptr);
    return 0;
}

#ifdef FAKE_PLUGIN_HAS_UNLOAD
__attribute__((visibility("default"))) intptr_t pluginUnload() {
    if (hookHandle != 0) {
        host->unhookEvent(hookHandle);
    }
    return 0;
}

__attribute__((visibility("default"))) void chatVaultTestSetRandomSource(CvRandomSourceFn source, void* context) {
    randomSource = source;
    randomContext = context;
}

__attribute__((visibility("default"))) void chatVaultTestSetClock(CvClockFn clock, void* context) {
    clockSource = clock;
    clockContext = context;
}
#endif
}
