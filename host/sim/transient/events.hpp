// The run's time events, earliest first, in one queue: breakpoints of the
// inputs and ticks of sampled-data clocks. A clock's tick k is at
// offset + k * period, computed from k (never by summing periods), so ticks do
// not drift. Events at exactly the same time are due together.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zelsim {

struct TimeEvent {
    enum class Kind : uint8_t {
        Corner,  // an input's slope changes: restart with consistent rates
        Jump,    // an input's value changes: restart with consistent values
        Tick,    // a clock ticks
    };
    double time;
    Kind kind;
    int32_t source;  // the input's or the clock's index
    int64_t tick;    // Tick: k
};

class TimeEventQueue {
public:
    // Set-up, before start(): a one-off event, and a clock ticking from tick 0.
    void add(double time, TimeEvent::Kind kind, int32_t source);
    void add_clock(double offset, double period, int32_t source);

    // Orders the events, drops those after t_end, and skips clocks to their
    // first tick at or after t0. Events closer together than the time can
    // resolve (8 ulp of max(|t|, scale)) are due together; one-off events due
    // at the start are dropped, in effect from it. Returns the latest of them
    // (t0 when none): where the inputs' sides stand at the start. Allocates;
    // nothing after it does.
    double start(double t0, double t_end, double scale);

    static constexpr double kNone = std::numeric_limits<double>::infinity();
    double next_time() const;  // kNone when nothing is due
    // The events due at next_time(), one-off events first (in time order,
    // then the order added), then clock ticks, each with its own time; the
    // queue moves past them.
    std::span<const TimeEvent> pop();
    // The latest time still due together with t (t + 8 ulp of max(|t|, scale)).
    double until(double t) const;
    // Whether some clock ticks together with t.
    bool clock_due(double t) const;

private:
    struct Clock {
        double offset, period;
        int32_t source;
        int64_t k;
        double time() const { return offset + static_cast<double>(k) * period; }
    };
    std::vector<TimeEvent> once_;
    std::size_t next_once_ = 0;
    std::vector<Clock> clocks_;
    std::vector<TimeEvent> due_;  // pop()'s result, capacity reserved by start()
    double scale_ = 1;
};

}  // namespace zelsim
