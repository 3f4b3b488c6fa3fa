// The run's output times and its progress bar (simulate.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "output_interval.hpp"

namespace zelsim {

// A bar on stderr, redrawn at most every 200 ms, erased when done.
class Progress {
public:
    Progress(bool on, double stop) : on_(on), stop_(stop) {}
    void update(double t) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const int width = 40;
        const int done = static_cast<int>(std::clamp(t / stop_, 0.0, 1.0) * width);
        std::fprintf(stderr, "\r[%s%s] t = %-12.6g", std::string(static_cast<std::size_t>(done), '#').c_str(),
                     std::string(static_cast<std::size_t>(width - done), ' ').c_str(), t);
        std::fflush(stderr);
        shown_ = true;
    }
    ~Progress() {
        if (shown_) std::fprintf(stderr, "\r%60s\r", "");
    }

private:
    bool on_, shown_ = false;
    double stop_;
    std::chrono::steady_clock::time_point last_{};
};

// Output times k * interval, computed from k, and stop_time last.
class OutputGrid {
public:
    OutputGrid(double interval, double stop)
        : interval_(interval), stop_(stop), count_(static_cast<int64_t>(std::min(output_intervals(interval, stop), kMaxRowsEver))) {}
    bool pending() const { return k_ <= count_; }
    double time() const { return k_ == count_ ? stop_ : static_cast<double>(k_) * interval_; }
    void advance() { ++k_; }
    double intervals() const { return output_intervals(interval_, stop_); }

private:
    double interval_, stop_;
    int64_t count_, k_ = 1;
};

}  // namespace zelsim
