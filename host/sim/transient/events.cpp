/*
 * Holds one-off events in a vector read through a cursor, and each clock as a counter of its next
 * tick, so ticks are never queued ahead. Events and clocks are added first, start() sorts and
 * positions them, and pop() then moves cursor and counters forward. What counts as due together is
 * decided by until(), whose scale start() sets.
 */
#include "events.hpp"

#include "netlist.hpp"

#include <algorithm>
#include <cmath>

namespace zelsim {

void TimeEventQueue::add(double time, TimeEvent::Kind kind, int32_t source) {
    once_.push_back({time, kind, source, 0});
}

void TimeEventQueue::add_clock(double offset, double period, int32_t source) {
    clocks_.push_back({offset, period, source, 0});
}

double TimeEventQueue::until(double t) const {
    return t + time_resolution(t, scale_);
}

double TimeEventQueue::start(double t0, double t_end, double scale) {
    scale_ = scale;
    std::stable_sort(once_.begin(), once_.end(), [](const TimeEvent& a, const TimeEvent& b) { return a.time < b.time; });
    double epoch = t0;
    for (const TimeEvent& e : once_)
        if (e.time <= until(t0)) epoch = std::max(epoch, e.time);
    std::erase_if(once_, [&](const TimeEvent& e) { return e.time <= until(t0) || e.time > t_end; });
    next_once_ = 0;
    for (Clock& c : clocks_) {
        // Rounding can put ceil one tick off, so the loops below settle k: offset 0.5, period 1
        // and t0 = 2 give k = 2, the tick at 2.5.
        c.k = c.offset >= t0 ? 0 : static_cast<int64_t>(std::ceil((t0 - c.offset) / c.period));
        while (c.k > 0 && c.offset + static_cast<double>(c.k - 1) * c.period >= t0) --c.k;
        while (c.time() < t0) ++c.k;
    }
    due_.reserve(once_.size() + clocks_.size());
    return epoch;
}

bool TimeEventQueue::clock_due(double t) const {
    return std::any_of(clocks_.begin(), clocks_.end(), [&](const Clock& c) { return c.time() <= until(t); });
}

double TimeEventQueue::next_time() const {
    double t = next_once_ < once_.size() ? once_[next_once_].time : kNone;
    for (const Clock& c : clocks_) t = std::min(t, c.time());
    return t;
}

// The span views due_, so the next call overwrites it.
std::span<const TimeEvent> TimeEventQueue::pop() {
    due_.clear();
    const double t = next_time();
    if (t == kNone) return {};
    const double last = until(t);
    while (next_once_ < once_.size() && once_[next_once_].time <= last) due_.push_back(once_[next_once_++]);
    for (Clock& c : clocks_)
        if (c.time() <= last) due_.push_back({c.time(), TimeEvent::Kind::Tick, c.source, c.k++});
    return due_;
}

}  // namespace zelsim
