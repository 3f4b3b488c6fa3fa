// Where the recorded rows go: the sink interface the run writes to, and the
// in-memory trace (tests, benchmarks). The CSV file is output/csv_trace.hpp.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zelsim {

class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void begin(const std::vector<std::string>& names) = 0;
    virtual void row(double t, std::span<const double> values) = 0;  // in the names' order
    virtual void event(double t) { (void)t; }                         // a located root that changed the modes
    virtual void jump(double t) { (void)t; }                          // a time event where an input jumped
    // For a crash handler: ends what was written, marked incomplete, with
    // only async-signal-safe calls.
    virtual void finish_from_signal(const char* incomplete_reason) noexcept { (void)incomplete_reason; }
};

struct Trace {
    std::vector<std::string> names;  // recorded unknowns
    std::vector<double> time;
    std::vector<std::vector<double>> rows;  // one per output time, two per event (before and after)
    std::vector<double> event_times;
};

class MemoryTrace : public TraceSink {
public:
    explicit MemoryTrace(Trace& t) : t_(t) {}
    void begin(const std::vector<std::string>& names) override { t_.names = names; }
    void row(double t, std::span<const double> values) override {
        t_.time.push_back(t);
        t_.rows.emplace_back(values.begin(), values.end());
    }
    void event(double t) override { t_.event_times.push_back(t); }

private:
    Trace& t_;
};

}  // namespace zelsim
