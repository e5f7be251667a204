// Load and unload through the exported entry points: what pluginLoad
// registers, in which order pluginUnload takes everything down again, and
// that two loaded copies keep separate state.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace cvtest {
namespace {

const std::vector<std::u16string> kHookEvents = {u"HUB/OnProtocolEvent", u"Chat/BeforeProcess", u"HUB/OnMenuRebuild",
                                                 u"Chat/OnCreate"};

// The record of a "HUB/Menu/Add" call: size 96, item id, menu id, caption,
// click callback at 0x38 and nothing else.
void expectMenuAddRecord(const RecordedCall& call, const std::u16string& itemId, const std::u16string& caption) {
    ASSERT_EQ(call.record.size(), sizeof(MenuItemRecord));
    EXPECT_EQ(call.lParam, 0);
    EXPECT_EQ(u32At(call.record, 0x00), 96u);
    EXPECT_TRUE(call.recordZero(0x04, 0x08));
    EXPECT_NE(u64At(call.record, 0x08), 0u);
    EXPECT_NE(u64At(call.record, 0x10), 0u);
    EXPECT_NE(u64At(call.record, 0x18), 0u);
    EXPECT_TRUE(call.recordZero(0x20, 0x38));
    EXPECT_NE(u64At(call.record, 0x38), 0u);
    EXPECT_TRUE(call.recordZero(0x40, 0x60));
    EXPECT_EQ(call.text("itemId"), OptionalText(itemId));
    EXPECT_EQ(call.text("menuId"), OptionalText(u"HUB/Menu/Contact"));
    EXPECT_EQ(call.text("caption"), OptionalText(caption));
}

// The record of a "HUB/Menu/Remove" call: only size, item id and menu id.
void expectMenuRemoveRecord(const RecordedCall& call, const std::u16string& itemId) {
    ASSERT_EQ(call.record.size(), sizeof(MenuItemRecord));
    EXPECT_EQ(u32At(call.record, 0x00), 96u);
    EXPECT_TRUE(call.recordZero(0x04, 0x08));
    EXPECT_NE(u64At(call.record, 0x08), 0u);
    EXPECT_NE(u64At(call.record, 0x10), 0u);
    EXPECT_TRUE(call.recordZero(0x18, 0x60));
    EXPECT_EQ(call.text("itemId"), OptionalText(itemId));
    EXPECT_EQ(call.text("menuId"), OptionalText(u"HUB/Menu/Contact"));
    EXPECT_EQ(call.text("caption"), std::nullopt);
}

// ---- pluginLoad ------------------------------------------------------------

TEST(PluginLoad, HooksFourEventsThenRegistersTwoMenuItems) {
    Host host{"alice"};
    ASSERT_EQ(host.loadPlugin(pluginPath()), 0);

    const auto& calls = host.calls();
    ASSERT_EQ(calls.size(), 6u);
    std::set<HostCallback> handlers;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].kind, RecordedCall::Kind::hookEvent);
        EXPECT_EQ(calls[i].name, OptionalText(kHookEvents[i]));
        EXPECT_NE(calls[i].callback, nullptr);
        EXPECT_NE(calls[i].userData, nullptr);
        EXPECT_EQ(calls[i].userData, calls[0].userData);
        EXPECT_NE(calls[i].result, 0);
        handlers.insert(calls[i].callback);
    }
    EXPECT_EQ(handlers.size(), 4u);

    for (size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(calls[i].kind, RecordedCall::Kind::service);
        EXPECT_EQ(calls[i].name, OptionalText(u"HUB/Menu/Add"));
    }
    expectMenuAddRecord(calls[4], u"chatVault/cryptMe", u"Szyfruj");
    expectMenuAddRecord(calls[5], u"chatVault/dontCryptMe", u"Nie szyfruj");
    const HostCallback click = calls[4].as<MenuItemRecord>().clickCallback;
    EXPECT_EQ(calls[5].as<MenuItemRecord>().clickCallback, click);
    EXPECT_EQ(handlers.count(click), 0u);
    EXPECT_TRUE(host.log().empty());
}

TEST(PluginLoad, ReturnsZeroWhenEveryRegistrationIsRefused) {
    Host host{"alice"};
    for (const auto& event : kHookEvents) host.refuseHook(event);
    ASSERT_EQ(host.loadPlugin(pluginPath()), 0);
    ASSERT_EQ(host.calls().size(), 6u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(host.calls()[i].result, 0);
    EXPECT_EQ(host.callsTo(u"HUB/Menu/Add").size(), 2u);
    EXPECT_TRUE(host.hooks().empty());

    host.clearCalls();
    EXPECT_EQ(host.callPluginUnload(), 0);
    for (const auto& call : host.calls()) EXPECT_NE(call.kind, RecordedCall::Kind::unhookEvent);
    EXPECT_EQ(host.callsTo(u"HUB/Menu/Remove").size(), 2u);
    EXPECT_EQ(host.callsTo(u"CCB/Clear").size(), 1u);
}

// ---- pluginUnload ------------------------------------------------------------

// Handles from "Crypto/ExpandAESKey", in the order expanded, with their
// direction.
std::vector<std::pair<uintptr_t, uint32_t>> expandedKeys(const Host& host) {
    std::vector<std::pair<uintptr_t, uint32_t>> out;
    for (const RecordedCall* call : host.callsTo(u"Crypto/ExpandAESKey")) {
        if (call->result != 0) out.emplace_back(uintptr_t(call->result), call->as<AesKeyRequest>().direction);
    }
    return out;
}

// Checks what pluginUnload called, in order: every live AES handle freed,
// per session the encryption handle right before the decryption handle
// expanded with it; then the still-running key-offer timers destroyed; then
// the two menu items removed; then the buttons cleared with the module
// handle; then every hook removed. Held messages are neither sent nor shown;
// one log line counts them first.
void expectUnloadOrder(Host& host, const std::set<std::u16string>& runningTimers, size_t held = 0) {
    const auto expanded = expandedKeys(host);
    std::map<uintptr_t, uintptr_t> decryptionOf;  // encryption handle -> its pair
    for (size_t i = 0; i + 1 < expanded.size(); ++i) {
        if (expanded[i].second == CV_AES_ENCRYPT && expanded[i + 1].second == CV_AES_DECRYPT) {
            decryptionOf[expanded[i].first] = expanded[i + 1].first;
        }
    }
    const auto liveBefore = host.liveAesKeys();
    ASSERT_FALSE(liveBefore.empty());
    const std::vector<Hook> hooks = host.hooks();
    ASSERT_EQ(hooks.size(), 4u);
    const auto added = host.callsTo(u"CCB/Add");
    ASSERT_FALSE(added.empty());
    const uintptr_t module = uintptr_t(added.front()->as<ChatButtonRecord>().module);
    ASSERT_NE(module, 0u);
    for (const auto* call : added) EXPECT_EQ(uintptr_t(call->as<ChatButtonRecord>().module), module);
    std::set<std::u16string> timersBefore;
    for (const Timer& timer : host.timers()) timersBefore.insert(timer.id);
    ASSERT_EQ(timersBefore, runningTimers);

    host.clearCalls();
    ASSERT_EQ(host.callPluginUnload(), 0);
    const auto& calls = host.calls();
    // Held messages are reported before they are dropped with their sessions.
    const size_t reports = held > 0 ? 1 : 0;
    if (reports) {
        ASSERT_EQ(calls[0].name, OptionalText(u"HUB/Log"));
        EXPECT_EQ(calls[0].text("line"), OptionalText(u"Held messages discarded unsent: " + toUtf16(std::to_string(held))));
    }
    const size_t frees = reports + liveBefore.size();
    const size_t timers = runningTimers.size();
    ASSERT_EQ(calls.size(), frees + timers + 2 + 1 + 4);

    size_t at = reports;
    std::set<uintptr_t> freed;
    for (; at < frees; at += 2) {
        SCOPED_TRACE(at);
        ASSERT_EQ(calls[at].name, OptionalText(u"Crypto/FreeAESKey"));
        ASSERT_EQ(calls[at + 1].name, OptionalText(u"Crypto/FreeAESKey"));
        ASSERT_EQ(decryptionOf.count(calls[at].wParam), 1u) << "first of a session must be its encryption handle";
        EXPECT_EQ(calls[at + 1].wParam, decryptionOf[calls[at].wParam]);
        EXPECT_EQ(calls[at].result, 0);
        EXPECT_EQ(calls[at + 1].result, 0);
        freed.insert(calls[at].wParam);
        freed.insert(calls[at + 1].wParam);
    }
    EXPECT_EQ(freed, std::set<uintptr_t>(liveBefore.begin(), liveBefore.end()));

    std::set<std::u16string> destroyed;
    for (; at < frees + timers; ++at) {
        ASSERT_EQ(calls[at].name, OptionalText(u"HUB/Timer/Destroy"));
        EXPECT_EQ(calls[at].result, 0);
        destroyed.insert(calls[at].text("timerId").value_or(u""));
    }
    EXPECT_EQ(destroyed, runningTimers);

    ASSERT_EQ(calls[at].name, OptionalText(u"HUB/Menu/Remove"));
    expectMenuRemoveRecord(calls[at++], u"chatVault/cryptMe");
    ASSERT_EQ(calls[at].name, OptionalText(u"HUB/Menu/Remove"));
    expectMenuRemoveRecord(calls[at++], u"chatVault/dontCryptMe");

    ASSERT_EQ(calls[at].name, OptionalText(u"CCB/Clear"));
    EXPECT_EQ(calls[at].wParam, module);
    EXPECT_EQ(calls[at].lParam, 0);
    ++at;

    for (const Hook& hook : hooks) {
        ASSERT_EQ(calls[at].kind, RecordedCall::Kind::unhookEvent);
        EXPECT_EQ(calls[at].wParam, uintptr_t(hook.handle));
        EXPECT_EQ(calls[at].name, OptionalText(hook.name));
        ++at;
    }

    // What is left behind: nothing of the plug-in's.
    EXPECT_TRUE(host.liveAesKeys().empty());
    EXPECT_TRUE(host.timers().empty());
    EXPECT_TRUE(host.menuItems().empty());
    EXPECT_TRUE(host.hooks().empty());
    EXPECT_TRUE(host.chatButtons().empty());
}

class PluginUnload : public OneUser {};

// Two sessions opened by received key offers (each with an encryption and a
// decryption key and a running timer for its answer), and one session whose
// first message is held behind the key offer.
TEST_F(PluginUnload, FreesKeysThenTimersThenMenuThenButtonsThenHooks) {
    const Contact carol = host.contact("carol");
    const Contact dave = host.contact("dave");
    const Contact erin = host.contact("erin");
    ASSERT_TRUE(host.receive(carol, keyOffer(1)).taken);
    ASSERT_TRUE(host.receive(dave, keyOffer(2)).taken);
    ASSERT_EQ(toggleEncryption(host, erin), u"chatVault/cryptMe");
    ASSERT_TRUE(host.userSend(erin, "held until the key is agreed").taken);
    ASSERT_EQ(host.liveAesKeys().size(), 4u);
    const size_t sentBefore = host.sent().size();

    expectUnloadOrder(host, {u"chatVault/TestNet/1/carol", u"chatVault/TestNet/1/dave", u"chatVault/TestNet/1/erin"}, 1);

    EXPECT_EQ(host.sent().size(), sentBefore);
    for (const auto& sent : host.sent()) EXPECT_NE(sent.message.textUtf8(), "held until the key is agreed");
    EXPECT_TRUE(host.transcript(erin).empty());
    // The library is still open; its timers are gone, so nothing fires.
    host.advanceBy(60000);
    EXPECT_TRUE(host.timerFirings().empty());
}

// Keys from real agreements between two plug-ins: alice and bob each hold one
// session; alice also answered a third contact's offer.
class PluginUnloadAfterAgreement : public TwoUsers {};

TEST_F(PluginUnloadAfterAgreement, FreesEveryAgreedKeyFirst) {
    ASSERT_EQ(toggleEncryption(alice, bobAtAlice()), u"chatVault/cryptMe");
    ASSERT_TRUE(alice.userSend(bobAtAlice(), "first").taken);
    link->deliverAll();
    ASSERT_EQ(link->pending(), 0u);
    ASSERT_EQ(chatWithoutCodes(bob, aliceAtBob()), std::vector<std::string>{"first"});
    // Both agreement timers fire and only destroy themselves.
    alice.advanceBy(5000);
    bob.advanceBy(5000);
    ASSERT_TRUE(alice.timers().empty());
    ASSERT_TRUE(bob.timers().empty());
    // Bob's real public value, offered to alice by a third contact: alice
    // answers it and her timer for that answer is still running.
    const std::string bobsOffer = link->history(Direction::bToA).front().textUtf8();
    ASSERT_EQ(bobsOffer.rfind("DH1-", 0), 0u);
    ASSERT_TRUE(alice.receive(alice.contact("carol"), bobsOffer).taken);
    ASSERT_EQ(alice.liveAesKeys().size(), 4u);
    ASSERT_EQ(bob.liveAesKeys().size(), 2u);
    ASSERT_EQ(alice.timers().size(), 1u);

    {
        SCOPED_TRACE("alice");
        expectUnloadOrder(alice, {u"chatVault/TestNet/1/carol"});
    }
    {
        SCOPED_TRACE("bob");
        expectUnloadOrder(bob, {});
    }
}

TEST(PluginUnloadRefusedHook, RemovesOnlyTheHooksThatWereRegistered) {
    Host host{"alice"};
    host.refuseHook(u"Chat/BeforeProcess");
    ASSERT_EQ(host.loadPlugin(pluginPath()), 0);
    const std::vector<Hook> hooks = host.hooks();
    ASSERT_EQ(hooks.size(), 3u);

    host.clearCalls();
    ASSERT_EQ(host.callPluginUnload(), 0);
    std::vector<const RecordedCall*> unhooks;
    for (const auto& call : host.calls()) {
        if (call.kind == RecordedCall::Kind::unhookEvent) unhooks.push_back(&call);
    }
    ASSERT_EQ(unhooks.size(), 3u);
    const std::vector<std::u16string> expected = {u"HUB/OnProtocolEvent", u"HUB/OnMenuRebuild", u"Chat/OnCreate"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(unhooks[i]->wParam, uintptr_t(hooks[i].handle));
        EXPECT_EQ(unhooks[i]->name, OptionalText(expected[i]));
        EXPECT_EQ(unhooks[i]->result, 0);
    }
    // The hooks come last.
    EXPECT_EQ(&host.calls().back(), unhooks.back());
    EXPECT_EQ(host.calls()[host.calls().size() - 4].name, OptionalText(u"CCB/Clear"));
}

// ---- Two copies in one process ----------------------------------------------

TEST(TwoCopies, KeepSeparateSessionsAndHaveDistinctModuleHandles) {
    Host first{"alice"};
    Host second{"alice-too"};
    first.loadPlugin(pluginPath());
    second.loadPlugin(pluginPath());
    const Contact bob = first.contact("bob");
    ASSERT_EQ(second.contact("bob"), bob);
    EXPECT_NE(first.calls().front().userData, second.calls().front().userData);

    ASSERT_EQ(toggleEncryption(first, bob), u"chatVault/cryptMe");
    // The second copy has not seen the first copy's session.
    EXPECT_EQ(second.openContactMenu(bob), (std::vector<ShownMenuItem>{{u"chatVault/cryptMe", u"Szyfruj"}}));
    second.openChatWindow(bob);
    EXPECT_TRUE(second.callsTo(u"CCB/Add").empty());
    ASSERT_EQ(toggleEncryption(second, bob), u"chatVault/cryptMe");
    EXPECT_TRUE(second.callsTo(u"CCB/Del").empty());

    const auto firstAdd = first.callsTo(u"CCB/Add");
    const auto secondAdd = second.callsTo(u"CCB/Add");
    ASSERT_EQ(firstAdd.size(), 1u);
    ASSERT_EQ(secondAdd.size(), 1u);
    void* firstModule = firstAdd[0]->as<ChatButtonRecord>().module;
    void* secondModule = secondAdd[0]->as<ChatButtonRecord>().module;
    EXPECT_NE(firstModule, nullptr);
    EXPECT_NE(secondModule, nullptr);
    EXPECT_NE(firstModule, secondModule);

    // Switching off in one copy, and unloading it, leaves the other's session.
    ASSERT_EQ(toggleEncryption(first, bob), u"chatVault/dontCryptMe");
    EXPECT_EQ(second.openContactMenu(bob), (std::vector<ShownMenuItem>{{u"chatVault/dontCryptMe", u"Nie szyfruj"}}));
    ASSERT_EQ(toggleEncryption(first, bob), u"chatVault/cryptMe");
    first.clearCalls();
    first.unloadPlugin();
    EXPECT_EQ(first.callsTo(u"CCB/Clear").at(0)->wParam, uintptr_t(firstModule));
    EXPECT_EQ(second.openContactMenu(bob), (std::vector<ShownMenuItem>{{u"chatVault/dontCryptMe", u"Nie szyfruj"}}));
    second.clearCalls();
    second.unloadPlugin();
    EXPECT_EQ(second.callsTo(u"CCB/Clear").at(0)->wParam, uintptr_t(secondModule));
}

}  // namespace
}  // namespace cvtest
