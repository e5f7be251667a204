#include "message/envelope.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/base64.h"

namespace cv {
namespace {

constexpr size_t kAesBlock = 16;
constexpr size_t kPrefixLength = 4; // "B64-" or "DH1-"

struct FieldNames {
    const char16_t* tooShort;
    const char16_t* notPadded;
    const char16_t* notText;
};
constexpr FieldNames kSubjectLines{u"Msg subject: malformed packet received, wrong packet len",
                                   u"Msg subject: malformed packet received, size is not padded to 16 bytes",
                                   u"Msg subject: decrypted data is not text, the two sides may hold different keys"};
constexpr FieldNames kTextLines{u"Msg text: malformed packet received, packet too small",
                                u"Msg text: malformed packet received, size is not padded to 16 bytes",
                                u"Msg text: decrypted data is not text, the two sides may hold different keys"};

// The sealed form of one field, or null when it cannot be sealed.
OwnedWide sealField(const char16_t* field, ContactSession& session) noexcept {
    ByteBuffer buffer;
    if (!makeTextBuffer(buffer, field, wideLength(field))) return nullptr;
    if (!session.encryptBuffer(buffer)) return nullptr;
    return makeEnvelopeText(buffer);
}

// The opened form of one enveloped field, or null when it stays as it is.
OwnedWide openField(const char16_t* field, ContactSession& session, const FieldNames& lines) noexcept {
    const size_t length = wideLength(field);
    if (length <= kPrefixLength) {
        session.host().log(lines.tooShort);
        return nullptr;
    }
    ByteBuffer buffer;
    makeBase64Buffer(buffer, field + kPrefixLength, length - kPrefixLength);
    if (buffer.empty()) return nullptr;
    if (buffer.length() % kAesBlock != 0) {
        session.host().log(lines.notPadded);
        return nullptr;
    }
    if (!session.decryptBuffer(buffer)) return nullptr;
    const uint8_t* bytes = buffer.data();
    const size_t units = buffer.length() / 2;
    size_t textUnits = 0;
    while (textUnits < units && (bytes[2 * textUnits] | bytes[2 * textUnits + 1]) != 0) ++textUnits;
    // A sealed field is text, its terminator, then zero bytes only. Anything
    // else was sealed under another key (the wire carries no proof of the
    // key) or garbled on the way; it is still shown as decrypted.
    bool wellFormed = textUnits < units;
    for (size_t i = 2 * textUnits; wellFormed && i < buffer.length(); ++i) wellFormed = bytes[i] == 0;
    if (!wellFormed) session.host().log(lines.notText);
    OwnedWide text(static_cast<char16_t*>(std::malloc((textUnits + 1) * sizeof(char16_t))));
    if (!text) return nullptr;
    std::memcpy(text.get(), bytes, textUnits * sizeof(char16_t));
    text.get()[textUnits] = 0;
    return text;
}

// Replaces the subject or the text of a message copy.
using FieldSetter = void (PendingMessage::*)(OwnedWide) noexcept;

// Seals a field that is present into `into`; false when it could not be sealed.
bool sealInto(const char16_t* field, PendingMessage& into, FieldSetter set, ContactSession& session) noexcept {
    if (!field) return true;
    OwnedWide sealed = sealField(field, session);
    if (!sealed) return false;
    (into.*set)(std::move(sealed));
    return true;
}

// Opens a field that is present into `into`. A field that stays as received
// is copied when `into` does not hold it (`held` is its current field).
void openInto(const char16_t* field, const char16_t* held, PendingMessage& into, FieldSetter set,
              ContactSession& session, const FieldNames& lines) noexcept {
    if (!field) return;
    OwnedWide opened = field[0] ? openField(field, session, lines) : nullptr;
    if (opened) {
        (into.*set)(std::move(opened));
    } else if (!held) {
        (into.*set)(OwnedWide(dupWide(field)));
    }
}

} // namespace

MessageClass classifyMessage(const MessageRecord& message) noexcept {
    const char16_t* text = message.text;
    if (!text || !text[0] || !text[1] || !text[2]) return MessageClass::Plain;
    if (text[0] == u'B' && text[1] == u'6' && text[2] == u'4') return MessageClass::Encrypted;
    if (text[0] == u'D' && text[1] == u'H' && text[2] == u'1') return MessageClass::KeyOffer;
    return MessageClass::Plain;
}

bool makeTextBuffer(ByteBuffer& buffer, const char16_t* text, size_t length) noexcept {
    buffer.release();
    if (length == 0) return true;
    // Refused before any arithmetic: (length + 1) * 2 would wrap around for
    // lengths near the top of size_t and pass the 32-bit test below.
    if (length >= UINT32_MAX / sizeof(char16_t)) return false;
    const uint64_t bytes = (uint64_t(length) + 1) * sizeof(char16_t);
    const uint64_t padded = (bytes + kAesBlock - 1) / kAesBlock * kAesBlock;
    if (padded > UINT32_MAX) return false;
    if (!buffer.allocate(uint32_t(padded))) return false;
    std::memcpy(buffer.data(), text, length * sizeof(char16_t));
    return true;
}

void makeBase64Buffer(ByteBuffer& buffer, const char16_t* text, size_t length) noexcept {
    buffer.release();
    // Sized from the length alone and checked while decoding: one pass over
    // the text. Text that does not decode leaves the buffer empty.
    uint32_t size = base64DecodedSize(text, length);
    if (size == 0 || !buffer.allocate(size)) return;
    if (!base64ToBinary(text, length, buffer.data(), &size)) buffer.release();
}

OwnedWide makeEnvelopeText(const ByteBuffer& buffer) noexcept {
    uint32_t chars = 0;
    if (!binaryToBase64(buffer.data(), buffer.length(), nullptr, &chars)) return nullptr;
    OwnedWide text(static_cast<char16_t*>(std::malloc((size_t(chars) + kPrefixLength) * sizeof(char16_t))));
    if (!text) return nullptr;
    std::memcpy(text.get(), u"B64-", kPrefixLength * sizeof(char16_t));
    if (!binaryToBase64(buffer.data(), buffer.length(), text.get() + kPrefixLength, &chars)) return nullptr;
    return text;
}

bool encryptFields(const MessageRecord& source, PendingMessage& into, ContactSession& session) noexcept {
    // Both fields are tried, the subject first, whatever becomes of the other.
    const bool subjectSealed = sealInto(source.subject, into, &PendingMessage::replaceSubject, session);
    const bool textSealed = sealInto(source.text, into, &PendingMessage::replaceText, session);
    return subjectSealed && textSealed;
}

bool encryptFields(PendingMessage& message, ContactSession& session) noexcept {
    return encryptFields(message.record(), message, session);
}

void decryptFields(const MessageRecord& source, PendingMessage& into, ContactSession& session) noexcept {
    openInto(source.subject, into.record().subject, into, &PendingMessage::replaceSubject, session, kSubjectLines);
    openInto(source.text, into.record().text, into, &PendingMessage::replaceText, session, kTextLines);
}

void decryptFields(PendingMessage& message, ContactSession& session) noexcept {
    decryptFields(message.record(), message, session);
}

} // namespace cv
