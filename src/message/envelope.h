// The "B64-" envelope: a field's UTF-16 text with its terminator, zero bytes
// up to a multiple of 16, AES through the session, then Base64 behind "B64-".
#pragma once

#include <cstdint>

#include "chatvault/host_api.h"
#include "session/contact_session.h"
#include "session/pending_message.h"
#include "util/byte_buffer.h"
#include "util/wide_string.h"

namespace cv {

enum class MessageClass : uint8_t { Plain = 0, Encrypted = 1, KeyOffer = 2 };

// Looks only at the first three units of `text`: "B64" or "DH1", exact case.
MessageClass classifyMessage(const MessageRecord& message) noexcept;

// The text's code units and terminator, zero-padded to a multiple of 16
// bytes; an empty text gives an empty buffer. False when the text is too
// long for a 32-bit length or memory ran out.
[[nodiscard]] bool makeTextBuffer(ByteBuffer& buffer, const char16_t* text, size_t length) noexcept;

// The bytes a strict Base64 text decodes to; empty when it does not decode.
void makeBase64Buffer(ByteBuffer& buffer, const char16_t* text, size_t length) noexcept;

// "B64-" followed by the Base64 of the buffer; null when it cannot be
// represented or memory ran out.
OwnedWide makeEnvelopeText(const ByteBuffer& buffer) noexcept;

// Seals the subject (when present) and then the text (when present) of
// `source` into `into`: either the source's own copy (sealing in place) or a
// copy made without them (PendingMessage::withoutTexts), so fields about to be
// replaced are never copied. A field that cannot be sealed is left as `into`
// holds it; returns false when any present field was not sealed.
[[nodiscard]] bool encryptFields(const MessageRecord& source, PendingMessage& into, ContactSession& session) noexcept;
[[nodiscard]] bool encryptFields(PendingMessage& message, ContactSession& session) noexcept;

// Opens an enveloped subject and then text of `source` into `into`, which is
// the source's own copy or a copy made without them. A field that cannot be
// opened stays as received: `into` keeps it, or gets a copy of it (failures
// are logged).
void decryptFields(const MessageRecord& source, PendingMessage& into, ContactSession& session) noexcept;
void decryptFields(PendingMessage& message, ContactSession& session) noexcept;

} // namespace cv
