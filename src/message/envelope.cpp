#include "message/envelope.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/base64.h"
#include "platform/compiler.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cv {

struct EnvelopeLines {
    const char16_t* tooShort;
    const char16_t* notPadded;
    const char16_t* notText;
};

namespace {

constexpr size_t kAesBlock = 16;
constexpr size_t kPrefixLength = 4; // "B64-" or "DH1-"

constexpr EnvelopeLines kSubjectLines{u"Msg subject: malformed packet received, wrong packet len",
                                   u"Msg subject: malformed packet received, size is not padded to 16 bytes",
                                   u"Msg subject: decrypted data is not text, the two sides may hold different keys"};
constexpr EnvelopeLines kTextLines{u"Msg text: malformed packet received, packet too small",
                                u"Msg text: malformed packet received, size is not padded to 16 bytes",
                                u"Msg text: decrypted data is not text, the two sides may hold different keys"};

// The field's text padded and encrypted into `buffer`; false when it cannot
// be sealed.
bool sealBytes(const char16_t* field, ContactSession& session, ByteBuffer& buffer) noexcept {
    return makeTextBuffer(buffer, field, wideLength(field)) && session.encryptBuffer(buffer);
}

// Code units of the envelope of `buffer`, terminator included; 0 when it
// cannot be represented.
size_t envelopeUnits(const ByteBuffer& buffer) noexcept {
    uint32_t chars = 0;
    if (!binaryToBase64(buffer.data(), buffer.length(), nullptr, &chars)) return 0;
    return size_t(chars) + kPrefixLength;
}

// Writes the envelope of `buffer` into `units` code units (envelopeUnits).
bool writeEnvelope(const ByteBuffer& buffer, char16_t* out, size_t units) noexcept {
    std::memcpy(out, u"B64-", kPrefixLength * sizeof(char16_t));
    uint32_t chars = uint32_t(units - kPrefixLength);
    return binaryToBase64(buffer.data(), buffer.length(), out + kPrefixLength, &chars);
}

// The sealed form of one field, or null when it cannot be sealed.
OwnedWide sealField(const char16_t* field, ContactSession& session) noexcept {
    ByteBuffer buffer;
    if (!sealBytes(field, session, buffer)) return nullptr;
    return makeEnvelopeText(buffer);
}

// Index of the first zero UTF-16 unit (little-endian) in `length` bytes, a
// multiple of 8; length / 2 when there is none. Reads eight units at a time
// where the processor can, four otherwise.
size_t firstZeroUnit(const uint8_t* bytes, size_t length) noexcept {
    static_assert(std::endian::native == std::endian::little, "units are read as little-endian words");
    size_t offset = 0;
#if defined(__SSE2__)
    for (const __m128i zero = _mm_setzero_si128(); offset + 16 <= length; offset += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset));
        if (const unsigned found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(block, zero))))
            return offset / 2 + size_t(lowestSetBit(found)) / 2;
    }
#endif
    constexpr uint64_t kLow = 0x0001000100010001, kHigh = 0x8000800080008000;
    for (; offset < length; offset += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + offset, sizeof word);
        // The lowest flagged unit is the first zero one (higher flags may be
        // borrows from it).
        if (const uint64_t zero = (word - kLow) & ~word & kHigh) return offset / 2 + size_t(std::countr_zero(zero)) / 16;
    }
    return length / 2;
}

// Decodes and decrypts one enveloped field into `buffer` and checks the
// result; the number of text units before its terminator, or -1 when the
// field stays as it is (`outcome` Unreadable). The text may lack a terminator
// (units == buffer.length() / 2): it is then all of the buffer.
int64_t openBytes(const char16_t* field, ContactSession& session, const EnvelopeLines& lines, ByteBuffer& buffer,
                  FieldsOpened& outcome) noexcept {
    outcome = FieldsOpened::Unreadable;
    const size_t length = wideLength(field);
    if (length <= kPrefixLength) {
        session.host().log(lines.tooShort);
        return -1;
    }
    makeBase64Buffer(buffer, field + kPrefixLength, length - kPrefixLength);
    if (buffer.empty()) return -1;
    if (buffer.length() % kAesBlock != 0) {
        session.host().log(lines.notPadded);
        return -1;
    }
    if (!session.decryptBuffer(buffer)) return -1;
    const uint8_t* bytes = buffer.data();
    const size_t units = buffer.length() / 2;
    const size_t textUnits = firstZeroUnit(bytes, buffer.length());
    // A sealed field is text, its terminator, then zero bytes only. Anything
    // else was sealed under another key (the wire carries no proof of the
    // key) or garbled on the way; it is still shown as decrypted.
    bool wellFormed = textUnits < units;
    for (size_t i = 2 * textUnits; wellFormed && i < buffer.length(); ++i) wellFormed = bytes[i] == 0;
    if (!wellFormed) session.host().log(lines.notText);
    outcome = wellFormed ? FieldsOpened::Readable : FieldsOpened::NotText;
    return int64_t(textUnits);
}

// Copies `units` text units and a terminator into `out`, allocated for them.
bool copyText(const ByteBuffer& buffer, size_t units, ScratchLease& out) noexcept {
    if (!out.allocate((units + 1) * sizeof(char16_t), false)) return false;
    std::memcpy(out.data(), buffer.data(), units * sizeof(char16_t));
    std::memset(out.data() + units * sizeof(char16_t), 0, sizeof(char16_t));
    return true;
}

// The opened form of one enveloped field, or null when it stays as it is.
OwnedWide openField(const char16_t* field, ContactSession& session, const EnvelopeLines& lines,
                    FieldsOpened& outcome) noexcept {
    ByteBuffer buffer;
    const int64_t units = openBytes(field, session, lines, buffer, outcome);
    if (units < 0) return nullptr;
    OwnedWide text(dupWide(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), size_t(units))));
    if (!text) outcome = FieldsOpened::Unreadable;
    return text;
}

// The worse of two outcomes: a field that is not text says the most.
FieldsOpened worse(FieldsOpened a, FieldsOpened b) noexcept { return a > b ? a : b; }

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
FieldsOpened openInto(const char16_t* field, const char16_t* held, PendingMessage& into, FieldSetter set,
                      ContactSession& session, const EnvelopeLines& lines) noexcept {
    if (!field) return FieldsOpened::Readable;
    // An empty field has nothing to open and is kept as it came.
    FieldsOpened outcome = FieldsOpened::Readable;
    OwnedWide opened = field[0] ? openField(field, session, lines, outcome) : nullptr;
    if (opened) {
        (into.*set)(std::move(opened));
    } else if (!held) {
        (into.*set)(OwnedWide(dupWide(field)));
    }
    return outcome;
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
    if (!buffer.allocateForWriting(uint32_t(padded))) return false;
    std::memcpy(buffer.data(), text, length * sizeof(char16_t));
    std::memset(buffer.data() + length * sizeof(char16_t), 0, size_t(padded) - length * sizeof(char16_t));
    return true;
}

void makeBase64Buffer(ByteBuffer& buffer, const char16_t* text, size_t length) noexcept {
    buffer.release();
    // Sized from the length alone and checked while decoding: one pass over
    // the text. Text that does not decode leaves the buffer empty.
    uint32_t size = base64DecodedSize(text, length);
    if (size == 0 || !buffer.allocateForWriting(size)) return;
    if (!base64ToBinary(text, length, buffer.data(), &size)) buffer.release();
}

OwnedWide makeEnvelopeText(const ByteBuffer& buffer) noexcept {
    const size_t units = envelopeUnits(buffer);
    if (units == 0) return nullptr;
    OwnedWide text(static_cast<char16_t*>(std::malloc(units * sizeof(char16_t))));
    if (!text || !writeEnvelope(buffer, text.get(), units)) return nullptr;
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

FieldsOpened decryptFields(const MessageRecord& source, PendingMessage& into, ContactSession& session) noexcept {
    const FieldsOpened subject =
        openInto(source.subject, into.record().subject, into, &PendingMessage::replaceSubject, session, kSubjectLines);
    const FieldsOpened text =
        openInto(source.text, into.record().text, into, &PendingMessage::replaceText, session, kTextLines);
    return worse(subject, text);
}

FieldsOpened decryptFields(PendingMessage& message, ContactSession& session) noexcept {
    return decryptFields(message.record(), message, session);
}

TransientMessage::TransientMessage(const MessageRecord& source, MessageScratch& scratch) noexcept
    : source_(source), scratch_(scratch) {
    borrowMessageRecord(record_, source);
    record_.subject = nullptr;
    record_.text = nullptr;
}

bool TransientMessage::sealOne(const char16_t* field, const char16_t*& slot, ScratchLease& memory,
                               ContactSession& session) noexcept {
    if (!field) return true;
    ByteBuffer buffer(&scratch_.bytes);
    memory = ScratchLease(&scratch_.text, ScratchLease::Contents::open); // cipher text only
    if (!sealBytes(field, session, buffer)) return false;
    const size_t units = envelopeUnits(buffer);
    if (units == 0 || !memory.allocate(units * sizeof(char16_t), false)) return false;
    auto* text = reinterpret_cast<char16_t*>(memory.data());
    if (!writeEnvelope(buffer, text, units)) return false;
    slot = text;
    return true;
}

bool TransientMessage::seal(ContactSession& session) noexcept {
    // Both fields are tried, the subject first, whatever becomes of the other.
    const bool subjectSealed = sealOne(source_.subject, record_.subject, subject_.text, session);
    const bool textSealed = sealOne(source_.text, record_.text, text_.text, session);
    return subjectSealed && textSealed;
}

FieldsOpened TransientMessage::openOne(const char16_t* field, const char16_t*& slot, Field& memory,
                                       ContactSession& session, const EnvelopeLines& lines) noexcept {
    if (!field) return FieldsOpened::Readable;
    slot = field; // stays as received unless it opens
    if (!field[0]) return FieldsOpened::Readable;
    memory.bytes = ByteBuffer(&scratch_.bytes);
    memory.text = ScratchLease(&scratch_.text, ScratchLease::Contents::secret);
    FieldsOpened outcome = FieldsOpened::Unreadable;
    const int64_t units = openBytes(field, session, lines, memory.bytes, outcome);
    if (units < 0) return outcome;
    if (size_t(units) < memory.bytes.length() / 2) {
        // The terminator is in the buffer: the text is shown from where it lies.
        slot = reinterpret_cast<const char16_t*>(memory.bytes.data());
    } else if (copyText(memory.bytes, size_t(units), memory.text)) {
        slot = reinterpret_cast<const char16_t*>(memory.text.data());
    } else {
        return FieldsOpened::Unreadable;
    }
    return outcome;
}

FieldsOpened TransientMessage::open(ContactSession& session) noexcept {
    const FieldsOpened subject = openOne(source_.subject, record_.subject, subject_, session, kSubjectLines);
    const FieldsOpened text = openOne(source_.text, record_.text, text_, session, kTextLines);
    return worse(subject, text);
}

} // namespace cv
