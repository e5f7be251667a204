// Contact-menu items "Szyfruj" / "Nie szyfruj" and the chat-window button
// "Rozmowa szyfrowana" that marks encrypted contacts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/host_api.h"

namespace cv {

inline constexpr const char16_t* kMenuContact = u"HUB/Menu/Contact";
inline constexpr const char16_t* kItemCryptMe = u"chatVault/cryptMe";
inline constexpr const char16_t* kItemDontCryptMe = u"chatVault/dontCryptMe";

intptr_t onMenuRebuild(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
intptr_t onContactMenuClick(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
intptr_t onChatCreate(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;

// Logs how many held messages were dropped unsent when encryption was
// switched off or the plug-in unloaded; says nothing for none.
void reportDiscardedMessages(size_t count) noexcept;

// Adds or removes the button, for one chat window when given, else for the contact.
void setEncryptionIndicator(const ContactRecord& contact, bool add, void* chatWindow) noexcept;

} // namespace cv
