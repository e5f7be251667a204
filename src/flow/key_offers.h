// Key offers ("DH1-" + 256 hex digits) over the chat, the key-offer timer and
// the plain-text fallback when the peer does not answer in time.
#pragma once

#include <cstdint>

#include "chatvault/host_api.h"
#include "flow/flow_state.h"
#include "session/contact_session.h"

namespace cv {

inline constexpr uint32_t kKeyOfferTimeoutMs = 5000;
// A peer that has answered before but not now is asked again after twice the
// last wait, up to once a minute.
inline constexpr uint32_t kLongestReofferWaitMs = 60000;

// Sends this session's public value to the sender/recipient of `trigger` and
// starts the key-offer timer (5000 ms unless given). A timer of this contact
// that is still running is destroyed first. True when the offer went out.
[[nodiscard]] bool sendKeyOffer(FlowState& flow, ContactSession& session, const MessageRecord& trigger,
                                uint32_t timeoutMs = kKeyOfferTimeoutMs) noexcept;

// Imports the peer's offer from a received message, expands the AES keys from
// the derived secret and answers with an offer of its own when due. An offer
// whose value this side has already answered is not answered again, so two
// sides that both hold a key never trade offers without end. Each agreement
// that gives a new secret shows its verification code.
void importPeerKey(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept;

// The key-offer timer fired. A peer that has never agreed a key in this
// session may not run chatVault: without a key, held messages go out
// unencrypted with the notice "Negocjacja klucza nieudana", the button is
// removed and the session erased. A peer that has agreed before is never
// sent anything readable: the messages stay held, the user is told once, and
// a fresh offer goes out with a longer timer. With a key and messages still
// held: they are sent encrypted.
intptr_t handleKeyOfferTimer(FlowState& flow, const TimerEventInfo* info) noexcept;

// An envelope from the contact could not be read: tells the user, and when
// the keys may differ starts a new agreement (at most one until the next
// agreement or key-offer timer).
void reportUnreadable(FlowState& flow, ContactSession& session, const MessageRecord& message, bool keysMayDiffer) noexcept;

// Sends every held message unencrypted, shows it, then the failure notice.
void sendPendingPlain(FlowState& flow, ContactSession& session) noexcept;

} // namespace cv
