/*
 * The host services and events chatVault uses, for C++ hosts and for the
 * plug-in itself: each service's name, the record it takes in wParam, and
 * which result means success. Names are UTF-16, as the host receives them.
 *
 * Protocol services are addressed per network: the full name is
 * "<netClass>/<netId>/<name>" (netId as signed decimal), formed from the
 * contact the call is about.
 */
#ifndef CHATVAULT_HOST_SERVICES_H
#define CHATVAULT_HOST_SERVICES_H

#include <cstdint>

#include "chatvault/host_api.h"

namespace chatvault {

/* What a service's result means. */
enum class Success : uint8_t {
    Zero,    /* 0 is success, anything else an error code */
    NonZero, /* a non-zero handle is success, 0 a failure */
    One,     /* 1 is success */
    Ignored, /* the result carries no meaning */
};

struct HostService {
    const char16_t* name;
    const char* record; /* what wParam carries */
    Success success;

    constexpr bool succeeded(intptr_t result) const noexcept {
        switch (success) {
        case Success::Zero: return result == 0;
        case Success::NonZero: return result != 0;
        case Success::One: return result == 1;
        case Success::Ignored: return true;
        }
        return false;
    }
};

namespace service {
inline constexpr HostService kLog{u"HUB/Log", "LogRecord*", Success::Zero};
inline constexpr HostService kShowMessage{u"HUB/PFShowMessage", "MessageRecord*", Success::Ignored};
inline constexpr HostService kTimerCreate{u"HUB/Timer/Create", "TimerRecord*", Success::Ignored};
inline constexpr HostService kTimerDestroy{u"HUB/Timer/Destroy", "timer id (const char16_t*)", Success::Ignored};
inline constexpr HostService kMenuAdd{u"HUB/Menu/Add", "MenuItemRecord*", Success::Ignored};
inline constexpr HostService kMenuRemove{u"HUB/Menu/Remove", "MenuItemRecord*", Success::Ignored};
inline constexpr HostService kButtonAdd{u"CCB/Add", "ChatButtonRecord*", Success::Ignored};
inline constexpr HostService kButtonDel{u"CCB/Del", "ChatButtonRecord*", Success::One};
inline constexpr HostService kButtonClear{u"CCB/Clear", "module handle", Success::Ignored};
inline constexpr HostService kExpandAesKey{u"Crypto/ExpandAESKey", "AesKeyRequest*", Success::NonZero};
inline constexpr HostService kFreeAesKey{u"Crypto/FreeAESKey", "key handle", Success::Ignored};
inline constexpr HostService kAesEncrypt{u"Crypto/AESEncrypt", "AesDataRequest*", Success::Zero};
inline constexpr HostService kAesDecrypt{u"Crypto/AESDecrypt", "AesDataRequest*", Success::Zero};

/* Per-network services: the last part of "<netClass>/<netId>/<name>". */
inline constexpr HostService kMessageSend{u"PFMessageSend", "MessageRecord*", Success::Zero};
inline constexpr HostService kStatusGet{u"PFStatusGet", "StatusQueryRecord*", Success::Ignored};
} // namespace service

/* Events the plug-in hooks. */
namespace event {
inline constexpr const char16_t* kProtocolEvent = u"HUB/OnProtocolEvent"; /* ProtocolEventInfo*, MessageRecord* */
inline constexpr const char16_t* kBeforeSend = u"Chat/BeforeProcess";     /* MessageRecord* */
inline constexpr const char16_t* kMenuRebuild = u"HUB/OnMenuRebuild";     /* MenuRebuildEvent* */
inline constexpr const char16_t* kChatCreated = u"Chat/OnCreate";         /* ContactRecord*, ChatCreatedInfo* */
} // namespace event

} // namespace chatvault

#endif /* CHATVAULT_HOST_SERVICES_H */
