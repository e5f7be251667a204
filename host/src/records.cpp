/*
 * Converts between Contact and Message values, which own their texts, and the flat records
 * exchanged with plug-ins. record() fills the text fields through textPointer from this object's
 * own strings, zeroes the rest and sets structSize. fromRecord copies the texts and turns a null
 * record into an empty value.
 */
#include "cvhost/records.h"

#include <cstring>

namespace cvhost {

Contact Contact::make(std::string_view contactId, std::string_view netClass, uint32_t netId) {
    return Contact{toUtf16(contactId), toUtf16(netClass), netId};
}

Contact Contact::fromRecord(const ContactRecord* record) {
    if (record == nullptr) {
        return Contact{};
    }
    return Contact{copyText(record->contactId), copyText(record->netClass), record->netId};
}

ContactRecord Contact::record() const {
    ContactRecord out;
    std::memset(&out, 0, sizeof out);
    out.structSize = sizeof(ContactRecord);
    out.contactId = textPointer(contactId);
    out.netClass = textPointer(netClass);
    out.netId = netId;
    return out;
}

std::u16string Contact::key() const {
    // Missing parts count as empty, so a null contact id and an empty one give the same key.
    return joinNetPath(netClass.value_or(u""), netId, contactId.value_or(u""));
}

Message Message::fromRecord(const MessageRecord* record) {
    if (record == nullptr) {
        return Message{};
    }
    Message out;
    out.contact = Contact::fromRecord(&record->contact);
    out.subject = copyText(record->subject);
    out.text = copyText(record->text);
    out.flags = record->flags;
    out.time = record->time;
    return out;
}

MessageRecord Message::record() const {
    MessageRecord out;
    std::memset(&out, 0, sizeof out);
    out.structSize = sizeof(MessageRecord);
    out.contact = contact.record();
    out.subject = textPointer(subject);
    out.text = textPointer(text);
    out.flags = flags;
    out.time = time;
    return out;
}

}  // namespace cvhost
