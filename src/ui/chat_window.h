// What the plug-in shows in the host's user interface: messages and local
// notices in a contact's chat window, the chat-window button "Rozmowa
// szyfrowana" that marks encrypted contacts, and the contact-menu items
// "Szyfruj" / "Nie szyfruj".
#pragma once

#include <cstddef>
#include <cstdint>

#include "chatvault/host_api.h"
#include "hostlink/host_link.h"

namespace cv {

inline constexpr const char16_t* kMenuContact = u"HUB/Menu/Contact";
inline constexpr const char16_t* kItemCryptMe = u"chatVault/cryptMe";
inline constexpr const char16_t* kItemDontCryptMe = u"chatVault/dontCryptMe";

// Shows a record in the contact's chat window.
void showMessage(const HostLink& host, const MessageRecord& message) noexcept;

// Shows a local notice (flags 0x404, time stamp `time`) to the contact; it is
// never sent.
void showNotice(const HostLink& host, const ContactRecord& contact, const char16_t* text, int64_t time) noexcept;

// Adds or removes the button, for one chat window when given, else for the
// contact. `module` identifies this copy's buttons.
void setEncryptionIndicator(const HostLink& host, void* module, const ContactRecord& contact, bool add,
                            void* chatWindow) noexcept;

// Registers and removes the two contact-menu items.
void addMenuItems(const HostLink& host, HostCallback onClick) noexcept;
void removeMenuItems(const HostLink& host) noexcept;

// Logs how many held messages were dropped unsent when encryption was
// switched off or the plug-in unloaded; says nothing for none.
void reportDiscardedMessages(const HostLink& host, size_t count) noexcept;

} // namespace cv
