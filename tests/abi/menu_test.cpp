// The contact menu ("Szyfruj" / "Nie szyfruj") and the encrypted-conversation
// button of chat windows, through the host's menu, click and chat events.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace cvtest {
namespace {

// The one item offered for a contact that has no session. Menus are compared as whole vectors, so
// any extra or missing item fails the comparison.
const std::vector<ShownMenuItem> kCryptMe = {{u"chatVault/cryptMe", u"Szyfruj"}};
// The one item offered for a contact that has a session.
const std::vector<ShownMenuItem> kDontCryptMe = {{u"chatVault/dontCryptMe", u"Nie szyfruj"}};

// A "CCB/Add" record: size 96, exactly one of contact and chat window, the
// module handle, "chatVault/crypted", "Rozmowa szyfrowana", "IC/Encryption",
// 0 and 11, every other byte 0.
void expectButtonAdd(const RecordedCall& call, const Contact* contact, void* chatWindow) {
    // The name is asserted first. The offset reads below only mean anything for an add record.
    ASSERT_EQ(call.name, OptionalText(u"CCB/Add"));
    // Every read below, up to offset 0x60, needs the record to have exactly this size.
    ASSERT_EQ(call.record.size(), sizeof(ChatButtonRecord));
    EXPECT_EQ(call.lParam, 0);
    EXPECT_EQ(u32At(call.record, 0x00), 96u);
    // Bytes 4 to 8 are padding after the 32-bit size field and must be 0.
    EXPECT_TRUE(call.recordZero(0x04, 0x08));
    // Exactly one target is set: a button for the contact puts a pointer at 0x08 and leaves 0x10
    // null, and the recorded contact decodes to the expected one.
    if (contact) {
        EXPECT_NE(u64At(call.record, 0x08), 0u);
        EXPECT_EQ(u64At(call.record, 0x10), 0u);
        EXPECT_EQ(call.contact, std::optional<Contact>(*contact));
    } else {
        // A button for a window leaves 0x08 null and holds the window's own address at 0x10,
        // compared as an integer.
        EXPECT_EQ(u64At(call.record, 0x08), 0u);
        EXPECT_EQ(u64At(call.record, 0x10), uint64_t(uintptr_t(chatWindow)));
        EXPECT_EQ(call.contact, std::nullopt);
    }
    EXPECT_NE(u64At(call.record, 0x18), 0u);  // module
    // The pointers at 0x20, 0x40 and 0x48 are only checked for non-null here. Their texts are read
    // by name at the end.
    EXPECT_NE(u64At(call.record, 0x20), 0u);
    // The 24 bytes from 0x28 to 0x40 must be 0.
    EXPECT_TRUE(call.recordZero(0x28, 0x40));
    EXPECT_NE(u64At(call.record, 0x40), 0u);
    EXPECT_NE(u64At(call.record, 0x48), 0u);
    EXPECT_EQ(u32At(call.record, 0x50), 0u);
    EXPECT_EQ(u32At(call.record, 0x54), 11u);
    // The last 8 bytes up to 0x60, which is 96, must be 0.
    EXPECT_TRUE(call.recordZero(0x58, 0x60));
    EXPECT_EQ(call.text("buttonId"), OptionalText(u"chatVault/crypted"));
    EXPECT_EQ(call.text("buttonText"), OptionalText(u"Rozmowa szyfrowana"));
    EXPECT_EQ(call.text("iconId"), OptionalText(u"IC/Encryption"));
}

// A "CCB/Del" record for a contact: size 96, the contact, "chatVault/crypted",
// and none of the add-only fields.
void expectButtonDel(const RecordedCall& call, const Contact& contact) {
    ASSERT_EQ(call.name, OptionalText(u"CCB/Del"));
    ASSERT_EQ(call.record.size(), sizeof(ChatButtonRecord));
    EXPECT_EQ(u32At(call.record, 0x00), 96u);
    EXPECT_TRUE(call.recordZero(0x04, 0x08));
    // A delete names the contact through the same pointer slot as an add.
    EXPECT_NE(u64At(call.record, 0x08), 0u);
    EXPECT_EQ(call.contact, std::optional<Contact>(contact));
    EXPECT_TRUE(call.recordZero(0x10, 0x20));  // no chat window, no module
    // Only the button id pointer at 0x20 is set; the text and icon slots stay 0.
    EXPECT_NE(u64At(call.record, 0x20), 0u);
    EXPECT_TRUE(call.recordZero(0x28, 0x60));  // no text, no icon, 0 and 0
    EXPECT_EQ(call.text("buttonId"), OptionalText(u"chatVault/crypted"));
}

// Uses OneUser's host and its contact bob unchanged.
class ContactMenu : public OneUser {};

TEST_F(ContactMenu, OffersTheItemOfTheContactsStateAndAsksTheProtocolWithAnEmptyStatusRecord) {
    // Each click flips the state, so the expected item alternates: on, off and on again.
    for (const auto& expected : {kCryptMe, kDontCryptMe, kCryptMe}) {
        // Clearing first limits the count below to this one menu.
        host.clearCalls();
        EXPECT_EQ(host.openContactMenu(bob), expected);

        const auto& calls = host.calls();
        // Exactly two calls: the protocol's status query, then the menu item.
        ASSERT_EQ(calls.size(), 2u);
        const RecordedCall& status = calls[0];
        // The service name is built from the contact's protocol, as
        // "<netClass>/<netId>/PFStatusGet".
        EXPECT_EQ(status.name, OptionalText(host.serviceName(u"PFStatusGet")));
        EXPECT_EQ(status.lParam, 0);
        ASSERT_EQ(status.record.size(), sizeof(StatusQueryRecord));
        // Size 64 at offset 0 and every other byte 0: the record reaches the protocol blank, for
        // it to fill in.
        EXPECT_EQ(u32At(status.record, 0x00), 64u);
        EXPECT_TRUE(status.recordZero(0x04, 0x40));
        EXPECT_EQ(calls[1].kind, RecordedCall::Kind::addMenuItem);
        EXPECT_EQ(calls[1].result, 0);

        // The menu has one item, so front() is the item shown. Clicking it sets up the next
        // round's state.
        host.clickMenuItem(bob, expected.front().itemId);
    }
}

TEST_F(ContactMenu, StatusSevenHidesBothItemsOtherStatusesShowOne) {
    const Contact carol = host.contact("carol");
    // carol is switched on, so the loop sees both items, one for each contact.
    ASSERT_EQ(toggleEncryption(host, carol), u"chatVault/cryptMe");
    struct Case {
        uint32_t status;
        bool shown;
    };
    // Only status 7 hides. 0x107 is shown even though its low byte is 7, so the whole value is
    // compared, not a masked part.
    for (const Case c : {Case{7, false}, Case{0, true}, Case{6, true}, Case{8, true}, Case{0x107, true}}) {
        SCOPED_TRACE(c.status);
        host.setProtocolStatus(c.status);
        for (const Contact& contact : {bob, carol}) {
            const ContactRecord record = contact.record();
            MenuCallInfo info;
            // Zeroing the whole record leaves every field not set below at 0.
            std::memset(&info, 0, sizeof info);
            // Selector 1 is the case that builds a contact menu.
            info.selector = 1;
            info.contact = &record;
            host.clearCalls();
            const MenuOutcome outcome = host.rebuildMenu(&info);
            // The handler answers 0 whether the item is shown or hidden.
            EXPECT_EQ(outcome.results, std::vector<intptr_t>{0});
            if (c.shown) {
                // bob has no session, so he is offered "Szyfruj". carol has one, so she is offered
                // "Nie szyfruj".
                EXPECT_EQ(outcome.items, contact == bob ? kCryptMe : kDontCryptMe);
            } else {
                EXPECT_TRUE(outcome.items.empty());
                // When hidden, no menu item call follows the status query.
                ASSERT_EQ(host.calls().size(), 1u);  // only the status query
            }
        }
    }
}

// A protocol that does not fill the record in (here: none answers the
// service) leaves status 0, and the item is shown.
TEST_F(ContactMenu, UntouchedStatusRecordShowsTheItem) {
    host.setProtocolStatus(7);
    // Same contact id as bob, but on a network no service answers for, so this is a contact with
    // no session.
    const Contact stranger = Contact::make("bob", "Nowhere", 9);
    host.clearCalls();
    EXPECT_EQ(host.openContactMenu(stranger), kCryptMe);
    ASSERT_EQ(host.calls().size(), 2u);
    EXPECT_EQ(host.calls()[0].name, OptionalText(u"Nowhere/9/PFStatusGet"));
    // The query fails with unknownService. The record stays 0, so status 7 never reaches the
    // plug-in and the item is shown.
    EXPECT_EQ(host.calls()[0].result, host_error::unknownService);
}

// The click looks at the session, not at the item: "Szyfruj" on a contact
// whose key offer arrived after the menu was built switches encryption off,
// and "Nie szyfruj" on a contact without a session switches it on.
TEST_F(ContactMenu, ClickTogglesBySessionNotByItem) {
    ASSERT_EQ(host.openContactMenu(bob), kCryptMe);
    // The key offer opens a session and adds the contact's button, all without a click.
    ASSERT_TRUE(host.receive(bob, keyOffer()).taken);
    ASSERT_EQ(host.chatButtonsOf(bob).size(), 1u);

    host.clearCalls();
    // "Szyfruj" was the item shown, but the session exists, so the click switches encryption off.
    EXPECT_EQ(host.clickMenuItem(bob, u"chatVault/cryptMe"), std::optional<intptr_t>(0));
    ASSERT_EQ(host.callsTo(u"CCB/Del").size(), 1u);
    EXPECT_TRUE(host.callsTo(u"CCB/Add").empty());
    EXPECT_TRUE(host.chatButtonsOf(bob).empty());
    // Switching off also releases the session's AES key.
    EXPECT_TRUE(host.liveAesKeys().empty());
    EXPECT_EQ(host.openContactMenu(bob), kCryptMe);

    host.clearCalls();
    // "Nie szyfruj" on a contact without a session switches encryption on, adding one button.
    EXPECT_EQ(host.clickMenuItem(bob, u"chatVault/dontCryptMe"), std::optional<intptr_t>(0));
    ASSERT_EQ(host.callsTo(u"CCB/Add").size(), 1u);
    EXPECT_TRUE(host.callsTo(u"CCB/Del").empty());
    EXPECT_EQ(host.openContactMenu(bob), kDontCryptMe);
}

TEST_F(ContactMenu, SwitchingOnAddsTheButtonForTheContactAndOffDeletesIt) {
    host.clearCalls();
    // toggleEncryption opens the menu and clicks the item it offers. The returned id is the item
    // that was clicked.
    ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/cryptMe");
    // The click itself makes exactly one call: the button.
    const auto& onCalls = host.calls();
    ASSERT_EQ(onCalls.back().name, OptionalText(u"CCB/Add"));
    // The menu's item is second to last, so the click's only call is the CCB/Add after it.
    EXPECT_EQ(onCalls[onCalls.size() - 2].kind, RecordedCall::Kind::addMenuItem);
    expectButtonAdd(onCalls.back(), &bob, nullptr);
    EXPECT_EQ(onCalls.back().result, 0);
    ASSERT_EQ(host.chatButtonsOf(bob).size(), 1u);

    host.clearCalls();
    ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/dontCryptMe");
    const auto& offCalls = host.calls();
    ASSERT_EQ(offCalls.back().name, OptionalText(u"CCB/Del"));
    EXPECT_EQ(offCalls[offCalls.size() - 2].kind, RecordedCall::Kind::addMenuItem);
    expectButtonDel(offCalls.back(), bob);
    EXPECT_EQ(offCalls.back().result, 1);
    EXPECT_TRUE(host.chatButtonsOf(bob).empty());
    EXPECT_TRUE(host.log().empty());
}

TEST_F(ContactMenu, RemovalNotAnsweredWithOneIsLoggedOnceAndEncryptionIsOffAllTheSame) {
    // 0x100000001 has low 32 bits equal to 1. It still counts as a failure, so the full intptr_t
    // result is compared.
    for (const intptr_t answer : {intptr_t(0), intptr_t(2), intptr_t(-1), intptr_t(0x100000001)}) {
        SCOPED_TRACE(answer);
        ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/cryptMe");
        // The forced answer is reset to nullopt after the toggle, so the next round's switch-on is
        // unaffected.
        host.setChatButtonDelResult(answer);
        const size_t linesBefore = host.log().size();
        ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/dontCryptMe");
        host.setChatButtonDelResult(std::nullopt);
        // Exactly one line is added for each failed removal.
        ASSERT_EQ(host.log().size(), linesBefore + 1);
        EXPECT_EQ(textToUtf8(host.log().back().line), "Could not remove button");
        // The state is off whatever the delete answered.
        EXPECT_EQ(host.openContactMenu(bob), kCryptMe);
    }
}

TEST_F(ContactMenu, SwitchingOffDiscardsHeldMessagesUnsent) {
    ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/cryptMe");
    // While the key offer is pending, messages are taken and held rather than sent.
    ASSERT_TRUE(host.userSend(bob, "held one").taken);
    ASSERT_TRUE(host.userSend(bob, "held two").taken);
    ASSERT_EQ(host.sent().size(), 1u);  // the key offer
    // rfind with position 0 returning 0 is a starts-with test: the only message sent is the "DH1-"
    // offer.
    ASSERT_EQ(host.sent()[0].message.textUtf8().rfind("DH1-", 0), 0u);

    host.clearCalls();
    ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/dontCryptMe");
    // No held message is sent on switching off.
    EXPECT_TRUE(host.callsTo(sendService(host)).empty());
    EXPECT_EQ(logCount(host, "Held messages discarded unsent: 2"), 1u) << "dropped, but not silently";
    // The user is told too, by a local notice.
    const auto shows = host.callsTo(u"HUB/PFShowMessage");
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0]->as<MessageRecord>().flags, 0x404u);
    const std::vector<std::string> notice{"Nie wysłano wstrzymanych wiadomości: 2"};
    // Only the notice appears in the transcript; the held texts never do.
    EXPECT_EQ(host.transcriptTexts(bob), notice);

    // The offer's timer finds no session; still nothing goes out.
    host.advanceBy(10000);
    // After 10000 the offer's timer has fired: it finds no session and sends nothing.
    EXPECT_EQ(host.sent().size(), 1u);
    EXPECT_EQ(host.transcriptTexts(bob), notice);
    // The fired timer is gone, and none is left behind.
    EXPECT_TRUE(host.timers().empty());
}

TEST_F(ContactMenu, NewChatWindowGetsAButtonOnlyWhenTheContactHasASession) {
    const Contact carol = host.contact("carol");
    host.clearCalls();
    // bob has no session yet, so opening a window makes no host call at all.
    host.openChatWindow(bob);
    EXPECT_TRUE(host.calls().empty());

    ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/cryptMe");
    // Each new window gets its own CCB/Add, which names the window and not the contact.
    for (int i = 0; i < 2; ++i) {
        host.clearCalls();
        void* window = host.openChatWindow(bob);
        ASSERT_EQ(host.calls().size(), 1u);
        expectButtonAdd(host.calls()[0], nullptr, window);
    }
    // One button for the contact, plus one for each of the two windows.
    EXPECT_EQ(host.chatButtonsOf(bob).size(), 3u);  // the contact's and two windows'

    host.clearCalls();
    // carol has no session, so her window gets no button.
    host.openChatWindow(carol);
    EXPECT_TRUE(host.calls().empty());
    EXPECT_TRUE(host.chatButtonsOf(carol).empty());
}

}  // namespace
}  // namespace cvtest
