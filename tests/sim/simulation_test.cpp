// Thousands of seeded random schedules of two users and a faulty network
// (see simulation.h for what the oracle checks after every step).
//
// Environment:
//   CHATVAULT_SIM_SEED=<n>       replay one seed, printing every step
//   CHATVAULT_SIM_SCHEDULES=<n>  schedules per shard (default below)
//   CHATVAULT_SIM_FIRST=<n>      first seed (default 1), to explore new seeds
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "simulation.h"

namespace cvsim {
namespace {

constexpr int kShards = 4;
constexpr uint64_t kSchedulesPerShard = 500;

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::string report(uint64_t seed, const SimOutcome& outcome) {
    std::string out = "seed " + std::to_string(seed) + " failed at " + outcome.failure +
                      "\nreplay: CHATVAULT_SIM_SEED=" + std::to_string(seed) +
                      " sim_tests --gtest_filter='Shards/Simulation.*/0'\nlast steps:\n";
    const size_t from = outcome.trace.size() > 40 ? outcome.trace.size() - 40 : 0;
    for (size_t i = from; i < outcome.trace.size(); ++i) out += "  " + outcome.trace[i] + "\n";
    return out;
}

class Simulation : public ::testing::TestWithParam<int> {};

TEST_P(Simulation, RandomSchedulesKeepEveryPromise) {
    if (const char* replay = std::getenv("CHATVAULT_SIM_SEED"); replay && *replay) {
        if (GetParam() != 0) GTEST_SKIP() << "replaying one seed in shard 0";
        const uint64_t seed = std::strtoull(replay, nullptr, 10);
        const SimOutcome outcome = runSchedule(seed, true);
        EXPECT_TRUE(outcome.passed) << report(seed, outcome);
        std::printf("%s\n", outcome.stats.summary().c_str());
        return;
    }
    const uint64_t perShard = envNumber("CHATVAULT_SIM_SCHEDULES", kSchedulesPerShard);
    const uint64_t first = envNumber("CHATVAULT_SIM_FIRST", 1) + uint64_t(GetParam()) * perShard;
    SimStats total;
    int failures = 0;
    for (uint64_t seed = first; seed < first + perShard && failures < 3; ++seed) {
        const SimOutcome outcome = runSchedule(seed);
        total.add(outcome.stats);
        if (!outcome.passed) {
            ++failures;
            ADD_FAILURE() << report(seed, outcome);
        }
    }
    std::printf("seeds %llu..%llu: %s\n", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + perShard - 1), total.summary().c_str());
}

INSTANTIATE_TEST_SUITE_P(Shards, Simulation, ::testing::Range(0, kShards));

} // namespace
} // namespace cvsim
