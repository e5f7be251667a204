// Timers on the host's virtual clock.
#include <gtest/gtest.h>

#include <cstring>

#include "cvhost/host.h"

namespace cvhost {
namespace {

// The timer callbacks are plain C functions, as the plug-in's are; they
// reach the test through these.
Host* currentHost = nullptr;
// Each callback appends the timer's id and the host clock at the moment it ran, so the tests can
// compare the exact firing order and times.
std::vector<std::pair<std::string, uint64_t>> fired;  // id, time
std::vector<std::string> destroyOnFire;               // ids whose callback destroys its own timer
// When set, onTimer tries advanceBy(1) from inside the callback, and advanceResult keeps what that
// call returned.
bool triedToAdvance = false;
bool advanceResult = true;

// The record pointer travels as the service's first integer argument, with 0 as the second, as a
// plug-in would pass it.
intptr_t callService(const char16_t* name, const void* record) {
    return currentHost->functions()->callService(name, reinterpret_cast<uintptr_t>(record), 0);
}

// The host passes a TimerEventInfo through wParam. Destroying by the timer's own id here checks
// that removing a timer while timers are being dispatched stops its later firings.
intptr_t onTimer(uintptr_t wParam, intptr_t, void*) {
    const auto* info = reinterpret_cast<const TimerEventInfo*>(wParam);
    const std::string id = toUtf8(info->timerId);
    EXPECT_EQ(info->eventCode, CV_TIMER_EVENT_EXPIRED);
    fired.emplace_back(id, currentHost->now());
    if (std::find(destroyOnFire.begin(), destroyOnFire.end(), id) != destroyOnFire.end()) {
        callService(u"HUB/Timer/Destroy", info->timerId);
    }
    if (triedToAdvance) {
        advanceResult = currentHost->advanceBy(1);
    }
    return 0;
}

class TimerTest : public ::testing::Test {
protected:
    // The globals outlive each test, so every fixture points them at its own host and clears what
    // the previous test left.
    TimerTest() {
        currentHost = &host;
        fired.clear();
        destroyOnFire.clear();
        triedToAdvance = false;
    }
    ~TimerTest() override { currentHost = nullptr; }

    void create(const std::string& id, uint32_t intervalMs) {
        // The id lives only for the call, as the plug-in's does.
        std::u16string text = toUtf16(id);
        TimerRecord record = {48, 0, text.c_str(), intervalMs, 0, &onTimer, 0, 1, 0};
        ASSERT_EQ(callService(u"HUB/Timer/Create", &record), 0);
        // Overwriting the id after Create returns means the host must have kept its own copy; the
        // later id checks would see '#' otherwise.
        std::fill(text.begin(), text.end(), u'#');
    }

    intptr_t destroy(const char16_t* id) { return callService(u"HUB/Timer/Destroy", id); }

    Host host;
};

using Fired = std::vector<std::pair<std::string, uint64_t>>;

TEST_F(TimerTest, FireInDueOrderThenCreationOrderAndRepeat) {
    create("slow", 300);
    create("fast", 100);
    create("fast-too", 100);
    EXPECT_TRUE(host.advanceBy(99));
    EXPECT_TRUE(fired.empty());
    // From 99 to 300, each 100 ms timer fires at 100, 200 and 300 and "slow" once at 300: 3 + 3 +
    // 1 = 7. At 300 all three are due together, so creation order puts "slow" first.
    EXPECT_TRUE(host.advanceBy(201));
    EXPECT_EQ(fired, (Fired{{"fast", 100}, {"fast-too", 100}, {"fast", 200}, {"fast-too", 200},
                            {"slow", 300}, {"fast", 300}, {"fast-too", 300}}));
    EXPECT_EQ(host.now(), 300u);
    EXPECT_EQ(host.timers().size(), 3u);
    EXPECT_EQ(host.timerFirings().size(), 7u);
    // The clock already reads 300, so a target of 299 is refused.
    EXPECT_FALSE(host.advanceTo(299));  // the clock never goes back
}

TEST_F(TimerTest, DestroyedFromItsOwnCallbackItFiresOnce) {
    destroyOnFire = {"chatVault/TestNet/1/bob"};
    create("chatVault/TestNet/1/bob", 5000);
    host.advanceBy(20000);
    EXPECT_EQ(fired, (Fired{{"chatVault/TestNet/1/bob", 5000}}));
    EXPECT_TRUE(host.timers().empty());
}

TEST_F(TimerTest, DestroyTakesTheTimerOfThatIdDueFirst) {
    create("same", 500);
    host.advanceBy(100);
    // The clock reads 100, so this timer is due at 300 and is the one destroy(u"same") removes,
    // leaving the one due at 500.
    create("same", 200);  // due at 300, before the first one
    create("other", 50);
    EXPECT_EQ(destroy(u"same"), 0);
    ASSERT_EQ(host.timers().size(), 2u);
    EXPECT_EQ(host.timers()[0].id, u"same");
    EXPECT_EQ(host.timers()[0].dueAt, 500u);
    EXPECT_EQ(destroy(u"missing"), host_error::notFound);

    // Of two equal timers firing at once, each callback destroys its own.
    destroyOnFire = {"twin"};
    create("twin", 1000);
    create("twin", 1000);
    // Both twins were created at 100 and are due at 1100. Each callback removes one of them, and
    // both still fire once.
    host.advanceTo(1100);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), std::pair<std::string, uint64_t>{"twin", 1100}), 2);
    EXPECT_TRUE(std::none_of(host.timers().begin(), host.timers().end(), [](const Timer& t) { return t.id == u"twin"; }));
}

TEST_F(TimerTest, InTheStrictModeDestroyTakesEveryTimerOfThatId) {
    host.setTimerDestroyMode(TimerDestroyMode::everyTimerOfId);
    create("same", 500);
    create("same", 200);
    create("other", 50);
    EXPECT_EQ(destroy(u"same"), 0);
    ASSERT_EQ(host.timers().size(), 1u);
    EXPECT_EQ(host.timers()[0].id, u"other");
    EXPECT_EQ(destroy(u"same"), host_error::notFound);

    // A callback that destroys its own timer takes its twin with it.
    destroyOnFire = {"twin"};
    create("twin", 1000);
    create("twin", 1000);
    host.advanceTo(1000);
    // "other" fires at 50, 100, …, 1000, which is 20 times. The first twin's callback destroys
    // both twins, so the second never fires.
    EXPECT_EQ(fired.size(), 1u + 20u);  // "other" every 50 ms, one "twin"
    EXPECT_TRUE(std::none_of(host.timers().begin(), host.timers().end(), [](const Timer& t) { return t.id == u"twin"; }));
}

TEST_F(TimerTest, CallbacksCannotAdvanceTheClock) {
    triedToAdvance = true;
    create("t", 10);
    EXPECT_TRUE(host.advanceBy(10));
    // The nested advance fails, so the clock stays at 10 and only one firing is recorded.
    EXPECT_FALSE(advanceResult);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(host.now(), 10u);
}

TEST_F(TimerTest, MessageTimeFollowsTheClockUnlessFixed) {
    host.advanceBy(2999);
    // At 2999 ms the message time is 2: whole seconds, rounded down.
    EXPECT_EQ(host.messageTime(), 2);
    host.setMessageTime(1700000000);
    EXPECT_EQ(host.makeMessage(host.contact("bob"), "x", nullptr, 0x6).time, 1700000000);
    host.setMessageTime(std::nullopt);
    EXPECT_EQ(host.messageTime(), 2);
}

TEST_F(TimerTest, RecordsWithoutIdOrCallbackAreRefused) {
    TimerRecord noId = {48, 0, nullptr, 10, 0, &onTimer, 0, 1, 0};
    TimerRecord noCallback = {48, 0, u"x", 10, 0, nullptr, 0, 1, 0};
    EXPECT_EQ(callService(u"HUB/Timer/Create", &noId), host_error::badRecord);
    EXPECT_EQ(callService(u"HUB/Timer/Create", &noCallback), host_error::badRecord);
    EXPECT_TRUE(host.timers().empty());
    // Refused records are still logged as calls. Index 1 is the record without a callback, whose
    // id was u"x".
    EXPECT_EQ(host.calls()[1].text("timerId"), u"x");
}

}  // namespace
}  // namespace cvhost
