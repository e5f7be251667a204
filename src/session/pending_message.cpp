/*
 * Manages the four owned strings of a PendingMessage. assignFrom duplicates each present string
 * and records in intact_ whether every duplication succeeded. freeStrings releases the strings and
 * nulls the pointers. The move operations take the pointers over and null them in the source, so
 * each string has one owner. withoutTexts builds its copy from a header whose subject and text are
 * null. replaceSubject and replaceText take in a string the caller already owns.
 */
#include "session/pending_message.h"

#include <cstring>

#include "util/wide_string.h"

namespace cv {
namespace {

// Duplicates a string that may be missing; reports a failed duplication.
const char16_t* copyField(const char16_t* source, bool& intact) noexcept {
    // A missing source gives a missing copy and leaves intact unchanged; only a failed duplication
    // of a present string clears it.
    if (!source) return nullptr;
    const char16_t* copy = dupWide(source);
    if (!copy) intact = false;
    return copy;
}

} // namespace

PendingMessage::PendingMessage(const MessageRecord& source) noexcept {
    std::memset(&record_, 0, sizeof record_);
    record_.structSize = sizeof(MessageRecord);
    assignFrom(source);
}

PendingMessage PendingMessage::withoutTexts(const MessageRecord& source) noexcept {
    // The header still points at the source's contactId and netClass. The constructor duplicates
    // those two, and skips subject and text because they are null here.
    MessageRecord header = source;
    header.subject = nullptr;
    header.text = nullptr;
    return PendingMessage(header);
}

PendingMessage::PendingMessage(PendingMessage&& other) noexcept : record_(other.record_), intact_(other.intact_) {
    // Nulling the moved-from pointers keeps its destructor from freeing strings this object now
    // owns.
    other.record_.contact.contactId = nullptr;
    other.record_.contact.netClass = nullptr;
    other.record_.subject = nullptr;
    other.record_.text = nullptr;
}

PendingMessage& PendingMessage::operator=(const PendingMessage& other) noexcept {
    // The self check is needed: freeStrings would otherwise free the very strings assignFrom is
    // about to copy.
    if (this != &other) {
        freeStrings();
        assignFrom(other.record_);
    }
    return *this;
}

PendingMessage& PendingMessage::operator=(PendingMessage&& other) noexcept {
    if (this != &other) {
        freeStrings();
        // The whole record is taken over, structSize, flags and time included, together with the
        // source's intact_ state.
        record_ = other.record_;
        intact_ = other.intact_;
        other.record_.contact.contactId = nullptr;
        other.record_.contact.netClass = nullptr;
        other.record_.subject = nullptr;
        other.record_.text = nullptr;
    }
    return *this;
}

PendingMessage::~PendingMessage() { freeStrings(); }

void PendingMessage::assignFrom(const MessageRecord& source) noexcept {
    intact_ = true;
    record_.contact.contactId = copyField(source.contact.contactId, intact_);
    record_.contact.netId = source.contact.netId;
    record_.contact.netClass = copyField(source.contact.netClass, intact_);
    record_.flags = source.flags;
    record_.time = source.time;
    record_.subject = copyField(source.subject, intact_);
    record_.text = copyField(source.text, intact_);
}

void PendingMessage::freeStrings() noexcept {
    freeWide(record_.subject);
    freeWide(record_.text);
    freeWide(record_.contact.contactId);
    freeWide(record_.contact.netClass);
    // Nulling after freeing lets freeStrings run again, as operator= followed by the destructor
    // does, without freeing any string twice.
    record_.subject = record_.text = record_.contact.contactId = record_.contact.netClass = nullptr;
}

void PendingMessage::replaceSubject(OwnedWide value) noexcept {
    // The old field is freed and the new pointer taken through release, so a null value leaves the
    // field missing.
    freeWide(record_.subject);
    record_.subject = value.release();
}

void PendingMessage::replaceText(OwnedWide value) noexcept {
    freeWide(record_.text);
    record_.text = value.release();
}

} // namespace cv
