// The set of contacts for which encryption is on: contact key -> session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "chatvault/host_api.h"
#include "session/contact_session.h"
#include "util/net_path.h"

namespace cv {

inline constexpr size_t kContactKeyCapacity = kNameCapacity;
inline constexpr std::u16string_view kTimerIdPrefix = u"chatVault/";

// "<netClass>/<netId>/<contactId>", netId as signed decimal, at most 511 units.
struct ContactKey {
    char16_t text[kContactKeyCapacity];
    size_t length = 0;
    std::u16string_view view() const noexcept { return {text, length}; }
};

// Forms the key; false when it does not fit in 511 code units.
[[nodiscard]] bool makeContactKey(ContactKey& key, const char16_t* netClass, uint32_t netId,
                                  const char16_t* contactId) noexcept;

// The key of a contact the plug-in can serve: contactId and netClass present,
// and the key, the key-offer timer id and the protocol service names all fit
// their 512-unit buffers. False for any other contact, which the plug-in then
// treats like one with a missing field.
[[nodiscard]] bool usableContactKey(ContactKey& key, const ContactRecord& contact) noexcept;

// "chatVault/" + the contact key: the id of the contact's key-offer timer.
// False when it does not fit (never for a contact usableContactKey accepts).
[[nodiscard]] bool makeKeyOfferTimerId(char16_t (&out)[kNameCapacity], const ContactRecord& contact) noexcept;

class SessionRegistry {
public:
    // Every session it builds is given `env`, which must outlive the registry.
    explicit SessionRegistry(const SessionEnv& env) noexcept : env_(&env) {}

    ContactSession* find(std::u16string_view key) noexcept;
    // The session of the contact a message names, or null. When null, `key`
    // holds the contact's key, or is empty when the plug-in cannot serve the
    // contact (usableContactKey). The session found last is tried first, by
    // its contact's strings, so a conversation in progress costs neither a
    // key nor a search.
    ContactSession* findContact(const ContactRecord& contact, ContactKey& key) noexcept;
    // Builds the session for a key that has none, from the contact, in place
    // (one key pair). Null when memory ran out.
    ContactSession* createSession(std::u16string_view key, const ContactRecord& contact) noexcept;
    size_t erase(std::u16string_view key) noexcept;
    void clear() noexcept;
    // Messages held back in all sessions together.
    size_t heldMessageCount() const noexcept;
    size_t size() const noexcept { return entries_.size(); }

private:
    const SessionEnv* env_;
    ContactSession* recent_ = nullptr; // found last by findContact; reset by erase and clear
    // Ordered by UTF-16 code units as unsigned numbers, shorter key first.
    std::map<std::u16string, ContactSession, std::less<>> entries_;
};

} // namespace cv
