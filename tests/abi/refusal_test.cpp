// What every handler returns for records it refuses, one table per handler
// with the tests in the order the handler makes them. A refused record causes
// no host call and changes no state. A contact whose key, timer id or
// service names would not fit their 512-unit buffers is refused like one with
// a missing field.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace cvtest {
namespace {

// The sign-extended E_INVALIDARG. Some refusals return it; others return 0.
constexpr intptr_t kInvalidArg = CV_E_INVALIDARG;

// Everything of the plug-in's state a host can see, gathered through the
// host's own records and menus.
struct Observed {
    // The ids of the host's live timers, in the host's order.
    std::vector<std::u16string> timers;
    size_t buttons = 0;
    // The AES keys the host sees as live.
    std::vector<uintptr_t> aesKeys;
    // Only counts of sent messages and log lines are kept. Any new one changes the count.
    size_t sent = 0;
    size_t logLines = 0;
    // One menu per contact, in the order the contacts are given to observe.
    std::vector<std::vector<ShownMenuItem>> menus;
    // One transcript length per contact, in the same order.
    std::vector<size_t> transcripts;
    // The defaulted comparison checks every field, so one changed field fails the test.
    bool operator==(const Observed&) const = default;
};

// Opening menus makes host calls of its own. That is why expectRefused observes before clearing
// the calls.
Observed observe(Host& host, const std::vector<Contact>& contacts) {
    Observed out;
    for (const Timer& timer : host.timers()) out.timers.push_back(timer.id);
    out.buttons = host.chatButtons().size();
    out.aesKeys = host.liveAesKeys();
    out.sent = host.sent().size();
    out.logLines = host.log().size();
    for (const Contact& contact : contacts) {
        out.menus.push_back(host.openContactMenu(contact));
        out.transcripts.push_back(host.transcript(contact).size());
    }
    return out;
}

// Runs one refused call: it must give `expected`, make no host call and leave
// every observable state as it was.
void expectRefused(Host& host, const std::vector<Contact>& contacts, intptr_t expected,
                   const std::function<intptr_t()>& call) {
    // This snapshot is taken before clearCalls, so its menu calls are not counted against the
    // refused call.
    const Observed before = observe(host, contacts);
    host.clearCalls();
    EXPECT_EQ(call(), expected);
    // gtest streams the message only when the check fails, so front() is read only when there is a
    // call.
    EXPECT_TRUE(host.calls().empty()) << "first call: " << textToUtf8(host.calls().front().name);
    // The second observe runs after the call check, so its own menu calls cannot make that check
    // fail.
    EXPECT_EQ(observe(host, contacts), before);
}

// Expects exactly one handler result. 0x7777, a value no handler here returns, makes a missing
// result fail the comparison instead of reading an empty vector.
intptr_t only(const EventOutcome& outcome) {
    EXPECT_EQ(outcome.results.size(), 1u);
    return outcome.results.empty() ? intptr_t(0x7777) : outcome.results.front();
}

// bob has a session (switched on, nothing sent yet); carol has none.
class Refusals : public OneUser {
protected:
    // bob is switched on before each test. His session exists, but nothing has been sent yet.
    void SetUp() override {
        OneUser::SetUp();
        ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/cryptMe");
    }
    // carol is only created, so she never gets a session.
    Contact carol = host.contact("carol");
    // bob first, then carol: the order observe records menus and transcripts in.
    std::vector<Contact> both() const { return {bob, carol}; }
};

// ---- "HUB/OnProtocolEvent" ---------------------------------------------------

struct ProtocolCall {
    // info and message are passed by address. The two flags make the call pass 0 in place of the
    // matching pointer.
    ProtocolEventInfo info;
    MessageRecord message;
    bool nullInfo = false;
    bool nullMessage = false;
};

TEST_F(Refusals, ProtocolEvent) {
    struct Row {
        const char* what;
        std::function<void(ProtocolCall&)> change;
    };
    // Each row moves one thing, or one pair of codes, away from the accepted event: kind 5, detail
    // 1, flags 0x5, and both contact fields present.
    const std::vector<Row> rows = {
        {"wParam null", [](ProtocolCall& c) { c.nullInfo = true; }},
        {"codes 5 and 2", [](ProtocolCall& c) { c.info.eventDetail = 2; }},
        {"codes 4 and 1", [](ProtocolCall& c) { c.info.eventKind = 4; }},
        {"codes 1 and 5", [](ProtocolCall& c) { c.info.eventKind = 1, c.info.eventDetail = 5; }},
        {"lParam null", [](ProtocolCall& c) { c.nullMessage = true; }},
        {"flags 0x1 alone", [](ProtocolCall& c) { c.message.flags = 0x1; }},
        {"flags 0x4 alone", [](ProtocolCall& c) { c.message.flags = 0x4; }},
        {"flags 0x6 (outgoing)", [](ProtocolCall& c) { c.message.flags = 0x6; }},
        {"contactId missing", [](ProtocolCall& c) { c.message.contact.contactId = nullptr; }},
        {"netClass missing", [](ProtocolCall& c) { c.message.contact.netClass = nullptr; }},
    };
    // A key offer from carol would open a session; a plain message from bob
    // would be shown with a notice.
    const Message offerFromCarol = host.makeMessage(carol, keyOffer(), nullptr, 0x5);
    const Message plainFromBob = host.makeMessage(bob, "plain", nullptr, 0x5);
    // Every row is tried on both bases. A refusal must neither open carol's session nor show bob's
    // message, and must answer 0.
    for (const Message* base : {&offerFromCarol, &plainFromBob}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(textToUtf8(base->contact.contactId));
            ProtocolCall c;
            // Zeroing first leaves every field other than the two codes at 0.
            std::memset(&c.info, 0, sizeof c.info);
            c.info.eventKind = 5;
            c.info.eventDetail = 1;
            // The record is copied fresh for each row, so one row's change never carries into the
            // next.
            c.message = base->record();
            row.change(c);
            expectRefused(host, both(), 0, [&] {
                return only(host.fireEvent(u"HUB/OnProtocolEvent", c.nullInfo ? 0 : uintptr_t(&c.info),
                                           c.nullMessage ? 0 : intptr_t(&c.message)));
            });
        }
    }
    // The same records unchanged are taken.
    host.clearCalls();
    // Unchanged, the offer is taken with 1 and opens carol's session, which flips her menu to "Nie
    // szyfruj".
    EXPECT_EQ(host.receive(offerFromCarol).results, std::vector<intptr_t>{1});
    EXPECT_EQ(host.openContactMenu(carol).front().itemId, u"chatVault/dontCryptMe");
    // Unchanged, bob's plain message is taken too.
    EXPECT_EQ(host.receive(plainFromBob).results, std::vector<intptr_t>{1});
}

// ---- "Chat/BeforeProcess" -----------------------------------------------------

TEST_F(Refusals, BeforeSend) {
    struct Row {
        const char* what;
        // The bool is set to pass 0 as wParam in place of the record.
        std::function<void(MessageRecord&, bool&)> change;  // bool: wParam null
    };
    // Flags must be exactly 0x6: 0x16, 0x46 and 0x56 add bits, 0x2 and 0x4 each lack one, and 0x5
    // is the incoming value.
    const std::vector<Row> rows = {
        {"wParam null", [](MessageRecord&, bool& null) { null = true; }},
        {"text missing", [](MessageRecord& m, bool&) { m.text = nullptr; }},
        {"flags 0x16", [](MessageRecord& m, bool&) { m.flags = 0x16; }},
        {"flags 0x46", [](MessageRecord& m, bool&) { m.flags = 0x46; }},
        {"flags 0x56", [](MessageRecord& m, bool&) { m.flags = 0x56; }},
        {"flags 0x2 alone", [](MessageRecord& m, bool&) { m.flags = 0x2; }},
        {"flags 0x4 alone", [](MessageRecord& m, bool&) { m.flags = 0x4; }},
        {"flags 0x5 (incoming)", [](MessageRecord& m, bool&) { m.flags = 0x5; }},
        {"netClass missing", [](MessageRecord& m, bool&) { m.contact.netClass = nullptr; }},
        {"contactId missing", [](MessageRecord& m, bool&) { m.contact.contactId = nullptr; }},
        {"text missing and flags 0x16", [](MessageRecord& m, bool&) { m.text = nullptr, m.flags = 0x16; }},
    };
    // The base record goes to bob, who has a session, so unchanged it would be taken.
    const Message toBob = host.makeMessage(bob, "to bob", nullptr, 0x6);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MessageRecord record = toBob.record();
        bool null = false;
        row.change(record, null);
        expectRefused(host, both(), 0, [&] {
            return only(host.fireEvent(u"Chat/BeforeProcess", null ? 0 : uintptr_t(&record), 0));
        });
    }
    // Flags 0x6 without a session is left to the host, with one it is taken.
    expectRefused(host, both(), 0, [&] {
        const Message toCarol = host.makeMessage(carol, "to carol", nullptr, 0x6);
        const MessageRecord record = toCarol.record();
        return only(host.fireEvent(u"Chat/BeforeProcess", uintptr_t(&record), 0));
    });
    host.clearCalls();
    const MessageRecord record = toBob.record();
    // With bob's session the message is taken with 1. Nothing had been sent yet, so the one send
    // is the key offer.
    EXPECT_EQ(only(host.fireEvent(u"Chat/BeforeProcess", uintptr_t(&record), 0)), 1);
    EXPECT_EQ(host.callsTo(sendService(host)).size(), 1u);  // the key offer
}

// ---- "HUB/OnMenuRebuild" -------------------------------------------------------

TEST_F(Refusals, MenuRebuild) {
    // A null wParam is refused with E_INVALIDARG, not 0.
    expectRefused(host, both(), kInvalidArg, [&] { return only(host.fireEvent(u"HUB/OnMenuRebuild", 0, 0)); });
    expectRefused(host, both(), kInvalidArg, [&] {
        const MenuOutcome outcome = host.rebuildMenu(nullptr);
        EXPECT_TRUE(outcome.items.empty());
        return outcome.results.at(0);
    });

    struct Row {
        const char* what;
        intptr_t expected;
        std::function<void(MenuCallInfo&, ContactRecord&)> change;
    };
    // A selector other than 1 gives 0 even with a null contact, so the selector is checked first.
    // With selector 1, a null contact or a missing field gives E_INVALIDARG.
    const std::vector<Row> rows = {
        {"selector 2", 0, [](MenuCallInfo& i, ContactRecord&) { i.selector = 2; }},
        {"selector 0", 0, [](MenuCallInfo& i, ContactRecord&) { i.selector = 0; }},
        {"selector 2, contact null", 0, [](MenuCallInfo& i, ContactRecord&) { i.selector = 2, i.contact = nullptr; }},
        {"contact null", kInvalidArg, [](MenuCallInfo& i, ContactRecord&) { i.contact = nullptr; }},
        {"netClass missing", kInvalidArg, [](MenuCallInfo&, ContactRecord& r) { r.netClass = nullptr; }},
        {"contactId missing", kInvalidArg, [](MenuCallInfo&, ContactRecord& r) { r.contactId = nullptr; }},
    };
    // Every row is run for bob (session) and carol (none). The outcome must not depend on session
    // state.
    for (const Contact& contact : both()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            ContactRecord record = contact.record();
            MenuCallInfo info;
            std::memset(&info, 0, sizeof info);
            info.selector = 1;
            info.contact = &record;
            // info points at record before the change, so a row can null either the pointer or a
            // field inside it.
            row.change(info, record);
            expectRefused(host, both(), row.expected, [&] {
                const MenuOutcome outcome = host.rebuildMenu(&info);
                EXPECT_TRUE(outcome.items.empty());
                return outcome.results.at(0);
            });
        }
    }
}

// ---- Menu click ------------------------------------------------------------------

TEST_F(Refusals, MenuClick) {
    struct Row {
        const char* what;
        intptr_t expected;
        std::function<void(uintptr_t&, intptr_t&, MenuCallInfo&, ContactRecord&)> change;
    };
    // A null wParam, lParam or contact pointer gives E_INVALIDARG even with selector 2, so
    // pointers are checked before the selector. With selector 1, missing contact fields give 0,
    // unlike a menu rebuild.
    const std::vector<Row> rows = {
        {"wParam null", kInvalidArg, [](uintptr_t& w, intptr_t&, MenuCallInfo&, ContactRecord&) { w = 0; }},
        {"lParam null", kInvalidArg, [](uintptr_t&, intptr_t& l, MenuCallInfo&, ContactRecord&) { l = 0; }},
        {"contact pointer null", kInvalidArg,
         [](uintptr_t&, intptr_t&, MenuCallInfo& i, ContactRecord&) { i.contact = nullptr; }},
        {"wParam null, selector 2", kInvalidArg,
         [](uintptr_t& w, intptr_t&, MenuCallInfo& i, ContactRecord&) { w = 0, i.selector = 2; }},
        {"contact pointer null, selector 2", kInvalidArg,
         [](uintptr_t&, intptr_t&, MenuCallInfo& i, ContactRecord&) { i.contact = nullptr, i.selector = 2; }},
        {"selector 2", 0, [](uintptr_t&, intptr_t&, MenuCallInfo& i, ContactRecord&) { i.selector = 2; }},
        {"selector 0", 0, [](uintptr_t&, intptr_t&, MenuCallInfo& i, ContactRecord&) { i.selector = 0; }},
        {"netClass missing", 0, [](uintptr_t&, intptr_t&, MenuCallInfo&, ContactRecord& r) { r.netClass = nullptr; }},
        {"contactId missing", 0,
         [](uintptr_t&, intptr_t&, MenuCallInfo&, ContactRecord& r) { r.contactId = nullptr; }},
    };
    // wParam only has to be non-null; what it points at is never read here.
    int present = 0;  // wParam only has to be present
    // Both item ids with both contacts, since the click does not branch on the item clicked.
    for (const char16_t* item : {u"chatVault/cryptMe", u"chatVault/dontCryptMe"}) {
        for (const Contact& contact : both()) {
            for (const Row& row : rows) {
                SCOPED_TRACE(row.what);
                ContactRecord record = contact.record();
                MenuCallInfo info;
                std::memset(&info, 0, sizeof info);
                info.selector = 1;
                info.contact = &record;
                uintptr_t w = uintptr_t(&present);
                intptr_t l = intptr_t(&info);
                row.change(w, l, info, record);
                expectRefused(host, both(), row.expected, [&] {
                    // The raw click passes w and l as given. 0x7777 takes the place of a missing
                    // answer, so an absent handler fails the test.
                    return host.clickMenuItemRaw(item, w, l).value_or(intptr_t(0x7777));
                });
            }
        }
    }
}

// ---- "Chat/OnCreate" -------------------------------------------------------------

TEST_F(Refusals, ChatCreated) {
    struct Row {
        const char* what;
        intptr_t expected;
        std::function<void(ContactRecord*&, ChatCreatedInfo*&)> change;
    };
    // Null pointers and missing contact fields give E_INVALIDARG. "kind 0, contactId missing"
    // still does, so the contact is checked before the kind. A valid contact with a kind other
    // than 1 gives 0.
    const std::vector<Row> rows = {
        {"lParam null", kInvalidArg, [](ContactRecord*&, ChatCreatedInfo*& i) { i = nullptr; }},
        {"wParam null", kInvalidArg, [](ContactRecord*& r, ChatCreatedInfo*&) { r = nullptr; }},
        {"contactId missing", kInvalidArg, [](ContactRecord*& r, ChatCreatedInfo*&) { r->contactId = nullptr; }},
        {"netClass missing", kInvalidArg, [](ContactRecord*& r, ChatCreatedInfo*&) { r->netClass = nullptr; }},
        {"kind 0, contactId missing", kInvalidArg,
         [](ContactRecord*& r, ChatCreatedInfo*& i) { r->contactId = nullptr, i->kind = 0; }},
        {"kind 0", 0, [](ContactRecord*&, ChatCreatedInfo*& i) { i->kind = 0; }},
        {"kind 2", 0, [](ContactRecord*&, ChatCreatedInfo*& i) { i->kind = 2; }},
    };
    // The int's address serves as the chat window pointer.
    int window = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ContactRecord record = bob.record();
        ChatCreatedInfo info;
        std::memset(&info, 0, sizeof info);
        info.chatWindow = &window;
        info.kind = 1;
        // Kept as pointer variables so a row can null either one or change the record through it.
        ContactRecord* w = &record;
        ChatCreatedInfo* l = &info;
        row.change(w, l);
        // bob has a session, so an accepted record would add a button. A refusal must add none.
        expectRefused(host, both(), row.expected,
                      [&] { return only(host.fireEvent(u"Chat/OnCreate", uintptr_t(w), intptr_t(l))); });
    }
    // Unchanged, the record gives bob's window its button.
    const ContactRecord record = bob.record();
    ChatCreatedInfo info;
    std::memset(&info, 0, sizeof info);
    info.chatWindow = &window;
    info.kind = 1;
    host.clearCalls();
    // The accepted call answers 0, and the added button names the window passed in.
    EXPECT_EQ(only(host.fireEvent(u"Chat/OnCreate", uintptr_t(&record), intptr_t(&info))), 0);
    ASSERT_EQ(host.callsTo(u"CCB/Add").size(), 1u);
    EXPECT_EQ(host.callsTo(u"CCB/Add")[0]->as<ChatButtonRecord>().chatWindow, &window);
}

// ---- Key-offer timer -------------------------------------------------------------

TEST_F(Refusals, KeyOfferTimer) {
    // A held message starts the key offer and creates its timer.
    ASSERT_TRUE(host.userSend(bob, "held").taken);
    const auto created = host.callsTo(u"HUB/Timer/Create");
    ASSERT_EQ(created.size(), 1u);
    // The plug-in's timer callback, taken from the create record, is called directly below with
    // crafted records.
    const HostCallback timerCallback = created[0]->as<TimerRecord>().callback;
    ASSERT_NE(timerCallback, nullptr);
    ASSERT_EQ(host.timers().size(), 1u);

    struct Row {
        const char* what;
        intptr_t expected;
        bool nullInfo;
        uint32_t code;
        const char16_t* id;
    };
    // bob's timer id is "chatVault/" followed by his key, "TestNet/1/bob".
    const std::u16string bobsTimer = u"chatVault/TestNet/1/bob";
    // Any code other than 3 gives 0, even with a null id, so the code is checked first. With code
    // 3, a null or empty id, or one of 10 or 11 characters, gives E_INVALIDARG.
    const std::vector<Row> rows = {
        {"wParam null", 0, true, 3, bobsTimer.c_str()},
        {"code 2", 0, false, 2, bobsTimer.c_str()},
        {"code 0", 0, false, 0, bobsTimer.c_str()},
        {"code 4", 0, false, 4, bobsTimer.c_str()},
        {"code 2, id null", 0, false, 2, nullptr},
        {"id null", kInvalidArg, false, 3, nullptr},
        {"id empty", kInvalidArg, false, 3, u""},
        {"id of 10", kInvalidArg, false, 3, u"chatVault/"},
        {"id of 11", kInvalidArg, false, 3, u"chatVault/T"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TimerEventInfo info;
        std::memset(&info, 0, sizeof info);
        info.timerId = row.id;
        info.eventCode = row.code;
        expectRefused(host, both(), row.expected, [&] {
            // nullInfo passes 0 in place of the record.
            return host.callCallback(timerCallback, row.nullInfo ? 0 : uintptr_t(&info), 0);
        });
    }

    // 12 characters: the last 2 are the key. No session has it; the timer
    // of that id is destroyed and nothing else happens.
    {
        const Observed before = observe(host, both());
        TimerEventInfo info;
        std::memset(&info, 0, sizeof info);
        info.timerId = u"chatVault/ab";
        // "chatVault/ab" has 12 characters: 10 of prefix plus a 2-character key that no session
        // has.
        info.eventCode = 3;
        host.clearCalls();
        EXPECT_EQ(host.callCallback(timerCallback, uintptr_t(&info), 0), 0);
        // The only effect is destroying the timer of the id given.
        ASSERT_EQ(host.calls().size(), 1u);
        EXPECT_EQ(host.calls()[0].name, OptionalText(u"HUB/Timer/Destroy"));
        EXPECT_EQ(host.calls()[0].text("timerId"), OptionalText(u"chatVault/ab"));
        EXPECT_EQ(observe(host, both()), before);
    }
    // The key is whatever follows the first 10 characters: another prefix of
    // 10 reaches bob's session, which falls back to plain text.
    {
        TimerEventInfo info;
        std::memset(&info, 0, sizeof info);
        // "0123456789" is 10 characters, and the rest equals bob's key. The prefix itself is never
        // compared.
        info.timerId = u"0123456789TestNet/1/bob";
        info.eventCode = 3;
        host.clearCalls();
        EXPECT_EQ(host.callCallback(timerCallback, uintptr_t(&info), 0), 0);
        // The held message falls back to plain text, followed by the failure notice.
        EXPECT_EQ(host.transcriptTexts(bob), (std::vector<std::string>{"held", "Negocjacja klucza nieudana"}));
        EXPECT_EQ(host.openContactMenu(bob).front().itemId, u"chatVault/cryptMe");
        // The timer destroyed is the one named in the record, not bob's own id.
        EXPECT_EQ(host.callsTo(u"HUB/Timer/Destroy").at(0)->text("timerId"), OptionalText(u"0123456789TestNet/1/bob"));
    }
}

// ---- Contacts whose key would not fit ---------------------------------------------

// The limits: the contact key, "chatVault/" + key and
// "<netClass>/<netId>/PFMessageSend" must each fit in 511 code units.
TEST(UnfittingContactKey, IsTreatedLikeAMissingField) {
    struct Row {
        const char* what;
        std::u16string netClass;
        std::u16string contactId;
        bool usable;
    };
    // The key is "TestNet/1/" (10 units) plus the contact id: 10+491 is 501, and "chatVault/"
    // makes that 511. The send service is 495 units of netClass plus "/1/PFMessageSend" (16),
    // which is 511. One unit more in each case is 512 and refused.
    const std::vector<Row> rows = {
        {"key of 501, timer id of 511", u"TestNet", std::u16string(491, u'c'), true},
        {"send service of 511", std::u16string(495, u'n'), u"b", true},
        {"key of 502, timer id of 512", u"TestNet", std::u16string(492, u'c'), false},
        {"send service of 512", std::u16string(496, u'n'), u"b", false},
        {"key of 600", u"TestNet", std::u16string(590, u'c'), false},
        {"key of 3000", u"TestNet", std::u16string(2990, u'c'), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh host for each row, on a network with the row's class and id 1.
        Host host{"alice", Network{row.netClass, 1, 0}};
        host.loadPlugin(pluginPath());
        const Contact contact{row.contactId, row.netClass, 1};
        const ContactRecord record = contact.record();
        MenuCallInfo info;
        std::memset(&info, 0, sizeof info);
        info.selector = 1;
        info.contact = &record;
        int present = 0;

        if (!row.usable) {
            // No contacts are given to observe, so only global state is compared and the unusable
            // contact's menu is never opened.
            const std::vector<Contact> none;
            expectRefused(host, none, kInvalidArg, [&] { return host.rebuildMenu(&info).results.at(0); });
            expectRefused(host, none, 0, [&] {
                ProtocolEventInfo event;
                std::memset(&event, 0, sizeof event);
                event.eventKind = 5;
                event.eventDetail = 1;
                const Message message = host.makeMessage(contact, keyOffer(), nullptr, 0x5);
                const MessageRecord offer = message.record();
                return only(host.fireEvent(u"HUB/OnProtocolEvent", uintptr_t(&event), intptr_t(&offer)));
            });
            expectRefused(host, none, 0, [&] {
                const Message message = host.makeMessage(contact, "hello", nullptr, 0x6);
                const MessageRecord record = message.record();
                return only(host.fireEvent(u"Chat/BeforeProcess", uintptr_t(&record), 0));
            });
            expectRefused(host, none, 0, [&] {
                // value() requires the click handler to have answered.
                return host.clickMenuItemRaw(u"chatVault/cryptMe", uintptr_t(&present), intptr_t(&info)).value();
            });
            expectRefused(host, none, kInvalidArg, [&] {
                ChatCreatedInfo created;
                std::memset(&created, 0, sizeof created);
                created.chatWindow = &present;
                created.kind = 1;
                return only(host.fireEvent(u"Chat/OnCreate", uintptr_t(&record), intptr_t(&created)));
            });
            // No refusal writes a log line.
            EXPECT_TRUE(host.log().empty());
            continue;
        }

        // Usable to the last unit: switched on, the first message's offer
        // goes out with a timer whose id names the contact, and when the
        // timer runs out the session is found again and falls back.
        ASSERT_EQ(toggleEncryption(host, contact), u"chatVault/cryptMe");
        // The first message starts the offer and its timer, so the timer id names the longest
        // usable key.
        ASSERT_TRUE(host.userSend(contact, "hello").taken);
        ASSERT_EQ(host.timers().size(), 1u);
        EXPECT_EQ(host.timers()[0].id, u"chatVault/" + contact.key());
        EXPECT_LE(host.timers()[0].id.size(), 511u);
        // By 5000 the offer's timer has fired. The session is found again by its id and falls back
        // to plain text.
        host.advanceBy(5000);
        EXPECT_EQ(host.transcriptTexts(contact), (std::vector<std::string>{"hello", "Negocjacja klucza nieudana"}));
        // The fallback leaves the contact without a session, offered "Szyfruj" again.
        EXPECT_EQ(host.openContactMenu(contact).at(0).itemId, u"chatVault/cryptMe");
        EXPECT_TRUE(host.log().empty());
    }
}

}  // namespace
}  // namespace cvtest
