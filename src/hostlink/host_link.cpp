/*
 * Thin wrappers over the host's function table. Each one checks that the table and the entry it
 * needs exist, returning kNoHost (0 for hook) when they do not. Protocol services are reached by a
 * name built from the contact's netClass and netId plus the service name. kNameDidNotFit is
 * returned when that name does not fit in kNameCapacity.
 */
#include "hostlink/host_link.h"

#include <cstdarg>

namespace cv {

intptr_t logToHost(const HostFunctions* host, int32_t level, const char16_t* source, const char16_t* format, ...) noexcept {
    // Zero-filled and bounded by kLogCapacity. It is formatted before the host check, so va_start
    // and va_end always pair up.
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
    // The record and line live on this stack frame, valid only for the duration of the call.
    return host->callService(service::kLog.name, reinterpret_cast<uintptr_t>(&record), 0);
}

bool formatServiceName(char16_t (&out)[kNameCapacity], const ContactRecord& contact, const HostService& service) noexcept {
    // False when the combined net path would overflow kNameCapacity.
    return formatNetPath(out, kNameCapacity, contact.netClass, contact.netId, service.name);
}

intptr_t HostLink::call(const char16_t* name, uintptr_t wParam) const noexcept {
    if (!functions_ || !functions_->callService) return kNoHost;
    return functions_->callService(name, wParam, 0);
}

intptr_t HostLink::callProtocol(const ContactRecord& contact, const HostService& service, const void* record) const noexcept {
    char16_t name[kNameCapacity];
    // A name that did not fit is never passed to the host.
    if (!formatServiceName(name, contact, service)) return kNameDidNotFit;
    return call(name, reinterpret_cast<uintptr_t>(record));
}

intptr_t HostLink::hook(const char16_t* event, HostCallback handler, void* userData) const noexcept {
    // A 0 handle here matches unhook, which treats 0 as nothing hooked.
    if (!functions_ || !functions_->hookEvent) return 0;
    return functions_->hookEvent(event, handler, userData);
}

void HostLink::unhook(intptr_t& handle) const noexcept {
    if (handle != 0 && functions_ && functions_->unhookEvent) functions_->unhookEvent(handle);
    // Zeroed even when the host has no unhook entry, so a second unhook of the same handle does
    // nothing.
    handle = 0;
}

} // namespace cv
