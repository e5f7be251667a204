#include "slot_pool.h"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "cvhost/host.h"

namespace cvhost {
namespace {

std::array<std::atomic<Host*>, kHostSlots> boundHosts{};
std::mutex slotMutex;

// Each slot's functions reach the host bound to the slot; a call through a
// released slot (a plug-in that kept the table past its host) gets an error.
template <size_t Slot>
intptr_t callServiceAt(const char16_t* name, uintptr_t wParam, intptr_t lParam) {
    Host* host = boundHosts[Slot].load();
    return host != nullptr ? host->onCallService(name, wParam, lParam) : host_error::unknownService;
}

template <size_t Slot>
intptr_t hookEventAt(const char16_t* name, HostCallback callback, void* userData) {
    Host* host = boundHosts[Slot].load();
    return host != nullptr ? host->onHookEvent(name, callback, userData) : 0;
}

template <size_t Slot>
intptr_t unhookEventAt(intptr_t handle) {
    Host* host = boundHosts[Slot].load();
    return host != nullptr ? host->onUnhookEvent(handle) : host_error::notFound;
}

template <size_t Slot>
intptr_t addMenuItemAt(void* menuContext, const char16_t* itemId) {
    Host* host = boundHosts[Slot].load();
    return host != nullptr ? host->onAddMenuItem(menuContext, itemId) : host_error::badRecord;
}

template <size_t... Slot>
constexpr std::array<SlotFunctions, sizeof...(Slot)> makeSlotFunctions(std::index_sequence<Slot...>) {
    return {{{&callServiceAt<Slot>, &hookEventAt<Slot>, &unhookEventAt<Slot>, &addMenuItemAt<Slot>}...}};
}

constexpr std::array<SlotFunctions, kHostSlots> functionsBySlot = makeSlotFunctions(std::make_index_sequence<kHostSlots>{});

}  // namespace

size_t acquireSlot(Host* host) {
    std::lock_guard lock(slotMutex);
    for (size_t i = 0; i < kHostSlots; ++i) {
        if (boundHosts[i].load() == nullptr) {
            boundHosts[i].store(host);
            return i;
        }
    }
    throw std::runtime_error("all " + std::to_string(kHostSlots) +
                             " host function tables are in use; destroy a Host before making another");
}

void releaseSlot(size_t slot) {
    std::lock_guard lock(slotMutex);
    boundHosts[slot].store(nullptr);
}

const SlotFunctions& slotFunctions(size_t slot) { return functionsBySlot.at(slot); }

}  // namespace cvhost
