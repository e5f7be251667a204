// The one place that talks to the host's function table. Everything above
// calls the host through a HostLink handed down to it; nothing else touches
// the table's slots.
#pragma once

#include <cstdint>

#include "chatvault/host_api.h"
#include "chatvault/host_services.h"
#include "util/net_path.h"
#include "util/wide_string.h"

namespace cv {

using chatvault::HostService;
namespace service = chatvault::service;
namespace event = chatvault::event;

inline constexpr int32_t kLogLevel = -1;
inline constexpr const char16_t* kLogSource = u"CRPT";
inline constexpr size_t kLogCapacity = 2048; // one log line, terminator included

// Results that never come from a host; both count as failures.
inline constexpr intptr_t kNoHost = -1;        // no host loaded (or no callService slot)
inline constexpr intptr_t kNameDidNotFit = -2; // a protocol service name did not fit its buffer

// Formats one line into a zeroed 2048-unit buffer (cut to 2047 units) and
// hands it to "HUB/Log" in a LogRecord. Returns the host's result.
intptr_t logToHost(const HostFunctions* host, int32_t level, const char16_t* source, const char16_t* format, ...) noexcept;

inline uint32_t lowBits(intptr_t value) noexcept { return uint32_t(uintptr_t(value)); }
inline int32_t lowBitsSigned(intptr_t value) noexcept { return int32_t(uint32_t(uintptr_t(value))); }

// "<netClass>/<netId>/<service>" for a contact's protocol service; false when
// it does not fit.
[[nodiscard]] bool formatServiceName(char16_t (&out)[kNameCapacity], const ContactRecord& contact,
                                     const HostService& service) noexcept;

class HostLink {
public:
    // The table pluginLoad received; kept after unload. Null: every call fails with kNoHost.
    void attach(HostFunctions* functions) noexcept { functions_ = functions; }
    HostFunctions* functions() const noexcept { return functions_; }

    // callService(service, wParam, 0); kNoHost without a host.
    intptr_t call(const HostService& service, uintptr_t wParam) const noexcept { return call(service.name, wParam); }
    intptr_t call(const HostService& service, const void* record) const noexcept {
        return call(service.name, reinterpret_cast<uintptr_t>(record));
    }
    intptr_t call(const char16_t* name, uintptr_t wParam) const noexcept;

    // Calls the contact's protocol service with a record; kNameDidNotFit when
    // the service name does not fit.
    [[nodiscard]] intptr_t callProtocol(const ContactRecord& contact, const HostService& service,
                                        const void* record) const noexcept;

    // Hooks an event; 0 when there is no host or the host refused.
    intptr_t hook(const char16_t* event, HostCallback handler, void* userData) const noexcept;
    // Unhooks a hook handle that is not 0 and clears it.
    void unhook(intptr_t& handle) const noexcept;

    // One log line with level -1 and source "CRPT". Arguments must be
    // const char16_t*, int32_t or uint32_t; pass host results as lowBits.
    template <typename... Args>
    void log(const char16_t* format, Args... args) const noexcept {
        static_assert((isFormatArg<Args> && ...), "log arguments must be UTF-16 strings or 32-bit integers");
        logToHost(functions_, kLogLevel, kLogSource, format, args...);
    }

private:
    HostFunctions* functions_ = nullptr;
};

} // namespace cv
