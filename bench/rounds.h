// Paired timing: a subject and its baselines run in alternating rounds inside
// one benchmark, so every arm sees the same machine load, and the figures are
// medians over the rounds. A burst of load from another process spoils a few
// rounds, not the ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cvbench {

struct Arm {
    std::string name;
    // One operation; timed in batches.
    std::function<void()> op;
    // Runs untimed after each batch (resetting state the next batch needs).
    std::function<void()> afterBatch;
};

class Rounds {
public:
    // arms[0] is the subject; the others are baselines.
    Rounds(benchmark::State& state, std::vector<Arm> arms);

    // One round: every arm runs `ops` operations; the arm that goes first
    // rotates from round to round. The benchmark's iteration time is set to
    // the subject's batch time.
    void run(size_t ops);

    // Median per-operation time of an arm, in nanoseconds.
    double medianNs(size_t arm) const;
    // Median over the rounds of subject time / baseline time.
    double medianRatio(size_t baseline) const;

    // Counters: "<arm>_us" per operation for every arm, "ratio" against
    // arms[1] and "ratio_<arm>" against each further baseline.
    void publish() const;

private:
    benchmark::State& state_;
    std::vector<Arm> arms_;
    std::vector<std::vector<double>> perOpNs_;  // [arm][round]
    size_t round_ = 0;
};

double median(std::vector<double> values);

}  // namespace cvbench
