// The one place that talks to the host's function table. Domain code calls
// these helpers instead of touching table slots.
#pragma once

#include <cstdint>

#include "plugin/host_api.h"
#include "platform/wide_string.h"

namespace cv {

inline constexpr int32_t kLogLevel = -1;
inline constexpr const char16_t* kLogSource = u"CRPT";
inline constexpr size_t kNameCapacity = 512;  // service names, contact keys, timer ids
inline constexpr size_t kLogCapacity = 2048;  // one log line, terminator included

// Result used when there is no host to call: any non-zero value is a failure.
inline constexpr intptr_t kNoHost = -1;

// callService(service, wParam, 0) on the loaded host; kNoHost without one.
intptr_t callHost(const char16_t* service, uintptr_t wParam) noexcept;
inline intptr_t callHost(const char16_t* service, const void* record) noexcept {
    return callHost(service, reinterpret_cast<uintptr_t>(record));
}

// Formats one line into a zeroed 2048-unit buffer (cut to 2047 units) and
// hands it to "HUB/Log" in a LogRecord. Returns the host's result.
intptr_t logToHost(const HostFunctions* host, int32_t level, const char16_t* source, const char16_t* format, ...) noexcept;

// logToHost with the plug-in's host, level -1 and source "CRPT". Arguments
// must be const char16_t*, int32_t or uint32_t; host results are passed as
// their low 32 bits (lowBits).
template <typename... Args>
void logLine(const char16_t* format, Args... args) noexcept;

inline uint32_t lowBits(intptr_t value) noexcept { return uint32_t(uintptr_t(value)); }
inline int32_t lowBitsSigned(intptr_t value) noexcept { return int32_t(uint32_t(uintptr_t(value))); }

// Formats "<netClass>/<netId>/<service>" into out; false when it does not fit.
bool formatServiceName(char16_t (&out)[kNameCapacity], const ContactRecord& contact, const char16_t* service) noexcept;

// Calls the contact's protocol service `service` with a record.
intptr_t callProtocol(const ContactRecord& contact, const char16_t* service, const void* record) noexcept;

const HostFunctions* loadedHost() noexcept;

template <typename... Args>
void logLine(const char16_t* format, Args... args) noexcept {
    static_assert((isFormatArg<Args> && ...), "log arguments must be UTF-16 strings or 32-bit integers");
    logToHost(loadedHost(), kLogLevel, kLogSource, format, args...);
}

} // namespace cv
