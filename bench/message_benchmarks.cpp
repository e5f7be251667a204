// Encrypted messages end to end, against the cryptographic work they need;
// the registry at 10 and at 100,000 contacts; memory per session.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "benchmarks.h"
#include "crypto_floor.h"
#include "cvhost/text.h"
#include "lean_host.h"
#include "rounds.h"
#include "test_host_pair.h"

namespace cvbench {
namespace {

constexpr size_t kSmallRegistry = 10;
constexpr size_t kLargeRegistry = 100000;

// Messages per batch for a size: enough for a batch to take well over the
// clock's resolution, never more than the re-keying threshold allows.
size_t opsFor(size_t chars) { return std::clamp<size_t>(32768 / chars, 1, 50); }

// Alice sends `chars` characters to bob, who shows them decrypted; the floor
// does the same cryptographic work alone.
void messageBenchmark(benchmark::State& state, size_t chars) {
    LeanPair pair(kPluginFile);
    const std::u16string text = sampleText(chars);
    MessageFloor floor(chars);
    if (!pair.agree()) {
        state.SkipWithError("key agreement failed");
        return;
    }
    pair.bob.keepTexts = true;
    pair.sendDirect(text);
    floor.run();
    const bool intact = pair.bob.lastShown == text && floor.roundTrips();
    pair.bob.keepTexts = false;
    if (!intact) {
        state.SkipWithError("the message did not arrive intact");
        return;
    }

    const size_t ops = opsFor(chars);
    Rounds rounds(state, {{"message", [&] { pair.sendDirect(text); }, [&] { pair.keepBelowRekey(ops); }},
                          {"floor", [&] { floor.run(); }, {}}});
    for (auto _ : state) rounds.run(ops);
    if (pair.alice.logged != 0 || pair.bob.logged != 0) {
        state.SkipWithError("the plug-in logged a failure");
        return;
    }
    rounds.publish();
    state.counters["chars"] = double(chars);
}

// The same 100-character message through the test host, which records every
// call and keeps transcripts (both cleared after each batch); the lean host's
// figure for the same message runs alongside.
void messageTestHostBenchmark(benchmark::State& state) {
    constexpr size_t kChars = 100;
    TestHostPair users;
    cvhost::Host& alice = users.alice;
    users.agree();
    const std::string text = cvhost::toUtf8(sampleText(kChars));
    alice.userSend(users.bobAtAlice, text);
    users.link->deliverAll();
    LeanPair lean(kPluginFile);
    if (!users.bobShows(text) || !lean.agree()) {
        state.SkipWithError("the message did not arrive intact");
        return;
    }
    const std::u16string leanText = sampleText(kChars);
    MessageFloor floor(kChars);

    // Bob's first key offer, handed to alice again to reset her re-keying count.
    cvhost::Message bobOffer;
    for (const cvhost::Message& m : users.link->history(cvhost::Direction::bToA)) {
        if (m.textUtf8().starts_with("DH1-")) {
            bobOffer = m;
            break;
        }
    }
    bobOffer.contact = users.bobAtAlice;
    bobOffer.flags = CV_MSG_INCOMING | CV_MSG_CHAT;
    size_t sinceReset = 1;

    const size_t ops = opsFor(kChars);
    auto afterBatch = [&] {
        alice.clearRecords();
        users.bob.clearRecords();
        sinceReset += ops;
        if (sinceReset + ops > 100) {
            alice.receive(bobOffer);
            users.link->dropAll(cvhost::Direction::aToB);
            alice.clearRecords();
            sinceReset = 0;
        }
    };
    Rounds rounds(state, {{"testhost",
                           [&] {
                               alice.userSend(users.bobAtAlice, text);
                               users.link->deliverAll();
                           },
                           afterBatch},
                          {"floor", [&] { floor.run(); }, {}},
                          {"lean", [&] { lean.sendDirect(leanText); }, [&] { lean.keepBelowRekey(ops); }}});
    for (auto _ : state) rounds.run(ops);
    rounds.publish();
}

// Memory in use by the allocator and resident in the process.
struct Usage {
    double heap;
    double resident;
};
Usage usage() {
    const struct mallinfo2 info = mallinfo2();
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return {double(info.uordblks + info.hblkhd), double(resident) * double(sysconf(_SC_PAGESIZE))};
}

// "peer0001234@chat.test": 21 characters, like an account name with a domain.
std::u16string peerId(size_t i) {
    char id[48];
    std::snprintf(id, sizeof id, "peer%07zu@chat.test", i);
    return cvhost::toUtf16(id);
}

// Both users with `contacts` sessions each: contacts - 1 idle ones made by
// clicks, and the agreed session between alice and bob. The test build's
// random source gives one-word private exponents, so a key pair costs a short
// exponentiation and the registry builds in seconds.
struct World {
    explicit World(size_t contacts) : size(contacts) {
        for (LeanHost* host : {&pair.alice, &pair.bob}) {
            auto counter = std::make_shared<uint32_t>(0);
            host->plugin().setRandomSource([counter](uint8_t* buffer, size_t length) {
                std::memset(buffer, 0, length);
                const uint32_t value = 0x01000000u | ++*counter;
                for (size_t i = 0; i < 4 && i < length; ++i) buffer[length - 1 - i] = uint8_t(value >> (8 * i));
                return true;
            });
        }
        const size_t others = contacts - 1;
        const Usage before = usage();
        for (size_t i = 0; i < others; ++i) pair.alice.click(PeerContact(peerId(i)).record(), kCryptMe);
        const Usage after = usage();
        for (size_t i = 0; i < others; ++i) pair.bob.click(PeerContact(peerId(i)).record(), kCryptMe);
        heapPerSession = (after.heap - before.heap) / double(others);
        residentPerSession = (after.resident - before.resident) / double(others);
        agreed = pair.agree();
    }
    LeanPair pair{kTestHooksFile};
    size_t size;
    double heapPerSession = 0;
    double residentPerSession = 0;
    bool agreed = false;
};

std::unique_ptr<World> gSmallWorld;
std::unique_ptr<World> gLargeWorld;

World& world(std::unique_ptr<World>& slot, size_t contacts) {
    if (!slot) slot = std::make_unique<World>(contacts);
    return *slot;
}

// Memory of idle sessions, measured while the large registry was built.
void memoryBenchmark(benchmark::State& state) {
    const World& large = world(gLargeWorld, kLargeRegistry);
    for (auto _ : state) benchmark::DoNotOptimize(large.size);
    state.counters["heap_bytes_per_session"] = large.heapPerSession;
    state.counters["resident_bytes_per_session"] = large.residentPerSession;
    state.counters["ratio"] = large.heapPerSession / 1024.0;
    state.counters["sessions"] = double(large.size - 1);
}

// The 100-character message path with 100,000 contacts holding sessions
// against the same path with 10.
void contactsBenchmark(benchmark::State& state) {
    World& small = world(gSmallWorld, kSmallRegistry);
    World& large = world(gLargeWorld, kLargeRegistry);
    const std::u16string text = sampleText(100);
    for (World* w : {&small, &large}) {
        w->pair.bob.keepTexts = true;
        w->pair.sendDirect(text);
        const bool intact = w->agreed && w->pair.bob.lastShown == text;
        w->pair.bob.keepTexts = false;
        if (!intact) {
            state.SkipWithError("the message did not arrive intact");
            return;
        }
    }
    const size_t ops = opsFor(100);
    Rounds rounds(state, {{"large", [&] { large.pair.sendDirect(text); }, [&] { large.pair.keepBelowRekey(ops); }},
                          {"small", [&] { small.pair.sendDirect(text); }, [&] { small.pair.keepBelowRekey(ops); }}});
    for (auto _ : state) rounds.run(ops);
    rounds.publish();
}

void registerSizes(const std::string& group, int64_t rounds, int64_t largeRounds) {
    for (const unsigned chars : kMessageSizes) {
        const std::string name = group + "/" + std::to_string(chars);
        benchmark::RegisterBenchmark(name.c_str(), messageBenchmark, size_t(chars))
            ->Iterations(chars >= 131072 ? largeRounds : rounds)
            ->UseManualTime();
    }
}

}  // namespace

void registerMessageBenchmarks() {
    registerSizes("message", 300, 50);
    benchmark::RegisterBenchmark("message_testhost/100", messageTestHostBenchmark)->Iterations(200)->UseManualTime();
    benchmark::RegisterBenchmark("memory", memoryBenchmark)->Iterations(1);
    benchmark::RegisterBenchmark("contacts", contactsBenchmark)->Iterations(300)->UseManualTime();
}

void releaseMessageWorlds() {
    gSmallWorld.reset();
    gLargeWorld.reset();
}

}  // namespace cvbench
