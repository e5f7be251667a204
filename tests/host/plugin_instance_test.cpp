// Loading plug-in files: private copies, entry points, test hooks.
#include <gtest/gtest.h>

#include <filesystem>

#include "cvhost/host.h"

namespace cvhost {
namespace {

// Each Host loads its own copy of the file, so the fake plug-in's event counter and host pointer
// are separate: the hook results are that copy's running count, and each copy logs only into the
// host that loaded it.
TEST(PluginInstance, TwoCopiesOfOneFileKeepSeparateState) {
    Host first("a");
    Host second("b");
    EXPECT_EQ(first.loadPlugin(HOST_FAKE_PLUGIN_PATH), 0);
    EXPECT_EQ(second.loadPlugin(HOST_FAKE_PLUGIN_PATH), 0);
    EXPECT_NE(first.plugin()->privateCopy(), second.plugin()->privateCopy());
    EXPECT_EQ(toUtf8(first.plugin()->queryPlugInfo()->name), "fake");

    // Each copy counts its own events and calls back into its own host.
    EXPECT_EQ(first.fireEvent(u"Test/Event", 0, 0).results, std::vector<intptr_t>{1});
    EXPECT_EQ(first.fireEvent(u"Test/Event", 0, 0).results, std::vector<intptr_t>{2});
    EXPECT_EQ(second.fireEvent(u"Test/Event", 0, 0).results, std::vector<intptr_t>{1});
    EXPECT_EQ(first.log().size(), 2u);
    EXPECT_EQ(second.log().size(), 1u);
}

TEST(PluginInstance, UnloadLeavesStateToInspectThenCloseDeletesTheCopy) {
    Host host;
    host.loadPlugin(HOST_FAKE_PLUGIN_PATH);
    const std::filesystem::path copy = host.plugin()->privateCopy();
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(host.hooks().size(), 1u);
    // callPluginUnload runs the plug-in's pluginUnload, which unhooks its event; the instance
    // stays loaded so its state can still be checked.
    EXPECT_EQ(host.callPluginUnload(), 0);
    EXPECT_TRUE(host.hooks().empty());
    EXPECT_EQ(host.calls().back().kind, RecordedCall::Kind::unhookEvent);
    EXPECT_NE(host.plugin(), nullptr);
    // Counting calls here shows that unloadPlugin, after callPluginUnload, adds no recorded call,
    // then drops the instance and deletes its private copy.
    const size_t calls = host.calls().size();
    EXPECT_EQ(host.unloadPlugin(), 0);  // pluginUnload is not called twice
    EXPECT_EQ(host.calls().size(), calls);
    EXPECT_EQ(host.plugin(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(PluginInstance, TestHooksReachTheCopy) {
    Host host;
    host.loadPlugin(HOST_FAKE_PLUGIN_PATH);
    ASSERT_TRUE(host.plugin()->hasTestHooks());
    host.setMessageTime(1700000000);
    // Reseeding with the same value before each event is expected to give the same four random
    // bytes; the logged clock matches the value passed to setMessageTime.
    host.plugin()->setSeededRandom(42);
    host.fireEvent(u"Test/Event", 0, 0);
    host.plugin()->setSeededRandom(42);
    host.fireEvent(u"Test/Event", 0, 0);
    host.plugin()->setRandomSource([](uint8_t* buffer, size_t length) {
        std::fill(buffer, buffer + length, 0xAB);
        return true;
    });
    host.fireEvent(u"Test/Event", 0, 0);
    const std::vector<std::string> lines = host.logLines();
    // Each line reads "event N random <8 hex digits> clock T", where N is the plug-in's count
    // modulo 10; substr(8) skips "event N ", so the first two lines are compared only on their
    // random and clock parts.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(8), lines[1].substr(8));  // same seed, same bytes
    EXPECT_EQ(lines[2], "event 3 random abababab clock 1700000000");
}

TEST(PluginInstance, LoadFailuresSayWhatIsWrong) {
    struct Case {
        std::filesystem::path file;
        std::string expected;
    };
    // One case each for a missing file, a library without pluginUnload, and a file that is not a
    // loadable library (this test's own source).
    const Case cases[] = {
        {"/nonexistent/libnothing.so", "cannot read plug-in file /nonexistent/libnothing.so"},
        {HOST_FAKE_PLUGIN_INCOMPLETE_PATH, "does not export pluginUnload"},
        {__FILE__, "cannot load plug-in"},
    };
    for (const Case& c : cases) {
        try {
            PluginInstance instance(c.file);
            ADD_FAILURE() << c.file << " loaded";
        } catch (const PluginLoadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    Host host;
    host.loadPlugin(HOST_FAKE_PLUGIN_PATH);
    // While a plug-in is loaded, a second load on the same Host throws logic_error.
    EXPECT_THROW(host.loadPlugin(HOST_FAKE_PLUGIN_PATH), std::logic_error);
}

#ifdef CHATVAULT_PLUGIN_PATH
TEST(PluginInstance, ShippedPluginLoadsTwiceAndNamesItself) {
    if (!std::filesystem::exists(CHATVAULT_PLUGIN_PATH)) {
        GTEST_SKIP() << CHATVAULT_PLUGIN_PATH << " not built";
    }
    PluginInstance first(CHATVAULT_PLUGIN_PATH);
    PluginInstance second(CHATVAULT_PLUGIN_PATH);
    EXPECT_FALSE(first.hasTestHooks());
    // The shipped plug-in has no test hooks, so setSeededRandom throws rather than doing nothing.
    EXPECT_THROW(first.setSeededRandom(1), std::logic_error);
    ASSERT_NE(first.queryPlugInfo(), nullptr);
    EXPECT_EQ(toUtf8(first.queryPlugInfo()->name), "chatVault");
    EXPECT_EQ(toUtf8(second.queryPlugInfo()->name), "chatVault");
    EXPECT_NE(first.queryPlugInfo(), second.queryPlugInfo());  // two copies, two records
}
#endif

}  // namespace
}  // namespace cvhost
