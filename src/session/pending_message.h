// An owned copy of a MessageRecord: it has exactly the record's layout, so it
// can be handed to the host as a MessageRecord, and it owns its four strings
// (contactId, netClass, subject, text).
#pragma once

#include "chatvault/host_api.h"
#include "util/wide_string.h"

namespace cv {

class PendingMessage {
public:
    // Copies contactId, netClass, subject and text (a missing string stays
    // missing) and netId, flags and time; every other byte is 0, the embedded
    // contact's structSize included.
    explicit PendingMessage(const MessageRecord& source) noexcept;
    // The same copy with subject and text missing, for a caller that fills
    // them itself rather than copying fields it is about to replace.
    static PendingMessage withoutTexts(const MessageRecord& source) noexcept;
    PendingMessage(const PendingMessage& other) noexcept : PendingMessage(other.record_) {}
    PendingMessage(PendingMessage&& other) noexcept;
    PendingMessage& operator=(const PendingMessage& other) noexcept;
    PendingMessage& operator=(PendingMessage&& other) noexcept;
    ~PendingMessage();

    // False when a string present in the source could not be copied.
    bool intact() const noexcept { return intact_; }

    const MessageRecord& record() const noexcept { return record_; }
    const MessageRecord* asRecord() const noexcept { return &record_; }

    // Takes `value` (which may be null) and frees the old field.
    void replaceSubject(OwnedWide value) noexcept;
    void replaceText(OwnedWide value) noexcept;

private:
    void assignFrom(const MessageRecord& source) noexcept;
    void freeStrings() noexcept;

    MessageRecord record_;
    bool intact_ = true;
};

} // namespace cv
