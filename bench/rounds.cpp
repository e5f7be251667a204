/*
 * Times several arms of work in interleaved rounds and reports per-arm medians and ratios to a
 * benchmark state. Each run rotates which arm goes first, times every arm's batch by thread
 * processor time and records nanoseconds per operation. Arm 0 is the subject, whose time becomes
 * the iteration time, and publish compares it with each other arm round by round.
 */
#include "rounds.h"

#include <time.h>

#include <algorithm>

namespace cvbench {

// For 3,1,2,4, mid is 2 and nth_element puts 3 there; the largest of the lower half is 2, giving
// 2.5. Empty input gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    if (values.size() % 2 == 1) return values[mid];
    const double upper = values[mid];
    return (*std::max_element(values.begin(), values.begin() + mid) + upper) / 2;
}

Rounds::Rounds(benchmark::State& state, std::vector<Arm> arms)
    : state_(state), arms_(std::move(arms)), perOpNs_(arms_.size()) {}

namespace {

// Processor time of the calling thread, user and system (page faults
// included), in nanoseconds: time other processes take from this one does
// not count, so sizes measured minutes apart on a busy machine compare.
double threadNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

} // namespace

void Rounds::run(size_t ops) {
    double subjectSeconds = 0;
    for (size_t k = 0; k < arms_.size(); ++k) {
        // With three arms, round 1 runs arms 1, 2, 0, so no arm always runs first.
        const size_t arm = (round_ + k) % arms_.size();
        Arm& a = arms_[arm];
        const double start = threadNs();
        for (size_t i = 0; i < ops; ++i) a.op();
        const double ns = threadNs() - start;
        perOpNs_[arm].push_back(ns / double(ops));
        if (arm == 0) subjectSeconds = ns * 1e-9;
        // Runs after the timer stops, so its cost is not counted.
        if (a.afterBatch) a.afterBatch();
    }
    ++round_;
    state_.SetIterationTime(subjectSeconds);
}

double Rounds::medianNs(size_t arm) const { return median(perOpNs_[arm]); }

double Rounds::medianRatio(size_t baseline) const {
    std::vector<double> ratios;
    const auto& subject = perOpNs_[0];
    const auto& base = perOpNs_[baseline];
    // Each ratio pairs the same round of both arms, so slow drift over time cancels; rounds with a
    // zero baseline are skipped.
    for (size_t r = 0; r < subject.size() && r < base.size(); ++r) {
        if (base[r] > 0) ratios.push_back(subject[r] / base[r]);
    }
    return median(std::move(ratios));
}

void Rounds::publish() const {
    for (size_t arm = 0; arm < arms_.size(); ++arm) {
        state_.counters[arms_[arm].name + "_us"] = medianNs(arm) / 1000.0;
    }
    if (arms_.size() > 1) state_.counters["ratio"] = medianRatio(1);
    for (size_t arm = 2; arm < arms_.size(); ++arm) {
        state_.counters["ratio_" + arms_[arm].name] = medianRatio(arm);
    }
}

}  // namespace cvbench
