// Key offers ("DH1-" + 256 hex digits) over the chat, the key-offer timer and
// the plain-text fallback when the peer does not answer in time.
#pragma once

#include <cstdint>

#include "chatvault/host_api.h"
#include "flow/flow_state.h"
#include "session/contact_session.h"

namespace cv {

inline constexpr uint32_t kKeyOfferTimeoutMs = 5000;

// Sends this session's public value to the sender/recipient of `trigger` and
// starts the 5000 ms key-offer timer. True when the offer went out.
[[nodiscard]] bool sendKeyOffer(FlowState& flow, ContactSession& session, const MessageRecord& trigger) noexcept;

// Imports the peer's offer from a received message, expands the AES keys from
// the derived secret and answers with an offer of its own when due. An offer
// whose value this side has already answered is not answered again, so two
// sides that both hold a key never trade offers without end.
void importPeerKey(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept;

// The key-offer timer fired. Without an agreed key: held messages go out
// unencrypted with the notice "Negocjacja klucza nieudana", the button is
// removed and the session erased. With a key and messages still held: they
// are sent encrypted.
intptr_t handleKeyOfferTimer(FlowState& flow, const TimerEventInfo* info) noexcept;

// Sends every held message unencrypted, shows it, then the failure notice.
void sendPendingPlain(FlowState& flow, ContactSession& session) noexcept;

} // namespace cv
