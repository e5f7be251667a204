// The outgoing ("Chat/BeforeProcess") and incoming ("HUB/OnProtocolEvent")
// message paths, and the contact menu and chat-window events.
#pragma once

#include <cstdint>

#include "chatvault/host_api.h"
#include "flow/flow_state.h"
#include "session/contact_session.h"

namespace cv {

// A message the user sends: 1 when the plug-in took it over, 0 when it is
// left to the host.
[[nodiscard]] intptr_t handleBeforeSend(FlowState& flow, const MessageRecord* message) noexcept;
void processOutgoingMessage(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept;

// A protocol event: 1 when the plug-in took the message over, 0 otherwise.
[[nodiscard]] intptr_t handleProtocolEvent(FlowState& flow, const ProtocolEventInfo* info,
                                           const MessageRecord* message) noexcept;
void dispatchIncoming(FlowState& flow, ContactSession& session, const MessageRecord& message) noexcept;

// Sends every held message sealed under the session's key and echoes each
// readable into the chat; empties the queue. Without an encryption key the
// queue is left held: nothing goes out in the clear from here.
void flushPendingEncrypted(FlowState& flow, ContactSession& session) noexcept;

// Contact menu and chat windows: 0, or E_INVALIDARG for a missing record or
// contact field.
intptr_t handleMenuRebuild(FlowState& flow, const MenuRebuildEvent* event) noexcept;
intptr_t handleContactMenuClick(FlowState& flow, uintptr_t item, const MenuCallInfo* info) noexcept;
intptr_t handleChatCreated(FlowState& flow, const ContactRecord* contact, const ChatCreatedInfo* info) noexcept;

} // namespace cv
