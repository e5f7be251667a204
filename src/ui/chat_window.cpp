/*
 * Builds the host records for the plug-in's visible parts and passes each to the host through the
 * HostLink. A MessageRecord carries messages and notices, a ChatButtonRecord the encryption
 * button, and a MenuItemRecord each contact-menu item. Every record is zero-initialised with its
 * structSize set, and only the fields a service reads are filled. Menu items and the button are
 * named by fixed ids, so removal needs only the id.
 */
#include "ui/chat_window.h"

namespace cv {
namespace {

constexpr uint32_t kButtonAddValue = 11;

void addMenuItem(const HostLink& host, const char16_t* itemId, const char16_t* caption, HostCallback onClick) noexcept {
    MenuItemRecord item{};
    item.structSize = sizeof(MenuItemRecord);
    item.itemId = itemId;
    // Add and remove name the same menu, so a removal finds the items that were added.
    item.menuId = kMenuContact;
    item.caption = caption;
    item.clickCallback = onClick;
    host.call(service::kMenuAdd, &item);
}

void removeMenuItem(const HostLink& host, const char16_t* itemId) noexcept {
    MenuItemRecord item{};
    item.structSize = sizeof(MenuItemRecord);
    item.itemId = itemId;
    item.menuId = kMenuContact;
    host.call(service::kMenuRemove, &item);
}

} // namespace

void showMessage(const HostLink& host, const MessageRecord& message) noexcept {
    host.call(service::kShowMessage, &message);
}

void showNotice(const HostLink& host, const ContactRecord& contact, const char16_t* text, int64_t time) noexcept {
    MessageRecord notice{};
    notice.structSize = sizeof(MessageRecord);
    // The notice points at the contact's own strings rather than copying them, so they must stay
    // valid while showMessage runs.
    notice.contact.contactId = contact.contactId;
    notice.contact.netClass = contact.netClass;
    notice.contact.netId = contact.netId;
    notice.text = text;
    notice.flags = CV_MSG_NOTICE | CV_MSG_CHAT;
    notice.time = time;
    showMessage(host, notice);
}

void setEncryptionIndicator(const HostLink& host, void* module, const ContactRecord& contact, bool add,
                            void* chatWindow) noexcept {
    ChatButtonRecord button{};
    button.structSize = sizeof(ChatButtonRecord);
    // Only one target is set: a given chat window wins over the contact.
    if (chatWindow) {
        button.chatWindow = chatWindow;
    } else {
        button.contact = &contact;
    }
    // The same button id is used for adding and removing, so a removal finds the added button.
    button.buttonId = u"chatVault/crypted";
    if (add) {
        button.module = module;
        button.buttonText = u"Rozmowa szyfrowana";
        button.iconId = u"IC/Encryption";
        button.hostValue54 = kButtonAddValue;
        host.call(service::kButtonAdd, &button);
        return;
    }
    // Only a removal that did not succeed is logged; the result of adding is not checked.
    if (!service::kButtonDel.succeeded(host.call(service::kButtonDel, &button))) host.log(u"Could not remove button");
}

void addMenuItems(const HostLink& host, HostCallback onClick) noexcept {
    addMenuItem(host, kItemCryptMe, u"Szyfruj", onClick);
    addMenuItem(host, kItemDontCryptMe, u"Nie szyfruj", onClick);
}

void removeMenuItems(const HostLink& host) noexcept {
    removeMenuItem(host, kItemCryptMe);
    removeMenuItem(host, kItemDontCryptMe);
}

void reportDiscardedMessages(const HostLink& host, size_t count) noexcept {
    // The count is clamped for %d. For example, a count of 3000000000 is logged as 2147483647.
    if (count > 0) host.log(u"Held messages discarded unsent: %d", int32_t(count > INT32_MAX ? INT32_MAX : count));
}

} // namespace cv
