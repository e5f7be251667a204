/*
 * Maps contact keys to sessions and forms the names derived from a contact. makeContactKey writes
 * the key. usableContactKey adds length checks so that the timer id and the protocol service names
 * formed from the same contact also fit. makeKeyOfferTimerId writes the timer id. SessionRegistry
 * keeps sessions in a map keyed by the key text and caches in recent_ the session findContact
 * returned last. erase and clear drop that cache before destroying sessions, so it never points at
 * a destroyed one.
 */
#include "session/session_registry.h"

#include <algorithm>
#include <new>
#include <string>
#include <tuple>

#include "util/wide_string.h"

namespace cv {
namespace {

// The longest protocol service name formed from a contact.
constexpr size_t kLongestServiceName = std::max(std::char_traits<char16_t>::length(service::kMessageSend.name),
                                                std::char_traits<char16_t>::length(service::kStatusGet.name));

} // namespace

bool makeContactKey(ContactKey& key, const char16_t* netClass, uint32_t netId, const char16_t* contactId) noexcept {
    // The key is emptied first, so a failed format leaves an empty key of length 0.
    key.text[0] = 0;
    key.length = 0;
    if (!formatNetPath(key.text, kContactKeyCapacity, netClass, netId, contactId)) return false;
    key.length = wideLength(key.text);
    return true;
}

bool usableContactKey(ContactKey& key, const ContactRecord& contact) noexcept {
    if (!contact.contactId || !contact.netClass) return false;
    if (!makeContactKey(key, contact.netClass, contact.netId, contact.contactId)) return false;
    const size_t limit = kContactKeyCapacity - 1;
    // A service name is the key with its contactId part replaced by a service name. For netClass
    // "GG", netId 5 and contactId "123", the key "GG/5/123" has 8 units, so the service name needs
    // 8 - 3 + kLongestServiceName units.
    const size_t serviceName = key.length - wideLength(contact.contactId) + kLongestServiceName;
    // Both names must leave room for a terminator in 512 units. With the 10-unit prefix, a key of
    // 501 units passes and one of 502 units is refused.
    return kTimerIdPrefix.size() + key.length <= limit && serviceName <= limit;
}

bool makeKeyOfferTimerId(char16_t (&out)[kNameCapacity], const ContactRecord& contact) noexcept {
    const size_t prefix = kTimerIdPrefix.size();
    // The prefix is copied without a terminator; formatNetPath writes the rest right after it,
    // within the capacity that remains.
    kTimerIdPrefix.copy(out, prefix);
    return formatNetPath(out + prefix, kNameCapacity - prefix, contact.netClass, contact.netId, contact.contactId);
}

ContactSession* SessionRegistry::find(std::u16string_view key) noexcept {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

ContactSession* SessionRegistry::findContact(const ContactRecord& contact, ContactKey& key) noexcept {
    // A session's contact forms the key it is filed under, so the same
    // strings find the same session.
    if (recent_) {
        // The fast path compares the cached session's contact strings directly. On this path `key`
        // is not written.
        const ContactRecord& known = recent_->contact.record;
        if (known.netId == contact.netId && sameWide(known.contactId, contact.contactId) &&
            sameWide(known.netClass, contact.netClass))
            return recent_;
    }
    if (!usableContactKey(key, contact)) {
        // The length is reset even when makeContactKey succeeded and only the length checks
        // failed, so the caller sees an empty key.
        key.length = 0;
        return nullptr;
    }
    ContactSession* session = find(key.view());
    // Only a hit replaces the cached session; a miss keeps the previous one.
    if (session) recent_ = session;
    return session;
}

ContactSession* SessionRegistry::createSession(std::u16string_view key, const ContactRecord& contact) noexcept {
    try {
        // Piecewise construction builds the non-copyable session inside the map node. When the key
        // already has a session, that existing session is returned.
        auto [it, inserted] = entries_.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                               std::forward_as_tuple(contact, *env_));
        (void)inserted;
        return &it->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

size_t SessionRegistry::erase(std::u16string_view key) noexcept {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    // The cache is cleared before the session it may point at is destroyed.
    if (recent_ == &it->second) recent_ = nullptr;
    entries_.erase(it);
    return 1;
}

void SessionRegistry::clear() noexcept {
    recent_ = nullptr;
    entries_.clear();
}

size_t SessionRegistry::heldMessageCount() const noexcept {
    size_t held = 0;
    for (const auto& entry : entries_) held += entry.second.pending.size();
    return held;
}

} // namespace cv
