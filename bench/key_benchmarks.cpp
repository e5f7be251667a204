// Key pairs, sessions and key agreement against raw exponentiations.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchmarks.h"
#include "crypto_floor.h"
#include "keyagree/dh_key_block.h"
#include "lean_host.h"
#include "platform/system.h"
#include "rounds.h"
#include "test_host_pair.h"

namespace cvbench {
namespace {

using Kind = RawModExp::Kind;

// The plug-in's key pair, called directly (its own copy of the code, linked
// into this program), with the system random source.
class KeyPair {
public:
    KeyPair() { cv::wipeKeyBlock(block_); }
    ~KeyPair() { cv::wipeKeyBlock(block_); }
    void run() { cv::generateKeyPair(block_, group_, cv::systemRandom); }
    bool ok() const { return block_.publicValid == 1; }

private:
    cv::DhGroup group_;
    cv::DhKeyBlock block_;
};

void keyPairBenchmark(benchmark::State& state) {
    KeyPair keyPair;
    RawModExp constantTime(Kind::constantTime), plain(Kind::plain), cached(Kind::constantTimeMont);
    Rounds rounds(state, {{"keypair", [&] { keyPair.run(); }, {}},
                          {"modexp_ct", [&] { constantTime.run(); }, {}},
                          {"modexp", [&] { plain.run(); }, {}},
                          {"modexp_ct_mont", [&] { cached.run(); }, {}}});
    for (auto _ : state) rounds.run(1);
    if (!keyPair.ok() || !constantTime.ok() || !plain.ok() || !cached.ok()) {
        state.SkipWithError("an exponentiation failed");
        return;
    }
    rounds.publish();
}

// A click on "Szyfruj" through the binary interface builds the session; a
// click on "Nie szyfruj" (untimed) removes it again.
void sessionBenchmark(benchmark::State& state) {
    LeanHost host;
    host.load(kPluginFile);
    const PeerContact bob(u"bob");
    KeyPair keyPair;

    host.click(bob.record(), kCryptMe);
    const bool takenOver = host.send(outgoingRecord(bob.record(), u"hi")) == 1 && host.sent == 1;
    host.click(bob.record(), kDontCryptMe);
    if (!takenOver) {
        state.SkipWithError("the click did not switch encryption on");
        return;
    }

    Rounds rounds(state, {{"click_on", [&] { host.click(bob.record(), kCryptMe); },
                           [&] { host.click(bob.record(), kDontCryptMe); }},
                          {"keypair", [&] { keyPair.run(); }, {}}});
    for (auto _ : state) rounds.run(1);
    rounds.publish();
}

// Four exponentiations are the floor of a key agreement: a key pair on each
// side and a derivation on each side.
void fourModExps(RawModExp& raw) {
    for (int i = 0; i < 4; ++i) raw.run();
}

// Alice clicks "Szyfruj", types a message; the wire is delivered until quiet:
// her offer, bob's new session and answer, her derivation and the flush of the
// held message, bob showing it. Both switch encryption off again (untimed).
void agreementTestHostBenchmark(benchmark::State& state) {
    TestHostPair users;
    RawModExp constantTime(Kind::constantTime), plain(Kind::plain);
    bool agreed = true;

    auto reset = [&] {
        agreed = agreed && users.bobShows("hello");
        users.alice.clickMenuItem(users.bobAtAlice, kDontCryptMe);
        users.bob.clickMenuItem(users.aliceAtBob, kDontCryptMe);
        // Lets the key-offer timers run out (no session left to act on).
        users.alice.advanceBy(6000);
        users.bob.advanceBy(6000);
        users.alice.clearRecords();
        users.bob.clearRecords();
    };
    Rounds rounds(state, {{"agreement", [&] { users.agree(); }, reset},
                          {"modexp_ct_x4", [&] { fourModExps(constantTime); }, {}},
                          {"modexp_x4", [&] { fourModExps(plain); }, {}}});
    for (auto _ : state) rounds.run(1);
    if (!agreed) {
        state.SkipWithError("a key agreement did not complete");
        return;
    }
    rounds.publish();
}

// The same agreement between two lean hosts: the plug-in's cost alone.
void agreementLeanBenchmark(benchmark::State& state) {
    LeanPair pair(kPluginFile);
    RawModExp constantTime(Kind::constantTime);
    bool agreed = true;
    Rounds rounds(state, {{"agreement", [&] { agreed = pair.agree() && agreed; }, [&] { pair.forget(); }},
                          {"modexp_ct_x4", [&] { fourModExps(constantTime); }, {}}});
    for (auto _ : state) rounds.run(1);
    if (!agreed) {
        state.SkipWithError("a key agreement did not complete");
        return;
    }
    rounds.publish();
}

}  // namespace

void registerKeyBenchmarks() {
    benchmark::RegisterBenchmark("keypair", keyPairBenchmark)->Iterations(400)->UseManualTime();
    benchmark::RegisterBenchmark("session_on", sessionBenchmark)->Iterations(400)->UseManualTime();
    benchmark::RegisterBenchmark("agreement_testhost", agreementTestHostBenchmark)->Iterations(200)->UseManualTime();
    benchmark::RegisterBenchmark("agreement_lean", agreementLeanBenchmark)->Iterations(200)->UseManualTime();
}

}  // namespace cvbench
