// Hooks, the per-host function tables, and the user's actions that fire
// events: sending, receiving, menus and chat windows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cvhost/host.h"

namespace cvhost {
namespace {

// What the C callbacks below saw, and what they answer.
struct Seen {
    // Each callback appends its tag here, so tests can check which hooks ran and in what order.
    std::vector<std::string> hooks;  // which hook ran, in order
    // Returned by the message callbacks. A nonzero answer makes the host treat the message as
    // taken.
    intptr_t answer = 0;
    // A raw copy of the record the host passed, for checking its layout byte by byte.
    Bytes wRecord;                   // bytes of the wParam record, sized by the event
    std::optional<Message> message;  // the MessageRecord of a message event
    ProtocolEventInfo protocol = {};
    MenuCallInfo menu = {};
    Contact contact;
    ChatCreatedInfo created = {};
    uintptr_t wParam = 0;
    // onMenuRebuild adds each of these ids through the host's addMenuItem during the rebuild.
    std::vector<const char16_t*> itemsToAdd;
    // Kept after the rebuild so a test can call it later, once the context is no longer valid.
    AddMenuItemFn addMenuItem = nullptr;
    void* menuContext = nullptr;
};
// The callbacks are plain functions without captures, so they report through this global. The
// EventTest constructor resets it.
Seen seen;

// The Chat/BeforeProcess callback: wParam points at the outgoing MessageRecord.
intptr_t onBeforeProcess(uintptr_t wParam, intptr_t, void*) {
    seen.hooks.push_back("before");
    const auto* record = reinterpret_cast<const MessageRecord*>(wParam);
    seen.wRecord = bytesOf(*record);
    seen.message = Message::fromRecord(record);
    return seen.answer;
}

// wParam carries the event kind and detail; lParam points at the received MessageRecord.
intptr_t onProtocolEvent(uintptr_t wParam, intptr_t lParam, void*) {
    seen.hooks.push_back("protocol");
    seen.protocol = *reinterpret_cast<const ProtocolEventInfo*>(wParam);
    seen.message = Message::fromRecord(reinterpret_cast<const MessageRecord*>(lParam));
    return seen.answer;
}

// callInfo may be null, as in rebuildMenu(nullptr). Then the earlier menu and contact values stay
// in seen.
intptr_t onMenuRebuild(uintptr_t wParam, intptr_t, void*) {
    seen.hooks.push_back("menu");
    const auto* event = reinterpret_cast<const MenuRebuildEvent*>(wParam);
    if (event->callInfo != nullptr) {
        seen.menu = *event->callInfo;
        seen.contact = Contact::fromRecord(event->callInfo->contact);
    }
    seen.addMenuItem = event->addMenuItem;
    seen.menuContext = event->menuContext;
    for (const char16_t* item : seen.itemsToAdd) {
        event->addMenuItem(event->menuContext, item);
    }
    return 0;
}

// wParam is kept only to check that the host passed something nonzero. lParam holds the
// MenuCallInfo with the clicked contact.
intptr_t onClick(uintptr_t wParam, intptr_t lParam, void*) {
    seen.hooks.push_back("click");
    seen.wParam = wParam;
    seen.menu = *reinterpret_cast<const MenuCallInfo*>(lParam);
    seen.contact = Contact::fromRecord(seen.menu.contact);
    return 0;
}

// wParam points at the ContactRecord of the window's contact; lParam points at the
// ChatCreatedInfo.
intptr_t onChatCreate(uintptr_t wParam, intptr_t lParam, void*) {
    seen.hooks.push_back("chat");
    seen.contact = Contact::fromRecord(reinterpret_cast<const ContactRecord*>(wParam));
    seen.wRecord = bytesOf(*reinterpret_cast<const ContactRecord*>(wParam));
    seen.created = *reinterpret_cast<const ChatCreatedInfo*>(lParam);
    return 0;
}

intptr_t first(uintptr_t, intptr_t, void*) {
    seen.hooks.push_back("first");
    return 0;
}

// When registered with a std::string as userData, it logs that string, so two registrations of
// hooks can be told apart.
intptr_t second(uintptr_t, intptr_t, void* userData) {
    seen.hooks.push_back(userData != nullptr ? *static_cast<const std::string*>(userData) : "second");
    return 0;
}

class EventTest : public ::testing::Test {
protected:
    // Resets the global, so state from an earlier test cannot leak into this one.
    EventTest() { seen = Seen{}; }

    // Returns the hook handle, or 0 when the host refuses the registration.
    intptr_t hook(const char16_t* name, HostCallback callback, void* userData = nullptr) {
        return host.functions()->hookEvent(name, callback, userData);
    }

    // host is declared before bob, so it is built first; bob is a contact obtained from it.
    Host host{"alice"};
    const Contact bob = host.contact("bob");
};

TEST_F(EventTest, HooksRunInRegistrationOrderUntilUnhooked) {
    std::string tag = "second with user data";
    const intptr_t a = hook(u"Test/Event", &first);
    const intptr_t b = hook(u"Test/Event", &second, &tag);
    const intptr_t c = hook(u"Test/Other", &first);
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // results holds one entry per hook that ran. The Test/Other hook does not run.
    EXPECT_EQ(host.fireEvent(u"Test/Event", 0, 0).results.size(), 2u);
    EXPECT_EQ(seen.hooks, (std::vector<std::string>{"first", "second with user data"}));

    EXPECT_EQ(host.functions()->unhookEvent(a), 0);
    EXPECT_EQ(host.functions()->unhookEvent(a), host_error::notFound);
    seen.hooks.clear();
    host.fireEvent(u"Test/Event", 0, 0);
    EXPECT_EQ(seen.hooks, std::vector<std::string>{"second with user data"});

    // The five calls are three hookEvent calls and two unhookEvent calls; firing an event is not
    // recorded. The failed second unhook matched no hook, so its name is empty.
    const auto& calls = host.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].kind, RecordedCall::Kind::hookEvent);
    EXPECT_EQ(calls[1].name, u"Test/Event");
    EXPECT_EQ(calls[1].result, b);
    EXPECT_EQ(calls[1].callback, &second);
    EXPECT_EQ(calls[1].userData, &tag);
    EXPECT_EQ(calls[3].kind, RecordedCall::Kind::unhookEvent);
    EXPECT_EQ(calls[3].wParam, static_cast<uintptr_t>(a));
    EXPECT_EQ(calls[3].name, u"Test/Event");
    EXPECT_EQ(calls[4].name, u"");
}

TEST_F(EventTest, RefusedHooksGetZeroAndAreNotCalled) {
    host.refuseHook(u"Chat/BeforeProcess");
    EXPECT_EQ(hook(u"Chat/BeforeProcess", &onBeforeProcess), 0);
    // A null name or a null callback is refused just like a refused event name.
    EXPECT_EQ(hook(nullptr, &first), 0);
    EXPECT_EQ(hook(u"Test/Event", nullptr), 0);
    EXPECT_NE(hook(u"HUB/OnProtocolEvent", &onProtocolEvent), 0);
    EXPECT_EQ(host.hooks().size(), 1u);
    // Sending fires Chat/BeforeProcess, whose hook was refused. The protocol hook serves received
    // messages, so nothing runs.
    host.userSend(bob, "hello");
    EXPECT_TRUE(seen.hooks.empty());
    // The first recorded call is the refused registration, with result 0.
    EXPECT_EQ(host.calls()[0].result, 0);
}

TEST(HostPool, EveryHostHasItsOwnFunctionsUpToThePoolSize) {
    auto a = std::make_unique<Host>("a");
    auto b = std::make_unique<Host>("b");
    // Each host has its own function pointers, so a plug-in's calls reach only the host that gave
    // them.
    EXPECT_NE(a->functions()->callService, b->functions()->callService);
    EXPECT_NE(a->functions()->hookEvent, b->functions()->hookEvent);
    EXPECT_NE(a->functions()->unhookEvent, b->functions()->unhookEvent);
    LogRecord line = {40, -1, u"CRPT", u"to b", 0, 0};
    b->functions()->callService(u"HUB/Log", reinterpret_cast<uintptr_t>(&line), 0);
    EXPECT_TRUE(a->log().empty());
    EXPECT_EQ(b->logLines(), std::vector<std::string>{"to b"});
    // A handle issued by b is unknown to a.
    EXPECT_EQ(a->functions()->unhookEvent(b->functions()->hookEvent(u"X", &first, nullptr)), host_error::notFound);

    std::vector<std::unique_ptr<Host>> more;
    // With a and b, 32 hosts are now alive, so one more throws. Releasing one host lets a new one
    // be built.
    while (more.size() < 30) {
        more.push_back(std::make_unique<Host>());
    }
    EXPECT_THROW(Host extra, std::runtime_error);
    more.pop_back();
    EXPECT_NO_THROW(Host again);
}

TEST_F(EventTest, UserSendIsOfferedToTheHookThenSentAndShownByTheHost) {
    hook(u"Chat/BeforeProcess", &onBeforeProcess);
    // A fixed time makes the record's time field checkable.
    host.setMessageTime(1700000123);
    std::vector<Message> sunk;
    // The sink receives only what the host actually sends.
    host.setSendSink([&](const Message& m) { sunk.push_back(m); });

    // The hook returned 0, so the host goes on to send the message and show it.
    EXPECT_FALSE(host.userSend(bob, "zażółć", "temat").taken);
    ASSERT_TRUE(seen.message);
    EXPECT_EQ(seen.message->text, u"zażółć");
    EXPECT_EQ(seen.message->subject, u"temat");
    EXPECT_EQ(seen.message->flags, CV_MSG_OUTGOING | CV_MSG_CHAT);
    EXPECT_EQ(seen.message->time, 1700000123);
    EXPECT_EQ(seen.message->contact, bob);
    MessageRecord record;
    std::memcpy(&record, seen.wRecord.data(), sizeof record);
    // These size fields fix the record layout a plug-in sees.
    EXPECT_EQ(record.structSize, 128u);
    EXPECT_EQ(record.contact.structSize, 56u);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_FALSE(host.sent()[0].byPlugin);
    EXPECT_EQ(host.transcriptTexts(bob), std::vector<std::string>{"zażółć"});

    // Once the hook answers 1, the message is neither sent nor added to the transcript.
    seen.answer = 1;
    EXPECT_TRUE(host.userSend(bob, "taken").taken);
    EXPECT_EQ(sunk.size(), 1u);
    EXPECT_EQ(host.transcript(bob).size(), 1u);

    seen.answer = 0;
    // An injected send failure applies to the next message.
    host.failNextSends(1, 4);
    host.userSend(bob, "lost");
    EXPECT_EQ(host.transcript(bob).size(), 1u);  // a failed send is not shown
    EXPECT_TRUE(host.calls().size() == 1u);      // only the hook registration: the host's own sends are not plug-in calls
}

TEST_F(EventTest, ReceiveFiresTheProtocolEventAndShowsWhatNoHookTook) {
    hook(u"HUB/OnProtocolEvent", &onProtocolEvent);
    EXPECT_FALSE(host.receive(bob, "cześć").taken);
    EXPECT_EQ(seen.protocol.eventKind, CV_PROTOCOL_EVENT_KIND_MESSAGE);
    EXPECT_EQ(seen.protocol.eventDetail, CV_PROTOCOL_EVENT_DETAIL_RECEIVED);
    EXPECT_EQ(seen.message->flags, CV_MSG_INCOMING | CV_MSG_CHAT);
    // A message without a subject arrives as nullopt.
    EXPECT_EQ(seen.message->subject, std::nullopt);
    EXPECT_EQ(host.transcriptTexts(bob), std::vector<std::string>{"cześć"});

    seen.answer = 1;
    // A null subject and flags without CV_MSG_CHAT reach the hook as given. The hook takes this
    // message, so the transcript is unchanged.
    EXPECT_TRUE(host.receive(bob, "B64-xyz", nullptr, CV_MSG_INCOMING).taken);
    EXPECT_EQ(seen.message->flags, CV_MSG_INCOMING);
    EXPECT_EQ(host.transcript(bob).size(), 1u);
}

TEST_F(EventTest, ContactMenuShowsTheItemsTheHookAddsWithTheirCaptions) {
    hook(u"HUB/OnMenuRebuild", &onMenuRebuild);
    MenuItemRecord item = {};
    item.structSize = 96;
    item.itemId = u"chatVault/cryptMe";
    item.menuId = u"HUB/Menu/Contact";
    item.caption = u"Szyfruj";
    item.clickCallback = &onClick;
    // Registers the item with its caption. The menu rebuild then shows it under that caption.
    host.functions()->callService(u"HUB/Menu/Add", reinterpret_cast<uintptr_t>(&item), 0);

    // One registered id and one unregistered id. The unregistered one is shown without a caption.
    seen.itemsToAdd = {u"chatVault/cryptMe", u"unregistered"};
    const std::vector<ShownMenuItem> shown = host.openContactMenu(bob);
    EXPECT_EQ(shown, (std::vector<ShownMenuItem>{{u"chatVault/cryptMe", u"Szyfruj"}, {u"unregistered", std::nullopt}}));
    EXPECT_EQ(seen.menu.selector, CV_MENU_SELECTOR_CONTACT);
    EXPECT_EQ(seen.contact, bob);
    // The last recorded call is the addMenuItem made from inside the hook.
    EXPECT_EQ(host.calls().back().kind, RecordedCall::Kind::addMenuItem);

    // Selector 2 and a missing MenuCallInfo reach the hook as given.
    MenuCallInfo other = {};
    other.selector = 2;
    seen.itemsToAdd.clear();
    EXPECT_EQ(host.rebuildMenu(&other).results, std::vector<intptr_t>{0});
    EXPECT_EQ(seen.menu.selector, 2u);
    // With no call info, the rebuild still runs, but no items are added.
    EXPECT_TRUE(host.rebuildMenu(nullptr).items.empty());

    // addMenuItem after the rebuild, or with another context, is refused
    // without touching the context.
    ASSERT_NE(seen.addMenuItem, nullptr);
    EXPECT_EQ(seen.addMenuItem(seen.menuContext, u"chatVault/cryptMe"), host_error::badRecord);
    int notAContext = 0;
    EXPECT_EQ(seen.addMenuItem(&notAContext, u"chatVault/cryptMe"), host_error::badRecord);
}

TEST_F(EventTest, ClickingAnItemPassesTheContactWithSelectorOne) {
    MenuItemRecord item = {};
    item.structSize = 96;
    item.itemId = u"chatVault/dontCryptMe";
    item.menuId = u"HUB/Menu/Contact";
    item.clickCallback = &onClick;
    host.functions()->callService(u"HUB/Menu/Add", reinterpret_cast<uintptr_t>(&item), 0);
    // clickMenuItem returns the click callback's result, or nullopt for an id that was never
    // registered.
    EXPECT_EQ(host.clickMenuItem(bob, u"chatVault/dontCryptMe"), 0);
    EXPECT_NE(seen.wParam, 0u);
    EXPECT_EQ(seen.menu.selector, CV_MENU_SELECTOR_CONTACT);
    EXPECT_EQ(seen.contact, bob);
    EXPECT_EQ(host.clickMenuItem(bob, u"chatVault/cryptMe"), std::nullopt);
}

// Every opening makes a new window, and the hook is told which one.
TEST_F(EventTest, OpeningAChatWindowFiresChatCreateWithTheWindowAndKindOne) {
    hook(u"Chat/OnCreate", &onChatCreate);
    void* first = host.openChatWindow(bob);
    EXPECT_EQ(seen.created.chatWindow, first);
    EXPECT_EQ(seen.created.kind, 1u);
    EXPECT_EQ(seen.contact, bob);
    // The first byte of the copied ContactRecord is 56, matching the contact size checked in the
    // send test.
    EXPECT_EQ(seen.wRecord[0], 56);
    void* second = host.openChatWindow(bob);
    EXPECT_NE(first, second);
    // Windows are listed per contact in the order they were opened.
    EXPECT_EQ(host.chatWindows(bob), (std::vector<void*>{first, second}));
}

}  // namespace
}  // namespace cvhost
