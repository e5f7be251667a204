// Runs the benchmarks and, given --results=FILE, writes the table of figures
// with their goals and verdicts as Markdown.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks.h"

namespace cvbench {
namespace {

struct Outcome {
    std::map<std::string, double> counters;
    std::string error;
};

// Shows the usual console table and keeps every run's counters by name.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            Outcome& outcome = outcomes[run.run_name.function_name];
            if (run.error_occurred) outcome.error = run.error_message;
            for (const auto& [name, counter] : run.counters) outcome.counters[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Outcome> outcomes;
};

std::optional<double> counter(const std::map<std::string, Outcome>& outcomes, const std::string& bench,
                              const std::string& name) {
    const auto it = outcomes.find(bench);
    if (it == outcomes.end() || !it->second.error.empty()) return std::nullopt;
    const auto c = it->second.counters.find(name);
    if (c == it->second.counters.end()) return std::nullopt;
    return c->second;
}

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Microseconds with about three significant digits.
std::string micros(double us) {
    if (us >= 100) return fixed(us, 0) + " µs";
    if (us >= 10) return fixed(us, 1) + " µs";
    return fixed(us, 2) + " µs";
}

struct Row {
    std::string figure;
    std::string subject;
    std::string baseline;
    std::string baselineWhat;
    std::optional<double> ratio;
    std::optional<double> goal;  // at most; none for a figure shown for information
};

std::string verdict(const Row& row) {
    if (!row.ratio) return "not measured";
    if (!row.goal) return "information";
    return *row.ratio <= *row.goal ? "met" : "**missed**";
}

// A ratio figure: subject and baseline per operation from "<arm>_us" counters.
Row ratioRow(const std::map<std::string, Outcome>& outcomes, const std::string& bench, const std::string& figure,
             const std::string& subjectArm, const std::string& baselineArm, const std::string& ratioName,
             const std::string& baselineWhat, std::optional<double> goal) {
    Row row{figure, "-", "-", baselineWhat, counter(outcomes, bench, ratioName), goal};
    if (const auto s = counter(outcomes, bench, subjectArm + "_us")) row.subject = micros(*s);
    if (const auto b = counter(outcomes, bench, baselineArm + "_us")) row.baseline = micros(*b);
    return row;
}

// Cost against size: per byte of UTF-16 text.
struct SizePoint {
    unsigned chars;
    double messageUs, floorUs, ratio;
};

double perByteNs(double us, unsigned chars) { return us * 1000.0 / (2.0 * chars); }

std::vector<SizePoint> sizePoints(const std::map<std::string, Outcome>& outcomes, const std::string& group) {
    std::vector<SizePoint> sizes;
    for (const unsigned chars : kMessageSizes) {
        const std::string bench = group + "/" + std::to_string(chars);
        const auto m = counter(outcomes, bench, "message_us");
        const auto f = counter(outcomes, bench, "floor_us");
        const auto r = counter(outcomes, bench, "ratio");
        if (m && f && r) sizes.push_back({chars, *m, *f, *r});
    }
    return sizes;
}

// A quadratic step shows as a per-byte cost that grows with the size. The
// fixed cost of a message raises the per-byte cost of the small sizes only,
// so the highest per-byte cost is taken from the sizes where it is amortised.
constexpr unsigned kAmortisedFrom = 8192;

// `floor`: the same measure for the floor's times, which shows how flat the
// machine lets any curve be.
std::optional<Row> linearityRow(const std::vector<SizePoint>& sizes, const std::string& figure,
                                std::optional<double> goal, bool floor = false) {
    if (sizes.empty()) return std::nullopt;
    const auto cost = [floor](const SizePoint& p) { return perByteNs(floor ? p.floorUs : p.messageUs, p.chars); };
    double lowest = cost(sizes.front());
    double highest = 0;
    for (const SizePoint& p : sizes) {
        lowest = std::min(lowest, cost(p));
        if (p.chars >= kAmortisedFrom) highest = std::max(highest, cost(p));
    }
    return Row{figure, fixed(highest, 3) + " ns/B", fixed(lowest, 3) + " ns/B", "the lowest per-byte cost",
               highest / lowest, goal};
}

void writeSizeTable(std::ostream& out, const std::vector<SizePoint>& sizes) {
    out << "| Characters | UTF-16 bytes | Message | ns per byte | Floor | Floor ns per byte | Ratio |\n"
        << "|---|---|---|---|---|---|---|\n";
    for (const SizePoint& p : sizes) {
        out << "| " << p.chars << " | " << 2 * p.chars << " | " << micros(p.messageUs) << " | "
            << fixed(perByteNs(p.messageUs, p.chars), 3) << " | " << micros(p.floorUs) << " | "
            << fixed(perByteNs(p.floorUs, p.chars), 3) << " | " << fixed(p.ratio, 3) << " |\n";
    }
}

// "100,000".
std::string thousands(size_t value) {
    std::string digits = std::to_string(value);
    for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
    return digits;
}

// Messages per second and resident sets of the chat programs, by length.
void writeChatTable(std::ostream& out, const std::map<std::string, Outcome>& outcomes) {
    if (!counter(outcomes, "chat", "plain_1000_us")) return;
    out << "\n## Two chat programs on loopback\n\n"
        << "Lines piped into alice's program until bob's shows the last one (medians over the rounds). Resident "
           "sets are taken right after the last line arrived.\n\n"
        << "| Messages | Plug-in | Messages per second | Per message | Alice's resident set | Bob's resident set |\n"
        << "|---|---|---|---|---|---|\n";
    for (const size_t lines : kChatLengths) {
        for (const bool plugin : {false, true}) {
            const std::string arm = std::string(plugin ? "plugin_" : "plain_") + std::to_string(lines);
            const auto us = counter(outcomes, "chat", arm + "_us");
            const auto alice = counter(outcomes, "chat", arm + "_alice_kib");
            const auto bob = counter(outcomes, "chat", arm + "_bob_kib");
            if (!us || !alice || !bob) continue;
            out << "| " << thousands(lines) << " | " << (plugin ? "yes, encrypted" : "no") << " | "
                << fixed(1e6 / *us, 0) << " | " << micros(*us) << " | " << fixed(*alice / 1024, 1) << " MiB | "
                << fixed(*bob / 1024, 1) << " MiB |\n";
        }
    }
}

std::string firstLine(const char* command) {
    std::string line;
    if (FILE* pipe = popen(command, "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe)) line = buffer;
        pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

void writeResults(const std::string& path, const std::map<std::string, Outcome>& outcomes,
                  const std::string& loadBefore) {
    std::vector<Row> rows;
    const std::string ct = "one `BN_mod_exp`, `BN_FLG_CONSTTIME` on the exponent";
    rows.push_back(ratioRow(outcomes, "keypair", "Key pair (`generateKeyPair`: 128 random bytes, fixed-base power)",
                            "keypair", "modexp_ct", "ratio", ct, 0.35));
    rows.push_back(ratioRow(outcomes, "keypair", "Key pair, against the variable-time call", "keypair", "modexp",
                            "ratio_modexp", "one `BN_mod_exp`, no flags", 0.35));
    rows.push_back(ratioRow(outcomes, "keypair", "Key pair, against the plug-in's own OpenSSL call", "keypair",
                            "modexp_ct_mont", "ratio_modexp_ct_mont",
                            "one `BN_mod_exp_mont_consttime`, cached Montgomery context", 0.35));
    rows.push_back(ratioRow(outcomes, "fixed_base_table",
                            "Building the key pairs' table of powers (once per loaded copy, at its first key pair)",
                            "table", "modexp_ct", "ratio", ct, std::nullopt));
    if (const auto bytes = counter(outcomes, "fixed_base_table", "table_bytes")) {
        rows.push_back(Row{"Memory of that table, per loaded copy", fixed(*bytes, 0) + " B", "1024 B", "1 KiB",
                           *bytes / 1024.0, std::nullopt});
    }
    rows.push_back(ratioRow(outcomes, "session_on",
                            "Switching encryption on: \"Szyfruj\" click through the binary interface", "click_on",
                            "keypair", "ratio", "one key pair (`generateKeyPair`)", 1.1));
    rows.push_back(ratioRow(outcomes, "agreement_testhost",
                            "Key agreement in the test host: click, first message, offer, answer, flush, shown",
                            "agreement", "modexp_ct_x4", "ratio", "4 × `BN_mod_exp`, constant-time", 0.7));
    rows.push_back(ratioRow(outcomes, "agreement_testhost", "Key agreement in the test host, against variable-time",
                            "agreement", "modexp_x4", "ratio_modexp_x4", "4 × `BN_mod_exp`, no flags", std::nullopt));
    rows.push_back(ratioRow(outcomes, "agreement_lean", "Key agreement between two lean hosts (plug-in alone)",
                            "agreement", "modexp_ct_x4", "ratio", "4 × `BN_mod_exp`, constant-time", 0.7));
    rows.push_back(ratioRow(outcomes, "message/100", "One 100-character message, alice to bob, shown decrypted",
                            "message", "floor", "ratio", "the message floor (below)", 1.25));
    rows.push_back(ratioRow(outcomes, "message/32768",
                            "One 64 KB message (32,768 characters), alice to bob, shown decrypted", "message", "floor",
                            "ratio", "the message floor (below)", 1.15));
    rows.push_back(ratioRow(outcomes, "message_testhost/100", "One 100-character message through the test host",
                            "testhost", "floor", "ratio", "the message floor (below)", std::nullopt));
    rows.push_back(ratioRow(outcomes, "message_testhost/100", "Test host's own share: the same message, test host",
                            "testhost", "lean", "ratio_lean", "the same message between lean hosts", std::nullopt));
    rows.push_back(ratioRow(outcomes, "contacts", "100-character message with 100,000 contacts holding sessions",
                            "large", "small", "ratio", "the same with 10 contacts", 2.0));
    {
        Row row{"Memory per idle session, 100,000 sessions (heap, strings and allocator overhead included)",
                "-", "1024 B", "1 KiB", counter(outcomes, "memory", "ratio"), 1.0};
        if (const auto heap = counter(outcomes, "memory", "heap_bytes_per_session")) row.subject = fixed(*heap, 0) + " B";
        rows.push_back(row);
    }

    rows.push_back(ratioRow(outcomes, "chat",
                            "Two chat programs, no plug-in: cost per message in a 100,000-message conversation",
                            "plain_100000", "plain_1000", "growth_plain", "the same in a 1,000-message conversation",
                            1.2));
    rows.push_back(ratioRow(outcomes, "chat",
                            "Two chat programs with the plug-in, encrypted: cost per message in a 100,000-message "
                            "conversation",
                            "plugin_100000", "plugin_1000", "growth_plugin", "the same in a 1,000-message conversation",
                            1.2));
    for (const size_t lines : kChatLengths) {
        const std::string n = std::to_string(lines);
        rows.push_back(ratioRow(outcomes, "chat",
                                "Two chat programs, " + thousands(lines) + " messages: with the plug-in, encrypted",
                                "plugin_" + n, "plain_" + n, "plugin_share_" + n,
                                "the same without the plug-in", 1.5));
    }

    const std::vector<SizePoint> sizes = sizePoints(outcomes, "message");
    if (auto row = linearityRow(sizes, "Cost against size, 16 characters to 1 MB: highest per-byte cost from "
                                       "8,192 characters up over the lowest per-byte cost of any size",
                                1.25)) {
        rows.push_back(*row);
    }
    if (auto row = linearityRow(sizes, "The same measure for the message floor alone", std::nullopt, true)) {
        rows.push_back(*row);
    }

    std::ofstream out(path);
    out << "# chatVault benchmark results\n\n"
        << "Regenerated by `scripts/bench.sh`; do not edit by hand. How each figure is made: `bench/README.md`.\n\n"
        << "- Machine: " << firstLine("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'")
        << ", " << firstLine("nproc") << " cores; " << OpenSSL_version(OPENSSL_VERSION) << "\n"
        << "- Run: " << firstLine("date -u '+%Y-%m-%d %H:%M UTC'") << "; load average before " << loadBefore
        << ", after " << loadAverage() << "\n\n"
        << "Every figure is a ratio against a baseline timed in the same process, in alternating rounds (the arm "
           "that goes first rotates), and is the median over the rounds of the per-round ratio; per-operation "
           "times are medians too. A goal is an upper bound on the ratio.\n\n"
        << "| Figure | Per operation | Baseline per operation | Baseline | Ratio | Goal | Verdict |\n"
        << "|---|---|---|---|---|---|---|\n";
    for (const Row& row : rows) {
        out << "| " << row.figure << " | " << row.subject << " | " << row.baseline << " | " << row.baselineWhat
            << " | " << (row.ratio ? fixed(*row.ratio, 3) : "-") << " | "
            << (row.goal ? "≤ " + fixed(*row.goal, 2) : "-") << " | " << verdict(row) << " |\n";
    }

    out << "\n## Cost against message size\n\n";
    writeSizeTable(out, sizes);
    writeChatTable(out, outcomes);
    if (const auto resident = counter(outcomes, "memory", "resident_bytes_per_session")) {
        out << "\nMemory cross-check: the resident set grew by " << fixed(*resident, 0)
            << " bytes per session while the same sessions were created.\n";
    }

    bool failed = false;
    for (const auto& [name, outcome] : outcomes) {
        if (outcome.error.empty()) continue;
        if (!failed) out << "\n## Benchmarks that failed\n\n";
        failed = true;
        out << "- `" << name << "`: " << outcome.error << "\n";
    }

}

}  // namespace
}  // namespace cvbench

int main(int argc, char** argv) {
    std::string resultsPath;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--results=", 0) == 0) {
            resultsPath = arg.substr(10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    const std::string loadBefore = cvbench::loadAverage();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    cvbench::CollectingReporter reporter;

    // The allocator keeps the C library's default settings, as in a host
    // process: freed memory at the top of the heap goes back to the kernel
    // and large blocks are mapped afresh.
    cvbench::registerKeyBenchmarks();
    cvbench::registerMessageBenchmarks();
    cvbench::registerChatBenchmarks();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    cvbench::releaseMessageWorlds();

    if (!resultsPath.empty()) cvbench::writeResults(resultsPath, reporter.outcomes, loadBefore);
    return 0;
}
