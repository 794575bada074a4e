#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune::bench {

// Prints the usual table and keeps each benchmark's rate (the median when runs are repeated) for a summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so piped output stays plain text.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            for (const char* counter : {"bytes_per_second", "items_per_second"}) {
                auto found = run.counters.find(counter);
                if (found != run.counters.end())
                    (median ? medians_ : singles_)[run.run_name.str()] = found->second.value;
            }
        }
    }

    // The median rate of a benchmark, or its single run's rate; 0 when it did not run.
    double rate(const std::string& name) const {
        if (auto found = medians_.find(name); found != medians_.end()) return found->second;
        if (auto found = singles_.find(name); found != singles_.end()) return found->second;
        return 0.0;
    }

private:
    std::map<std::string, double> medians_, singles_;
};

// Runs every benchmark with `repetitions` interleaved runs compared by their medians (other work on the machine
// shifts single runs by several percent); flags on the command line come later and win. False on a bad flag.
inline bool runRepeated(int argc, char** argv, int repetitions, RatioReporter& reporter) {
    std::vector<std::string> defaults = {"--benchmark_repetitions=" + std::to_string(repetitions),
                                         "--benchmark_enable_random_interleaving=true",
                                         "--benchmark_report_aggregates_only=true"};
    std::vector<char*> args{argv[0]};
    for (std::string& flag : defaults)
        args.push_back(flag.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

} // namespace kestrune::bench
