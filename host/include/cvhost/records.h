// Owned, copyable forms of the records that cross the plug-in boundary, and
// the builders that turn them back into the exact binary records.
#ifndef CVHOST_RECORDS_H
#define CVHOST_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "cvhost/text.h"
#include "chatvault/host_api.h"

namespace cvhost {

// An allocator that wipes memory with OPENSSL_cleanse before freeing it. Used
// for every copy of key material or plaintext the host keeps.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes that are wiped when released (AES keys, buffers handed to AES).
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using Bytes = std::vector<uint8_t>;

// A contact with its own strings. contactId or netClass may be absent so that
// tests can describe the incomplete contacts the plug-in must refuse.
struct Contact {
    OptionalText contactId;
    OptionalText netClass;
    uint32_t netId = 0;

    // Contact from UTF-8 names.
    static Contact make(std::string_view contactId, std::string_view netClass, uint32_t netId);
    // Copy of a record's fields; a null record gives an empty contact.
    static Contact fromRecord(const ContactRecord* record);

    // The binary record (structSize 56, every other byte 0) pointing into this
    // object's strings: valid while this object is alive and unchanged.
    ContactRecord record() const;

    // "<netClass>/<netId>/<contactId>", the key of the contact's chat window;
    // an absent string counts as empty.
    std::u16string key() const;

    bool operator==(const Contact&) const = default;
};

// One message with its own strings.
struct Message {
    Contact contact;
    OptionalText subject;
    OptionalText text;
    uint32_t flags = 0;
    int64_t time = 0;

    // Copy of a record's fields (contact ids, netId, subject, text, flags,
    // time); a null record gives an empty message.
    static Message fromRecord(const MessageRecord* record);

    // The binary record pointing into this object's strings: structSize 128,
    // the embedded contact with structSize 56, every other byte 0. Valid while
    // this object is alive and unchanged.
    MessageRecord record() const;

    std::string textUtf8() const { return textToUtf8(text); }
    std::string subjectUtf8() const { return textToUtf8(subject); }

    bool operator==(const Message&) const = default;
};

// Raw bytes of a record of any type: for building malformed records in tests
// and for comparing the bytes the plug-in handed over.
template <class Record>
Bytes bytesOf(const Record& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof(Record));
}

}  // namespace cvhost

#endif
