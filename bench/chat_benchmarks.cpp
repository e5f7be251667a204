// Two chat programs on loopback: lines piped into alice's program until bob's
// shows the last one, at three lengths of conversation, with and without the
// plug-in. A cost per message that grows with the conversation shows as a
// higher cost at 100,000 messages than at 1,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "child_process.h"
#include "rounds.h"

namespace cvbench {
namespace {

using chat::ChildProcess;
using chat::Milliseconds;
using chat::ProcessGroup;

constexpr Milliseconds kSetupTimeout{15000};
constexpr Milliseconds kRunTimeout{300000};

// Resident set of a process in KiB, from /proc (0 when it cannot be read).
double residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

struct ChatRun {
    double seconds = 0;  // first line written to last line shown by bob
    double aliceKiB = 0;  // alice's resident set after the last line
    double bobKiB = 0;
};

// One conversation: `lines` lines piped into alice, who talks to bob.
// Encryption is switched on and a key agreed before the clock starts.
// Returns false with *error set when something did not happen.
bool runChat(size_t lines, bool plugin, ChatRun* out, std::string* error) {
    ProcessGroup group;
    const auto start = [&](const std::string& name, std::vector<std::string> args) -> ChildProcess& {
        std::vector<std::string> argv{kChatFile, "--name", name};
        if (plugin) {
            argv.insert(argv.end(), {"--plugin", kPluginFile});
        } else {
            argv.push_back("--no-plugin");
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return group.start(name, argv);
    };
    const auto wait = [&](ChildProcess& user, const std::string& prefix, Milliseconds timeout) {
        if (group.waitForPrefix(user, prefix, timeout)) return true;
        *error = user.label() + " did not print \"" + prefix + "\"";
        return false;
    };

    ChildProcess& bob = start("bob", {"--listen", "0"});
    const auto listenLine = group.waitForPrefix(bob, "[info] listening on ", kSetupTimeout);
    if (!listenLine) {
        *error = "bob did not listen";
        return false;
    }
    const std::string listening = bob.lines()[*listenLine];
    ChildProcess& alice = start("alice", {"--connect", listening.substr(listening.rfind(':') + 1)});
    if (!wait(alice, "[info] chatting with bob", kSetupTimeout) || !wait(bob, "[info] chatting with alice", kSetupTimeout)) {
        return false;
    }
    if (plugin && (!group.send(alice, "/menu 1") || !wait(alice, "[button bob] shown", kSetupTimeout))) {
        return false;
    }
    if (!group.send(alice, "start") || !wait(bob, "[chat alice] alice: start", kSetupTimeout)) {
        return false;
    }

    std::string input;
    for (size_t i = 1; i <= lines; ++i) {
        input += "message " + std::to_string(i) + (i < lines ? "\n" : "");
    }
    const std::string shown = "[chat alice] alice: message ";
    const std::string last = shown + std::to_string(lines);
    size_t seen = 0;
    size_t readable = 0;  // messages bob's plug-in marked as having crossed readable
    size_t scanned = bob.cursor();
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + kRunTimeout;
    // The whole input in one go; ProcessGroup takes in both outputs while it
    // writes, so neither program stalls on a full pipe.
    if (!group.send(alice, input, kRunTimeout)) {
        *error = "alice did not take her input";
        return false;
    }
    for (;;) {
        for (; scanned < bob.lines().size(); ++scanned) {
            const std::string& line = bob.lines()[scanned];
            if (line.starts_with(shown)) ++seen;
            if (line.find("niezaszyfrowana") != std::string::npos) ++readable;
            if (line == last) break;
        }
        if (scanned < bob.lines().size()) break;
        if (bob.outputClosed() || std::chrono::steady_clock::now() >= deadline) {
            *error = "bob showed " + std::to_string(seen) + " of " + std::to_string(lines) + " messages";
            return false;
        }
        group.pump(Milliseconds(100));
    }
    out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    out->aliceKiB = residentKiB(alice.pid());
    out->bobKiB = residentKiB(bob.pid());
    if (seen != lines) {
        *error = "bob showed " + std::to_string(seen) + " of " + std::to_string(lines) + " messages";
        return false;
    }
    // A run in which the plug-in gave up on encryption measured something else.
    if (readable != 0) {
        *error = std::to_string(readable) + " messages crossed the wire readable";
        return false;
    }
    group.send(alice, "/quit");
    group.send(bob, "/quit");
    group.waitExit(alice, kSetupTimeout);
    group.waitExit(bob, kSetupTimeout);
    return true;
}

// Every round runs each length with and without the plug-in, the order
// rotating; figures are medians over the rounds of per-round ratios.
void chatBenchmark(benchmark::State& state) {
    struct Arm {
        size_t lines;
        bool plugin;
        std::string name;
    };
    std::vector<Arm> arms;
    for (const size_t lines : kChatLengths) {
        for (const bool plugin : {false, true}) {
            arms.push_back({lines, plugin, std::string(plugin ? "plugin_" : "plain_") + std::to_string(lines)});
        }
    }
    std::vector<std::vector<ChatRun>> runs(arms.size());
    size_t round = 0;
    for (auto _ : state) {
        double roundSeconds = 0;
        for (size_t k = 0; k < arms.size(); ++k) {
            const size_t arm = (round + k) % arms.size();
            ChatRun run;
            std::string error;
            if (!runChat(arms[arm].lines, arms[arm].plugin, &run, &error)) {
                state.SkipWithError((arms[arm].name + ": " + error).c_str());
                return;
            }
            runs[arm].push_back(run);
            roundSeconds += run.seconds;
        }
        state.SetIterationTime(roundSeconds);
        ++round;
    }

    const auto perMessageUs = [&](size_t arm, size_t r) { return runs[arm][r].seconds * 1e6 / double(arms[arm].lines); };
    const auto ratio = [&](size_t subject, size_t baseline) {
        std::vector<double> ratios;
        for (size_t r = 0; r < round; ++r) ratios.push_back(perMessageUs(subject, r) / perMessageUs(baseline, r));
        return median(ratios);
    };
    for (size_t arm = 0; arm < arms.size(); ++arm) {
        std::vector<double> us, alice, bob;
        for (size_t r = 0; r < round; ++r) {
            us.push_back(perMessageUs(arm, r));
            alice.push_back(runs[arm][r].aliceKiB);
            bob.push_back(runs[arm][r].bobKiB);
        }
        state.counters[arms[arm].name + "_us"] = median(us);
        state.counters[arms[arm].name + "_alice_kib"] = median(alice);
        state.counters[arms[arm].name + "_bob_kib"] = median(bob);
    }
    // arms: plain and plug-in for each length, shortest first.
    const size_t longest = arms.size() - 2;
    state.counters["growth_plain"] = ratio(longest, 0);
    state.counters["growth_plugin"] = ratio(longest + 1, 1);
    for (size_t arm = 0; arm < arms.size(); arm += 2) {
        state.counters["plugin_share_" + std::to_string(arms[arm].lines)] = ratio(arm + 1, arm);
    }
}

}  // namespace

void registerChatBenchmarks() {
    benchmark::RegisterBenchmark("chat", chatBenchmark)->Iterations(3)->UseManualTime();
}

}  // namespace cvbench
