// Everything the message and key-offer flows act on: the host, the group
// context, the sessions and the live key-offer timers of this loaded copy.
// The plug-in state owns one; each callback looks it up once and hands it
// down.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "chatvault/host_api.h"
#include "hostlink/host_link.h"
#include "keyagree/dh_group.h"
#include "message/envelope.h"
#include "session/session_registry.h"

namespace cv {

// Seconds since 1970-01-01 00:00 UTC, for the time stamps of local notices.
using Clock = int64_t (*)();

// Key-offer timers started and not yet destroyed, at most one per contact (a
// live one is destroyed before its replacement is created). Destroyed at
// unload, so no timer outlives the code it would call.
class KeyOfferTimers {
public:
    bool live(std::u16string_view timerId) const noexcept { return live_.find(timerId) != live_.end(); }
    void started(std::u16string_view timerId) noexcept;
    void finished(std::u16string_view timerId) noexcept;
    void destroyAll(const HostLink& host) noexcept;

private:
    std::set<std::u16string, std::less<>> live_;
};

struct FlowState {
    // `random` and `now` are the copy's sources; `onKeyOfferTimer` is the
    // callback every key-offer timer is created with.
    FlowState(RandomFill random, Clock clock, HostCallback timerCallback) noexcept
        : sessionEnv{&host, &dhGroup, random}, now(clock), onKeyOfferTimer(timerCallback) {}
    FlowState(const FlowState&) = delete;
    FlowState& operator=(const FlowState&) = delete;

    HostLink host;
    DhGroup dhGroup;
    SessionEnv sessionEnv;
    SessionRegistry sessions{sessionEnv};
    KeyOfferTimers timers;
    MessageScratch scratch;
    void* moduleHandle = nullptr; // identifies this copy's chat-window buttons
    Clock now;
    HostCallback onKeyOfferTimer;
};

} // namespace cv
