/*
 * Wraps calls into the host's service table, whose services are named by wide strings.
 * callProtocol builds a per-contact name from the contact's network class, its id and the service,
 * then calls it through callHost. Like logToHost, callHost returns kNoHost when no host or no
 * callService is loaded.
 */
#include "plugin/host_calls.h"

#include <cstdarg>

#include "plugin/plugin_state.h"

namespace cv {

const HostFunctions* loadedHost() noexcept { return getPluginState().hostFunctions; }

intptr_t callHost(const char16_t* service, uintptr_t wParam) noexcept {
    const HostFunctions* host = loadedHost();
    if (!host || !host->callService) return kNoHost;
    return host->callService(service, wParam, 0);
}

intptr_t logToHost(const HostFunctions* host, int32_t level, const char16_t* source, const char16_t* format, ...) noexcept {
    // The line goes into a zeroed buffer of kLogCapacity units and is formatted before the host is
    // checked.
    char16_t line[kLogCapacity] = {};
    va_list args;
    va_start(args, format);
    formatWideV(line, kLogCapacity, format, args);
    va_end(args);
    if (!host || !host->callService) return kNoHost;
    LogRecord record{};
    record.structSize = sizeof(LogRecord);
    record.level = level;
    record.source = source;
    record.line = line;
    // The record and the line point into this stack frame, so they are valid only during the call.
    return host->callService(u"HUB/Log", reinterpret_cast<uintptr_t>(&record), 0);
}

bool formatServiceName(char16_t (&out)[kNameCapacity], const ContactRecord& contact, const char16_t* service) noexcept {
    // The name is emptied first. For example, class u"X", id 3 and service u"Send" give
    // u"X/3/Send".
    out[0] = 0;
    return formatWide(out, kNameCapacity, u"%s/%d/%s", contact.netClass, int32_t(contact.netId), service);
}

intptr_t callProtocol(const ContactRecord& contact, const char16_t* service, const void* record) noexcept {
    char16_t name[kNameCapacity];
    // A name that cannot be formatted is never called; kNoHost is returned instead.
    if (!formatServiceName(name, contact, service)) return kNoHost;
    return callHost(name, record);
}

} // namespace cv
