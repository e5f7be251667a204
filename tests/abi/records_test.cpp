// The records the plug-in hands to the host, byte for byte: the PluginInfo it
// returns and the LogRecord of every log line.
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.h"

namespace cvtest {
namespace {

bool zeroBytes(const Bytes& bytes, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        if (bytes.at(i) != 0) return false;
    }
    return true;
}

// ---- PluginInfo --------------------------------------------------------------

// Every byte of the record: numbers and reserved bytes as bytes, texts
// through their pointers.
void expectCompletePluginInfo(const PluginInfo* info) {
    ASSERT_NE(info, nullptr);
    const Bytes bytes = bytesOf(*info);
    ASSERT_EQ(bytes.size(), 128u);
    EXPECT_EQ(u32At(bytes, 0x00), 128u);
    EXPECT_TRUE(zeroBytes(bytes, 0x04, 0x08));
    EXPECT_EQ(copyText(info->name), OptionalText(u"chatVault"));
    EXPECT_EQ(copyText(info->description), OptionalText(u"Szyfrowanie wiadomości (AES, Diffie-Hellman)"));
    // The copyright, author, e-mail and web texts are the implementer's: all
    // present and not empty.
    for (const char16_t* text : {info->copyright, info->authorName, info->authorEmail, info->authorWeb}) {
        ASSERT_NE(text, nullptr);
        EXPECT_FALSE(copyText(text)->empty());
    }
    ASSERT_NE(u64At(bytes, 0x38), 0u) << "offset 0x38 must point at an empty string, not be null";
    EXPECT_EQ(copyText(info->emptyText), OptionalText(u""));
    EXPECT_EQ(u32At(bytes, 0x40), 1200u);
    EXPECT_EQ(u32At(bytes, 0x44), 0x20000u);
    EXPECT_EQ(u32At(bytes, 0x48), 0u);
    EXPECT_EQ(u32At(bytes, 0x4C), 1u);
    EXPECT_EQ(u32At(bytes, 0x50), 4u);
    EXPECT_TRUE(zeroBytes(bytes, 0x54, 0x60));
    EXPECT_EQ(copyText(info->identifier), OptionalText(u"{5a1e0c3d-7b42-4f19-8d6e-2c90b7a4e813}"));
    EXPECT_TRUE(zeroBytes(bytes, 0x68, 0x80));
}

TEST(PluginInfoRecord, CompleteBeforeLoadAndTheSameOnEveryCall) {
    for (const char* file : {pluginPath(), testHooksPath()}) {
        SCOPED_TRACE(file);
        PluginInstance plugin(file);  // loaded into the process, pluginLoad not called
        const PluginInfo* first = plugin.queryPlugInfo();
        expectCompletePluginInfo(first);
        const Bytes before = bytesOf(*first);
        const PluginInfo* second = plugin.queryPlugInfo();
        EXPECT_EQ(second, first);
        EXPECT_EQ(bytesOf(*second), before);
    }
}

TEST(PluginInfoRecord, UnchangedByLoadAndAsksNothingOfTheHost) {
    Host host{"alice"};
    host.loadPlugin(pluginPath());
    const PluginInfo* info = host.plugin()->queryPlugInfo();
    expectCompletePluginInfo(info);
    const Bytes bytes = bytesOf(*info);

    host.clearCalls();
    EXPECT_EQ(host.plugin()->queryPlugInfo(), info);
    EXPECT_TRUE(host.calls().empty());

    host.callPluginUnload();
    EXPECT_EQ(host.plugin()->queryPlugInfo(), info);
    EXPECT_EQ(bytesOf(*info), bytes);
}

// ---- E_INVALIDARG ---------------------------------------------------------------

TEST(InvalidArgResult, IsTheSignExtendedHresult) {
    EXPECT_EQ(CV_E_INVALIDARG, static_cast<intptr_t>(static_cast<int32_t>(0x80070057u)));
    EXPECT_EQ(static_cast<uint64_t>(CV_E_INVALIDARG), 0xFFFFFFFF80070057u);
}

// ---- LogRecord ---------------------------------------------------------------------

// The LogRecord of a "HUB/Log" call: size 40, level -1, source "CRPT", the
// line, and the two last fields 0.
void expectLogRecord(const RecordedCall& call, const std::u16string& line) {
    ASSERT_EQ(call.record.size(), sizeof(LogRecord));
    EXPECT_NE(call.wParam, 0u);
    EXPECT_EQ(call.lParam, 0);
    EXPECT_EQ(u32At(call.record, 0x00), 40u);
    EXPECT_EQ(u32At(call.record, 0x04), 0xFFFFFFFFu);
    EXPECT_EQ(call.as<LogRecord>().level, -1);
    EXPECT_NE(u64At(call.record, 0x08), 0u);
    EXPECT_NE(u64At(call.record, 0x10), 0u);
    EXPECT_TRUE(call.recordZero(0x18, 0x28));
    EXPECT_EQ(call.text("source"), OptionalText(u"CRPT"));
    EXPECT_EQ(call.text("line"), OptionalText(line));
}

class LogRecordTest : public OneUser {};

TEST_F(LogRecordTest, IsByteExact) {
    ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/cryptMe");
    host.setChatButtonDelResult(0);
    host.clearCalls();
    ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/dontCryptMe");

    const auto logs = host.callsTo(u"HUB/Log");
    ASSERT_EQ(logs.size(), 1u);
    expectLogRecord(*logs[0], u"Could not remove button");
    ASSERT_EQ(host.log().size(), 1u);
    EXPECT_EQ(host.log()[0].level, -1);
}

// "%s" carries the UTF-16 text itself: the full name of the protocol's send
// service, here with letters outside Latin-1 and a negative network id, and
// at the longest name a contact's protocol may have (511 code units).
TEST(LogLine, StringArgumentIsTheUtf16TextItself) {
    struct Case {
        std::u16string netClass;
        uint32_t netId;
    };
    const std::u16string longest(511 - std::u16string(u"/-1/PFMessageSend").size(), u'ż');
    for (const Case& c : {Case{u"Sieć łączy ☃ 𝄞", 4294967295u}, Case{longest, 4294967295u}}) {
        Host host{"alice", Network{c.netClass, c.netId, 0}};
        host.loadPlugin(pluginPath());
        const Contact bob = host.contact("b");
        ASSERT_EQ(toggleEncryption(host, bob), u"chatVault/cryptMe");
        host.failNextSends(1, 0xE0F1);
        host.clearCalls();
        host.userSend(bob, "hi");

        const std::u16string service = host.serviceName(u"PFMessageSend");
        ASSERT_EQ(service, c.netClass + u"/-1/PFMessageSend");
        const auto logs = host.callsTo(u"HUB/Log");
        ASSERT_EQ(logs.size(), 1u);
        expectLogRecord(*logs[0], u"Sending public key to " + service + u" failed, err=0xE0F1");
    }
}

// The longest line the interface can provoke is the one above: the only "%s"
// argument is a service name of at most 511 units, so no line reaches the
// 2047-unit cut through the binary interface; the cut itself is covered by
// the formatter's unit test.

}  // namespace
}  // namespace cvtest
