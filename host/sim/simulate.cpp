#include "simulate.hpp"

#include <ida/ida.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <set>
#include <sstream>

#include "discrete.hpp"
#include "events.hpp"
#include "solver.hpp"

namespace zelsim {

namespace {

using Clock = std::chrono::steady_clock;

std::string at_time(double t) {
    std::ostringstream s;
    s << std::setprecision(9) << t;
    return s.str();
}

class Progress {
public:
    Progress(bool on, double stop) : on_(on), stop_(stop) {}
    void update(double t) {
        if (!on_) return;
        const auto now = Clock::now();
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
    Clock::time_point last_{};
};

// Output times k * interval, computed from k, and stop_time last.
class OutputGrid {
public:
    explicit OutputGrid(const Netlist& nl)
        : interval_(nl.output_interval > 0 ? nl.output_interval : nl.stop_time / 500.0),
          stop_(nl.stop_time),
          count_(static_cast<int64_t>(std::min(output_intervals(nl), kMaxRowsEver))) {}
    bool pending() const { return k_ <= count_; }
    double time() const { return k_ == count_ ? stop_ : static_cast<double>(k_) * interval_; }
    void advance() { ++k_; }

private:
    double interval_, stop_;
    int64_t count_, k_ = 1;
};

// A run whose steps no longer advance the time: kTinySteps steps in a row
// that each advanced it by less than kTiny of its scale (a step size at the
// resolution of the time, or a chattering event), or kWindow steps that
// together advanced it by less than kSlow of its scale.
class StallWatch {
public:
    explicit StallWatch(double stop) : stop_(stop) {}
    // "" while the run moves; else what stalled.
    std::string after_step(double t) {
        const double scale = std::max(std::fabs(t), stop_);
        tiny_ = t - last_ < kTiny * scale ? tiny_ + 1 : 0;
        last_ = t;
        if (tiny_ >= kTinySteps)
            return std::to_string(kTinySteps) + " steps in a row each advanced the time by less than 1e-14 of its scale";
        if (++in_window_ < kWindow) return {};
        const bool slow = t - window_start_ < kSlow * scale;
        window_start_ = t;
        in_window_ = 0;
        if (!slow) return {};
        return std::to_string(kWindow) + " steps together advanced the time by less than 1e-09 of its scale";
    }

private:
    static constexpr double kTiny = 1e-14, kSlow = 1e-9;
    static constexpr long kTinySteps = 100, kWindow = 1000;
    double stop_, last_ = 0, window_start_ = 0;
    long tiny_ = 0, in_window_ = 0;
};

class Run {
public:
    Run(Network& net, const Netlist& nl, const SimOptions& opt, SimResult& result)
        : net_(net),
          nl_(nl),
          opt_(opt),
          result_(result),
          memory_(result.trace),
          sink_(opt.sink ? *opt.sink : static_cast<TraceSink&>(memory_)),
          solver_(net, nl),
          discrete_(net, nl),
          grid_(nl),
          stall_(nl.stop_time),
          progress_(opt.progress, nl.stop_time),
          max_wall_(opt.max_wall_time > 0 ? opt.max_wall_time : nl.max_wall_time),
          wall0_(Clock::now()) {
        columns_ = recorded_columns(net, nl);
        // The header names what the netlist recorded, as it wrote it.
        std::vector<std::string> names;
        if (nl.record.empty())
            for (int32_t c : columns_) names.push_back(net.unknown_names()[static_cast<std::size_t>(c)]);
        else
            for (const VarRef& r : nl.record) names.push_back(r.text());
        sink_.begin(names);
        row_.resize(columns_.size());
        for (std::size_t i = 0; i < nl.inputs.size(); ++i)
            for (const auto& b : nl.inputs[i].f.breakpoints())
                queue_.add(b.time, b.jump ? TimeEvent::Kind::Jump : TimeEvent::Kind::Corner, static_cast<int32_t>(i));
        for (std::size_t c = 0; c < nl.clocks.size(); ++c)
            queue_.add_clock(nl.clocks[c].offset, nl.clocks[c].period, static_cast<int32_t>(c));
        result.stats.ticks.assign(nl.clocks.size(), 0);
        epoch_ = queue_.start(0.0, nl.stop_time, nl.stop_time);
    }

    void run() {
        g_call_site.timed = true;
        if (start()) integrate();
        g_call_site.timed = false;
        const SolverCounters c = solver_.counters();
        SimStats& s = result_.stats;
        s.steps = c.steps;
        s.residual_evals = c.residual_evals;
        s.jacobian_evals = c.jacobian_evals;
        s.error_test_failures = c.error_test_failures;
        s.convergence_failures = c.convergence_failures;
        s.method_calls = net_.method_calls();
        s.discrete_iterations = discrete_.iterations();
        s.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0_).count();
        result_.ok = result_.ending == Ending::Completed;
    }

private:
    bool stop(Ending how, std::string why) {
        result_.ending = how;
        result_.error = std::move(why);
        if (last_row_ >= 0 && t_ > last_row_) record(t_, solver_.y());
        return false;
    }

    bool start() {
        if (output_intervals(nl_) > kMaxRowsEver)
            return stop(Ending::Failed, "output_interval gives more than " + at_time(kMaxRowsEver) + " rows");
        net_.set_input_epoch(epoch_);
        std::string error;
        net_.update_modes(solver_.y());
        if (!solver_.initialise(0.0, error)) return stop(Ending::Failed, with_fault(error));
        // Modes at the consistent point; re-initialise if they moved.
        if (net_.update_modes(solver_.y()) && !solver_.restart(0.0, error)) return stop(Ending::Failed, error);
        record(0.0, solver_.y());
        if (!assertions_hold(0.0)) return false;
        // Ticks at the start: the row above holds the start values, the one after them the first tick's.
        return queue_.next_time() > queue_.until(0.0) || on_time_events();
    }

    // A solver failure, led by the expression fault behind it if any.
    std::string with_fault(const std::string& error) {
        const std::string fault = net_.take_fault();
        return fault.empty() ? error : fault + " at t = " + at_time(t_) + "\n  " + error;
    }

    void integrate() {
        while (t_ < nl_.stop_time) {
            if (!within_limits()) return;
            const double segment_end = std::min(queue_.next_time(), nl_.stop_time);
            if (segment_end != stop_time_set_) {
                solver_.set_stop_time(segment_end);
                stop_time_set_ = segment_end;
            }
            const int flag = solver_.step(segment_end, t_);
            if (flag < 0) {
                stop(Ending::Failed, with_fault(solver_.failure(flag, t_)));
                return;
            }
            (void)net_.take_fault();  // one the solver recovered from
            result_.end_time = t_;
            if (!record_output_due(t_)) return;
            if (flag == IDA_ROOT_RETURN && !on_root()) return;
            if (flag == IDA_TSTOP_RETURN && t_ == segment_end && t_ < nl_.stop_time) {
                if (!on_time_events()) return;
                if (queue_.until(t_) >= nl_.stop_time) {  // stop_time is not resolved from t: the run ends here
                    end_unresolved();
                    break;
                }
            }
            if (!assertions_hold(t_)) return;
            if (const std::string stall = stall_.after_step(t_); !stall.empty()) {
                stop(Ending::Limited, "the solver stalled at t = " + at_time(t_) +
                                          " with step size h = " + at_time(solver_.last_step_size()) + ": " + stall +
                                          "\n  largest weighted local errors: " + solver_.largest_local_errors(3));
                return;
            }
            progress_.update(t_);
            if (flag == IDA_TSTOP_RETURN && t_ >= nl_.stop_time) break;
        }
        result_.ending = Ending::Completed;
        result_.end_time = t_;
    }

    // The rows left (stop_time's among them) from the state at t_, the same to the time's resolution.
    void end_unresolved() {
        for (; grid_.pending(); grid_.advance()) record(grid_.time(), solver_.y());
        t_ = nl_.stop_time;
    }

    bool interrupted() {
        if (!opt_.stop_signal || *opt_.stop_signal == 0) return false;
        result_.signal = *opt_.stop_signal;
        stop(Ending::Interrupted, std::string("interrupted by ") + (result_.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                      " at t = " + at_time(t_));
        return true;
    }

    bool over_wall_time() {
        if (max_wall_ <= 0 || std::chrono::duration<double>(Clock::now() - wall0_).count() <= max_wall_) return false;
        stop(Ending::Limited, "the wall-time limit of " + at_time(max_wall_) + " s was reached at t = " + at_time(t_));
        return true;
    }

    bool within_limits() {
        if (interrupted() || over_wall_time()) return false;
        if (steps_ >= nl_.max_steps)
            return stop(Ending::Limited, "the step limit of " + std::to_string(nl_.max_steps) +
                                             " steps (simulation.max_steps) was reached at t = " + at_time(t_));
        ++steps_;
        return true;
    }

    // Rows due up to t, from the interpolant over the last step (interpolating counts as writing).
    bool record_output_due(double t) {
        if (!grid_.pending() || grid_.time() > t) return true;
        const auto t0 = Clock::now();
        bool go_on = true;
        for (long n = 0; go_on && grid_.pending() && grid_.time() <= t; ++n) {
            write(grid_.time(), solver_.interpolate(grid_.time()));
            grid_.advance();
            if ((n & 4095) != 4095) continue;
            progress_.update(grid_.time());
            if (interrupted() || over_wall_time()) go_on = false;
        }
        result_.stats.write_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        return go_on;
    }

    // A located root is an event when it changes the modes. The root is
    // bracketed only to within the interpolant's accuracy, so the point
    // returned may still lie on the old side; the modes are taken at the end
    // of the step, which lies past it. A root found again just after the
    // restart then changes nothing and is not an event (so is one of a signal
    // that the restart left at exactly 0.0, a condition inside a branch just
    // made inactive).
    bool on_root() {
        g_call_site.time = t_;
        const double tcur = solver_.current_time();
        const double* probe = tcur > t_ ? solver_.interpolate(tcur) : solver_.y();
        if (!net_.update_modes(probe)) return true;
        ++result_.stats.events;
        sink_.event(t_);
        record(t_, solver_.y());
        std::string error;
        if (!solver_.restart(t_, error)) return stop(Ending::Failed, error);
        return true;
    }

    // The time events at t (simulate.hpp): inputs, ticks, the row before, a restart, modes, the row after.
    bool on_time_events() {
        const double before = epoch_;
        const std::span<const TimeEvent> due = queue_.pop();
        for (const TimeEvent& e : due) epoch_ = std::max(epoch_, e.time);  // events too close to resolve pass together
        // A jump: some input's value changes here (a step, a repeated table
        // time, or breakpoints merged into one).
        bool jump = false, bend = false;
        uint64_t ticking = 0;
        for (const TimeEvent& e : due) {
            if (e.kind == TimeEvent::Kind::Tick) {
                ticking |= uint64_t{1} << e.source;
                ++result_.stats.ticks[static_cast<std::size_t>(e.source)];
                continue;
            }
            bend = true;
            const TimeFunction& f = nl_.inputs[static_cast<std::size_t>(e.source)].f;
            jump = jump || f.at(t_, before) != f.at(t_, epoch_);
        }
        if (bend) ++result_.stats.time_events;
        std::string error;
        bool changed = false, held_input_changed = false;
        if (ticking) {
            if (!discrete_.tick(t_, ticking, solver_.y(), error, result_.warnings)) return stop(Ending::Failed, error);
            changed = discrete_.changed();
            held_input_changed = discrete_.held_input_changed();
        }
        const bool rows = jump || changed;
        if (rows && last_row_ < t_) record(t_, solver_.y(), ticking ? net_.held_values() : nullptr);
        net_.set_input_epoch(epoch_);
        if (bend || held_input_changed) {
            if (!solver_.restart(t_, error)) return stop(Ending::Failed, with_fault(error));
            if (net_.update_modes(solver_.y()) && !solver_.restart(t_, error)) return stop(Ending::Failed, with_fault(error));
        }
        if (rows) record(t_, solver_.y());
        return true;
    }

    bool assertions_hold(double t) {
        g_call_site.time = t;
        for (const auto& f : net_.failed_assertions()) {
            if (f.error) return stop(Ending::Failed, net_.describe(f) + " at t = " + at_time(t));
            if (warned_.insert({f.instance, f.index}).second)
                result_.warnings.push_back(net_.describe(f) + " at t = " + at_time(t));
        }
        return true;
    }

    // A row of the continuous y and the discrete values (null: those held now).
    void write(double t, const double* y, const double* discrete = nullptr) {
        const auto nc = static_cast<int32_t>(net_.size());
        if (!discrete) discrete = net_.values() + nc;
        for (std::size_t i = 0; i < columns_.size(); ++i)
            row_[i] = columns_[i] < nc ? y[columns_[i]] : discrete[columns_[i] - nc];
        sink_.row(t, row_);
        last_row_ = t;
        ++result_.stats.rows;
    }

    void record(double t, const double* y, const double* discrete = nullptr) {
        const auto t0 = Clock::now();
        write(t, y, discrete);
        result_.stats.write_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }

    Network& net_;
    const Netlist& nl_;
    const SimOptions& opt_;
    SimResult& result_;
    MemoryTrace memory_;
    TraceSink& sink_;
    Solver solver_;
    DiscreteSolver discrete_;
    TimeEventQueue queue_;
    OutputGrid grid_;
    StallWatch stall_;
    Progress progress_;
    double max_wall_;
    Clock::time_point wall0_;
    std::vector<int32_t> columns_;
    std::vector<double> row_;
    std::set<std::pair<std::size_t, std::size_t>> warned_;
    double t_ = 0, last_row_ = -1, stop_time_set_ = -1;
    double epoch_ = 0;  // the latest time event passed
    int64_t steps_ = 0;
};

}  // namespace

double output_intervals(const Netlist& nl) {
    const double interval = nl.output_interval > 0 ? nl.output_interval : nl.stop_time / 500.0;
    if (!(interval > 0)) return 1;
    const double ratio = nl.stop_time / interval;
    return std::isfinite(ratio) ? std::max(1.0, std::ceil(ratio - 1e-9 * ratio)) : kMaxRowsEver * 2;
}

double tick_rows(const Netlist& nl) {
    double rows = 0;
    for (const ClockDecl& c : nl.clocks)
        if (c.offset <= nl.stop_time) rows += 2 * (std::floor((nl.stop_time - c.offset) / c.period) + 1);
    return rows;
}

std::vector<int32_t> recorded_columns(const Network& net, const Netlist& nl) {
    std::vector<int32_t> cols;
    if (nl.record.empty())
        for (std::size_t u = 0; u < net.n_unknowns(); ++u) cols.push_back(static_cast<int32_t>(u));
    else
        for (const auto& r : nl.record) cols.push_back(net.unknown_of(r));
    return cols;
}

SimResult simulate(Network& net, const Netlist& nl, const SimOptions& opt) {
    SimResult result;
    Run(net, nl, opt, result).run();
    return result;
}

}  // namespace zelsim
