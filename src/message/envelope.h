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
// `source` into `into`: the source's own copy (sealing in place) or a copy
// made without them, so fields about to be replaced are never copied. A field that cannot be sealed is left as `into`
// holds it; returns false when any present field was not sealed.
[[nodiscard]] bool encryptFields(const MessageRecord& source, PendingMessage& into, ContactSession& session) noexcept;
[[nodiscard]] bool encryptFields(PendingMessage& message, ContactSession& session) noexcept;

// How the fields of an envelope opened, from best to worst.
enum class FieldsOpened : uint8_t {
    Readable,   // every present field opened to text (or there was none)
    Unreadable, // a field stayed as received: malformed, or the host could not decrypt it
    NotText,    // a field decrypted to something that is not text: sealed under another key, or garbled
};

// Opens an enveloped subject and then text of `source` into `into`, which is
// the source's own copy or a copy made without them. A field that cannot be
// opened stays as received: `into` keeps it, or gets a copy of it (failures
// are logged). A field that decrypts to something other than text is still
// shown as decrypted. Returns the worst outcome of the two fields.
FieldsOpened decryptFields(const MessageRecord& source, PendingMessage& into, ContactSession& session) noexcept;
FieldsOpened decryptFields(PendingMessage& message, ContactSession& session) noexcept;

// The log lines of one field when it cannot be opened.
struct EnvelopeLines;

// The memory one loaded copy reuses for the message in hand.
struct MessageScratch {
    ScratchBuffer bytes; // a field's plain and cipher text, wiped after use
    ScratchBuffer text;  // envelope texts
};

// A message as handed to the host for one call: the record a PendingMessage
// copy would present, pointing at the source's contact strings, with the
// subject and text sealed or opened into memory of its own (the scratch while
// it is free, the heap otherwise). Nothing is copied that the call does not
// need; it lives no longer than `source`.
class TransientMessage {
public:
    TransientMessage(const MessageRecord& source, MessageScratch& scratch) noexcept;
    TransientMessage(const TransientMessage&) = delete;
    TransientMessage& operator=(const TransientMessage&) = delete;

    const MessageRecord& record() const noexcept { return record_; }
    const MessageRecord* asRecord() const noexcept { return &record_; }

    // As encryptFields into a copy made without the fields: a field that
    // cannot be sealed stays missing; false when any present field was not
    // sealed.
    [[nodiscard]] bool seal(ContactSession& session) noexcept;
    // As decryptFields into such a copy: a field that cannot be opened is
    // shown as received (failures are logged).
    // Returns the worst outcome of the two fields.
    FieldsOpened open(ContactSession& session) noexcept;

private:
    struct Field {
        ByteBuffer bytes;  // the opened text, where it lies after decryption
        ScratchLease text; // the envelope, or opened text that needed a terminator
    };
    bool sealOne(const char16_t* field, const char16_t*& slot, ScratchLease& memory, ContactSession& session) noexcept;
    FieldsOpened openOne(const char16_t* field, const char16_t*& slot, Field& memory, ContactSession& session,
                         const EnvelopeLines& lines) noexcept;

    const MessageRecord& source_;
    MessageScratch& scratch_;
    MessageRecord record_;
    Field subject_, text_;
};

} // namespace cv
