// The fixed pool of C entry points that gives every Host its own
// callService, hookEvent, unhookEvent and addMenuItem functions (none of them
// carries a context argument, so the function address is the only way to
// tell hosts apart).
#ifndef CVHOST_SLOT_POOL_H
#define CVHOST_SLOT_POOL_H

#include <cstddef>

#include "chatvault/host_api.h"

namespace cvhost {

class Host;

inline constexpr size_t kHostSlots = 32;

struct SlotFunctions {
    CallServiceFn callService;
    HookEventFn hookEvent;
    UnhookEventFn unhookEvent;
    AddMenuItemFn addMenuItem;
};

// Binds a free slot to the host and returns its index; throws
// std::runtime_error when all kHostSlots are taken.
size_t acquireSlot(Host* host);
// Unbinds the slot; its functions answer with errors from then on.
void releaseSlot(size_t slot);
const SlotFunctions& slotFunctions(size_t slot);

}  // namespace cvhost

#endif
