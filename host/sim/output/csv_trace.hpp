// The run's trace as a CSV file.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "trace.hpp"

namespace zelsim {

// The CSV trace: a header line "time,<name>,...", then one line per row with
// every number in its shortest exact form. Rows go to a temporary file beside
// the target, which replaces the target when the run ends, however it ends;
// a run that did not complete ends the file with the line
// "# incomplete: <why>". A target that is a device or a pipe (/dev/null) is
// written in place instead. Memory stays bounded by one buffer.
class CsvTrace : public TraceSink {
public:
    CsvTrace() = default;
    CsvTrace(const CsvTrace&) = delete;
    CsvTrace& operator=(const CsvTrace&) = delete;
    ~CsvTrace() override;  // not finished: the temporary file is removed

    // Creates the temporary file and removes an older target, so no earlier
    // result outlives this run. Returns "" or why it cannot.
    std::string open(const std::string& target);
    void begin(const std::vector<std::string>& names) override;
    void row(double t, std::span<const double> values) override;
    void event(double t) override {
        if (events_.size() < kMaxEvents) events_.push_back(t);
    }
    void jump(double t) override { event(t); }  // marked in the plot alike
    // Moves the file into place; incomplete_reason "" for a completed run.
    // Returns "" or why the trace could not be written.
    std::string finish(const std::string& incomplete_reason);
    void finish_from_signal(const char* incomplete_reason) noexcept override;

    const std::string& target() const { return target_; }
    const std::vector<std::string>& names() const { return names_; }
    const std::vector<double>& event_times() const { return events_; }  // the first kMaxEvents
    std::size_t rows() const { return rows_; }
    double write_seconds() const { return write_seconds_; }

private:
    bool flush() noexcept;
    void reserve(std::size_t bytes);

    static constexpr std::size_t kMaxEvents = 10000;
    std::vector<std::string> names_;
    std::vector<double> events_;
    std::string target_, destination_, temp_;
    int fd_ = -1;
    bool in_place_ = false;
    std::vector<char> buffer_;
    volatile std::size_t committed_ = 0;  // bytes of whole lines in buffer_
    std::size_t row_bytes_ = 0;           // the longest a row can be
    std::size_t rows_ = 0;
    int write_errno_ = 0;
    double write_seconds_ = 0;
};

}  // namespace zelsim
