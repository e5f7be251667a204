// The host's services, called through its function table as the plug-in
// calls them.
#include <gtest/gtest.h>

#include <cstring>

#include "cvhost/host.h"

namespace cvhost {
namespace {

class ServiceTest : public ::testing::Test {
protected:
    // Passes the record pointer as the first integer argument and 0 as the second, the way a
    // plug-in calls a service.
    intptr_t call(const char16_t* name, const void* record) {
        return host.functions()->callService(name, reinterpret_cast<uintptr_t>(record), 0);
    }

    Host host{"alice"};
    // Initialised after host because of declaration order; the send test shows this contact
    // matches bob on TestNet with netId 1.
    const Contact bob = host.contact("bob");
};

TEST_F(ServiceTest, TableHasOnlyTheThreeEntryPoints) {
    const HostFunctions* table = host.functions();
    EXPECT_NE(table->callService, nullptr);
    EXPECT_NE(table->hookEvent, nullptr);
    EXPECT_NE(table->unhookEvent, nullptr);
    // Only callService, hookEvent and unhookEvent are filled in, and all seven other slots must
    // stay null.
    for (void* slot : {table->hostSlot00, table->hostSlot08, table->hostSlot18, table->hostSlot20, table->hostSlot28,
                       table->hostSlot30, table->hostSlot38}) {
        EXPECT_EQ(slot, nullptr);
    }
}

TEST_F(ServiceTest, SendRecordsBytesAndTextsAndHandsACopyToTheSink) {
    std::vector<Message> sunk;
    host.setSendSink([&](const Message& m) { sunk.push_back(m); });
    std::u16string text = u"DH1-ABCD";
    MessageRecord record;
    std::memset(&record, 0, sizeof record);
    record.structSize = 128;
    record.contact.contactId = u"bob";
    record.contact.netClass = u"TestNet";
    record.contact.netId = 1;
    record.text = text.c_str();
    record.flags = 0x6;
    record.time = 77;
    reinterpret_cast<uint8_t*>(&record)[0x70] = 0xAB;  // a stray byte the test must be able to see

    EXPECT_EQ(call(u"TestNet/1/PFMessageSend", &record), 0);
    // Changing the string after the call shows that the host copied the text at the moment of the
    // call.
    text = u"changed after the call";

    ASSERT_EQ(host.calls().size(), 1u);
    const RecordedCall& recorded = host.calls()[0];
    EXPECT_EQ(recorded.name, u"TestNet/1/PFMessageSend");
    // The recorded bytes equal the record's bytes, stray byte included: 0x60 to 0x70 is still
    // zero, but widening the range to 0x80 takes in byte 0x70.
    EXPECT_EQ(recorded.record, bytesOf(record));
    EXPECT_TRUE(recorded.recordZero(0x60, 0x70));
    EXPECT_FALSE(recorded.recordZero(0x60, 0x80));
    EXPECT_EQ(recorded.as<MessageRecord>().flags, 0x6u);
    EXPECT_EQ(recorded.text("text"), u"DH1-ABCD");
    // A null subject is kept as a key with no value rather than being left out.
    EXPECT_EQ(recorded.text("subject"), std::nullopt);
    EXPECT_TRUE(recorded.texts.contains("subject"));
    EXPECT_EQ(recorded.contact, bob);

    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].text, u"DH1-ABCD");
    EXPECT_EQ(sunk[0].time, 77);
    EXPECT_EQ(sunk[0].contact, bob);
}

TEST_F(ServiceTest, SendFaultsAreUsedInOrderAndFailedSendsReachNoSink) {
    int sunk = 0;
    host.setSendSink([&](const Message&) { ++sunk; });
    const Message message = host.makeMessage(bob, "x", nullptr, 0x6);
    const MessageRecord record = message.record();
    // Outcomes are used in order: first the queued results 0 and 9, then one fault returning 5,
    // then the fixed result 3 for every later send.
    host.queueSendResults({0, 9});
    host.failNextSends(1, 5);
    host.setSendResult(3);
    std::vector<intptr_t> results;
    for (int i = 0; i < 5; ++i) {
        results.push_back(call(u"TestNet/1/PFMessageSend", &record));
    }
    EXPECT_EQ(results, (std::vector<intptr_t>{0, 9, 5, 3, 3}));
    // Only the send that returned 0 reached the sink, yet every send, failed or not, is still
    // listed in sent().
    EXPECT_EQ(sunk, 1);
    ASSERT_EQ(host.sent().size(), 5u);
    EXPECT_EQ(host.sent()[1].result, 9);
    EXPECT_TRUE(host.sent()[1].byPlugin);

    // A sink that throws turns an otherwise successful send into sinkFailed.
    host.setSendSink([](const Message&) { throw std::runtime_error("link down"); });
    host.setSendResult(0);
    EXPECT_EQ(call(u"TestNet/1/PFMessageSend", &record), host_error::sinkFailed);
}

TEST_F(ServiceTest, StatusIsRecordedAsHandedInAndThenWritten) {
    StatusQueryRecord query;
    std::memset(&query, 0, sizeof query);
    query.structSize = 64;
    EXPECT_EQ(call(u"TestNet/1/PFStatusGet", &query), 0);
    // The host writes the current protocol status into the caller's record: 0 until one is set,
    // then 7 after CV_STATUS_NO_MENU.
    EXPECT_EQ(query.status, 0u);
    host.setProtocolStatus(CV_STATUS_NO_MENU);
    EXPECT_EQ(call(u"TestNet/1/PFStatusGet", &query), 0);
    EXPECT_EQ(query.status, 7u);
    EXPECT_TRUE(host.calls()[1].recordZero(0x10, 0x14));  // the copy predates the write
}

TEST_F(ServiceTest, ServicesOfOtherNetworksAndUnknownNamesAreRefused) {
    // An all-ones netId is named in signed decimal, so only "Other/-1/" matches; the unsigned
    // spelling, an unregistered netId, and unknown or empty names all return unknownService.
    host.addNetwork(Network{u"Other", 0xFFFFFFFF, 0});
    StatusQueryRecord query = {};
    EXPECT_EQ(call(u"Other/-1/PFStatusGet", &query), 0);
    EXPECT_EQ(host.serviceName(u"PFStatusGet", 1), u"Other/-1/PFStatusGet");
    for (const char16_t* name : {u"Other/4294967295/PFStatusGet", u"TestNet/2/PFMessageSend", u"HUB/Nothing", u""}) {
        EXPECT_EQ(call(name, &query), host_error::unknownService);
    }
    EXPECT_EQ(host.functions()->callService(nullptr, 0, 0), host_error::unknownService);
    // One accepted call, four refused names and the null name make six records; an empty name is
    // recorded as an empty string, a null one as no name.
    ASSERT_EQ(host.calls().size(), 6u);
    EXPECT_EQ(host.calls()[4].name, u"");
    EXPECT_EQ(host.calls()[5].name, std::nullopt);
    EXPECT_EQ(host.calls()[5].result, host_error::unknownService);
}

TEST_F(ServiceTest, NullRecordsAreRefusedAndRecorded) {
    const char16_t* services[] = {
        u"HUB/Log",          u"HUB/PFShowMessage", u"TestNet/1/PFMessageSend", u"TestNet/1/PFStatusGet",
        u"HUB/Timer/Create", u"HUB/Timer/Destroy", u"HUB/Menu/Add",            u"HUB/Menu/Remove",
        u"CCB/Add",          u"CCB/Del",           u"Crypto/AESEncrypt",       u"Crypto/AESDecrypt",
        u"Crypto/FreeAESKey",
    };
    for (const char16_t* name : services) {
        // Every listed service rejects a null record with a nonzero result.
        EXPECT_NE(call(name, nullptr), 0) << toUtf8(name);
    }
    EXPECT_EQ(call(u"Crypto/ExpandAESKey", nullptr), 0);  // 0 is this service's failure
    // Each refused call is still recorded, with no record bytes, and leaves no send, log line or
    // timer behind.
    ASSERT_EQ(host.calls().size(), std::size(services) + 1);
    for (const RecordedCall& recorded : host.calls()) {
        EXPECT_TRUE(recorded.record.empty());
    }
    EXPECT_TRUE(host.sent().empty());
    EXPECT_TRUE(host.log().empty());
    EXPECT_TRUE(host.timers().empty());
}

TEST_F(ServiceTest, LogAndShowMessageKeepWhatTheyWereGiven) {
    LogRecord line = {40, -1, u"CRPT", u"Could not remove button", 0, 0};
    EXPECT_EQ(call(u"HUB/Log", &line), 0);
    ASSERT_EQ(host.log().size(), 1u);
    EXPECT_EQ(host.log()[0].level, -1);
    EXPECT_EQ(host.log()[0].source, u"CRPT");
    EXPECT_TRUE(host.logContains("Could not remove button"));

    // PFShowMessage adds the message only to the transcript of its own contact, so carol's stays
    // empty.
    Message notice{bob, std::nullopt, u"Negocjacja klucza nieudana", 0x404, 99};
    const MessageRecord record = notice.record();
    EXPECT_EQ(call(u"HUB/PFShowMessage", &record), 0);
    EXPECT_EQ(host.transcript(bob), std::vector<Message>{notice});
    EXPECT_TRUE(host.transcript(host.contact("carol")).empty());
}

// What a long-running program does: recording off, the log and the chat
// windows taken as they are shown. Nothing the host keeps then grows.
TEST_F(ServiceTest, WithRecordingOffOnlyTheLogAndChatsAreKeptUntilTaken) {
    std::vector<Message> sunk;
    host.setSendSink([&](const Message& m) { sunk.push_back(m); });
    // With recording off the host keeps no calls, sends or timer firings, but the sink still sees
    // both the plug-in's send and the user's, and the transcript and log keep growing until they
    // are taken.
    host.setRecording(false);

    const Message message = host.makeMessage(bob, "B64-AAAA", nullptr, 0x6);
    const MessageRecord sent = message.record();
    EXPECT_EQ(call(u"TestNet/1/PFMessageSend", &sent), 0);
    host.userSend(bob, "nobody hooked this");
    LogRecord line = {40, 0, u"CRPT", u"a line", 0, 0};
    EXPECT_EQ(call(u"HUB/Log", &line), 0);
    const Message notice{bob, std::nullopt, u"uwaga", 0x404, 5};
    const MessageRecord shown = notice.record();
    EXPECT_EQ(call(u"HUB/PFShowMessage", &shown), 0);
    TimerRecord timer = {48, 0, u"t", 10, 0, +[](uintptr_t, intptr_t, void*) -> intptr_t { return 0; }, 0, 1, 0};
    EXPECT_EQ(call(u"HUB/Timer/Create", &timer), 0);
    EXPECT_TRUE(host.advanceBy(30));

    EXPECT_EQ(sunk.size(), 2u);
    EXPECT_TRUE(host.calls().empty());
    EXPECT_TRUE(host.sent().empty());
    EXPECT_TRUE(host.timerFirings().empty());
    EXPECT_EQ(host.transcriptSize(bob), 2u);
    // takeTranscript returns the chat in order, with the user's own send first, and empties it, so
    // a second take comes back empty.
    const std::vector<Message> chat = host.takeTranscript(bob);
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].textUtf8(), "nobody hooked this");
    EXPECT_EQ(chat[1], notice);
    EXPECT_EQ(host.transcriptSize(bob), 0u);
    EXPECT_TRUE(host.takeTranscript(bob).empty());
    // takeLog likewise hands over the kept lines and leaves log() empty.
    const std::vector<Host::LogEntry> log = host.takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].line, u"a line");
    EXPECT_TRUE(host.log().empty());

    // Recording resumes only for calls made afterwards: there is one call and one send, none from
    // the earlier part.
    host.setRecording(true);
    EXPECT_EQ(call(u"TestNet/1/PFMessageSend", &sent), 0);
    EXPECT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(host.sent().size(), 1u);
}

TEST_F(ServiceTest, MenuItemsAreCopiedReplacedAndRemovedByItemAndMenu) {
    std::u16string caption = u"Szyfruj";
    MenuItemRecord item = {};
    item.structSize = 96;
    item.itemId = u"chatVault/cryptMe";
    item.menuId = u"HUB/Menu/Contact";
    item.caption = caption.c_str();
    item.clickCallback = [](uintptr_t, intptr_t, void*) -> intptr_t { return 0; };
    EXPECT_EQ(call(u"HUB/Menu/Add", &item), 0);
    caption = u"changed";
    EXPECT_EQ(call(u"HUB/Menu/Add", &item), 0);  // same item and menu: replaced
    ASSERT_EQ(host.menuItems().size(), 1u);
    // The second add replaced the item instead of adding another, and it carries the caption as it
    // was at that call.
    EXPECT_EQ(host.menuItems()[0].caption, u"changed");

    MenuItemRecord remove = {};
    remove.structSize = 96;
    remove.itemId = u"chatVault/cryptMe";
    remove.menuId = u"HUB/Menu/Other";
    // Removal must match both item and menu, so the same item under another menu gives notFound.
    EXPECT_EQ(call(u"HUB/Menu/Remove", &remove), host_error::notFound);
    remove.menuId = u"HUB/Menu/Contact";
    EXPECT_EQ(call(u"HUB/Menu/Remove", &remove), 0);
    EXPECT_TRUE(host.menuItems().empty());
    // The remove record has no caption, so the recorded caption text has no value.
    EXPECT_EQ(host.calls().back().text("caption"), std::nullopt);
}

TEST_F(ServiceTest, ChatButtonsByContactOrWindowAndClearedByModule) {
    int moduleA = 0;
    int moduleB = 0;
    void* window = host.openChatWindow(bob);
    const ContactRecord bobRecord = bob.record();
    auto button = [&](const ContactRecord* contact, void* chatWindow, void* module) {
        ChatButtonRecord record = {};
        record.structSize = 96;
        record.contact = contact;
        record.chatWindow = chatWindow;
        record.module = module;
        record.buttonId = u"chatVault/crypted";
        record.buttonText = u"Rozmowa szyfrowana";
        record.iconId = u"IC/Encryption";
        record.hostValue54 = 11;
        return record;
    };
    // Buttons attach either to a contact record or to a chat window; the third uses moduleB's
    // address as its window, which is not bob's, so chatButtonsOf(bob) sees two.
    const ChatButtonRecord byContact = button(&bobRecord, nullptr, &moduleA);
    const ChatButtonRecord byWindow = button(nullptr, window, &moduleA);
    const ChatButtonRecord other = button(nullptr, &moduleB, &moduleB);
    EXPECT_EQ(call(u"CCB/Add", &byContact), 0);
    EXPECT_EQ(call(u"CCB/Add", &byWindow), 0);
    EXPECT_EQ(call(u"CCB/Add", &other), 0);
    EXPECT_EQ(host.chatButtonsOf(bob).size(), 2u);
    EXPECT_EQ(host.calls()[0].text("contact.contactId"), u"bob");
    EXPECT_EQ(host.calls()[0].text("buttonText"), u"Rozmowa szyfrowana");

    // Deleting by contact leaves the window's button alone; a second delete
    // finds nothing.
    const ChatButtonRecord del = button(&bobRecord, nullptr, nullptr);
    // CCB/Del by contact removes only the contact-attached button and returns 1; repeating it
    // removes nothing and returns 0.
    EXPECT_EQ(call(u"CCB/Del", &del), 1);
    EXPECT_EQ(call(u"CCB/Del", &del), 0);
    ASSERT_EQ(host.chatButtonsOf(bob).size(), 1u);
    EXPECT_EQ(host.chatButtonsOf(bob)[0].chatWindow, window);

    // With a forced result, that value is returned and the window's button is not removed; passing
    // nullopt clears the forced result.
    host.setChatButtonDelResult(0);
    const ChatButtonRecord delWindow = button(nullptr, window, nullptr);
    EXPECT_EQ(call(u"CCB/Del", &delWindow), 0);
    EXPECT_EQ(host.chatButtonsOf(bob).size(), 1u);
    host.setChatButtonDelResult(std::nullopt);

    // CCB/Clear takes a module address as its first argument and removes every button of that
    // module, leaving only moduleB's.
    EXPECT_EQ(host.functions()->callService(u"CCB/Clear", reinterpret_cast<uintptr_t>(&moduleA), 0), 0);
    ASSERT_EQ(host.chatButtons().size(), 1u);
    EXPECT_EQ(host.chatButtons()[0].module, &moduleB);
}

}  // namespace
}  // namespace cvhost
