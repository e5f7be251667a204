// The outgoing ("Chat/BeforeProcess") and incoming ("HUB/OnProtocolEvent")
// message paths.
#pragma once

#include <cstdint>

#include "plugin/host_api.h"
#include "session/contact_session.h"

namespace cv {

intptr_t onBeforeSend(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
void processOutgoingMessage(ContactSession& session, const MessageRecord& message) noexcept;

intptr_t onProtocolEvent(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
void dispatchIncoming(ContactSession& session, const MessageRecord& message) noexcept;

// Sends every held message sealed under the session's key and echoes each
// readable into the chat; empties the queue. Without an encryption key the
// queue is left held: nothing goes out in the clear from here.
void flushPendingEncrypted(ContactSession& session) noexcept;

// Shows a record in the contact's chat window.
void showMessage(const MessageRecord& message) noexcept;

// Shows a local notice (flags 0x404, current time) to the contact.
void showNotice(const ContactRecord& contact, const char16_t* text) noexcept;

} // namespace cv
