// The summary table: one CSV row per run, appended as runs finish. Its first
// line names the sweep's fingerprint so that a resume never mixes two sweeps.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sweep.hpp"

namespace zelsweep {

struct Row {
    std::size_t run = 0;
    std::vector<double> values, metrics;  // metrics empty: the run failed
    std::string status;                   // ok, failed, timeout, crashed, error
    double wall_seconds = 0;
    long steps = -1;                      // -1: unknown
    std::string message;
};

// Round-trip text of a double ("nan" for NaN).
std::string exact(double v);

std::vector<std::string> summary_columns(const Sweep& s);
std::string format_row(const Sweep& s, const Row& r);
std::vector<std::string> split_csv(const std::string& line);
// A row whose status is "error" records the sweep's own trouble (a run's
// netlist not written, zelhost not started, a trace not read), not the run's:
// a resume runs it again.
bool rerun_on_resume(const Sweep& s, const std::string& line);

// Rows of an existing summary by run id (raw lines), a later row of a run
// replacing an earlier one; a torn last line is dropped. Throws SweepError(kSweepForeignSummary) when it is another sweep's.
std::map<std::size_t, std::string> read_summary(const Sweep& s, const std::string& path);

// Appends rows, flushed one by one; creates the file with its header.
class SummaryWriter {
public:
    SummaryWriter(const Sweep& s, const std::string& path);  // throws SweepError(kSweepOutputFailed)
    ~SummaryWriter();
    void append(const Row& r);
    void close();  // throws SweepError(kSweepOutputFailed) when the last bytes cannot be written
    const std::string& path() const { return path_; }

private:
    const Sweep& sweep_;
    std::string path_;
    std::FILE* file_ = nullptr;
};

// Writes the rows sorted by run id, replacing path atomically.
void write_summary(const Sweep& s, const std::string& path, const std::map<std::size_t, std::string>& rows);

}  // namespace zelsweep
