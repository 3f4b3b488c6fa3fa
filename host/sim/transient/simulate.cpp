#include "simulate.hpp"

#include <ida/ida.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <queue>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "discrete.hpp"
#include "events.hpp"
#include "solver.hpp"
#include "output_grid.hpp"
#include "subsystems.hpp"
#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

using Clock = std::chrono::steady_clock;

// A reduced network's constraints, solved by each step's Newton iteration to a fraction of a
// tolerance unit in the root mean square, hold to within ten units at every accepted step.
constexpr double kConstraintLimit = 10.0;

// A run whose steps do not advance the time: kTinySteps steps in a row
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

// One independent subsystem: its network, its solver and where it stands.
struct Part {
    Part(std::size_t i, Network& network, const Netlist& netlist, bool records_all)
        : index(i),
          net(network),
          nl(netlist),
          solver(network, netlist, records_all),
          stall(netlist.stop_time),
          g_root(network.n_roots()),
          g_probe(network.n_roots()) {}
    std::size_t index;  // in the run's parts
    Network& net;
    const Netlist& nl;
    Solver solver;
    StallWatch stall;
    double t = 0;       // where its solver returned last
    double before = 0;  // the return before: its interpolant covers [before, t]
    double stop_time_set = -1;
    int64_t steps = 0;
    bool root_due = false;  // a located root not handled yet (until no other part lags behind it)
    bool waiting = false;   // at the end of the segment: the next time event or stop_time
    bool bent = false;      // an input of it bends at the time event being handled
    // Paced: it steps in time order with the other paced parts, the part
    // furthest behind first, since rows need its values (those of a located
    // root among them) from its interpolant. Another runs on to the end of
    // the segment on its own.
    bool paced = true;
    std::vector<std::pair<std::size_t, int32_t>> columns;  // (position in a row, its unknown)
    std::vector<double> g_root, g_probe;  // zero-crossing signals at a located root and past it

    const double* at(double tr) { return tr == t ? solver.y() : solver.interpolate(tr); }
    const double* row_at(double tr) { return tr == t ? solver.recorded_y() : solver.interpolate_recorded(tr); }  // columns only
};

// Rows wait here until every part with a recorded column has given its
// values. A row is written once no earlier one can still come: an event or
// an output time lies at or after the time of the part furthest behind.
// Rows of one time keep the order they came in.
class PendingRows {
public:
    struct Row {
        double t;
        std::vector<double> values;
        std::size_t missing;  // parts with recorded columns yet to give theirs
    };
    void set_up(std::size_t width, std::size_t givers) {
        width_ = width;
        givers_ = givers;
    }
    Row& add(double t) {
        const bool in_order = rows_.empty() || rows_.back().t <= t;
        unsorted_ = unsorted_ || (!in_order && deferred_);
        const auto at = in_order || deferred_ ? rows_.end() : std::upper_bound(rows_.begin(), rows_.end(), t, later);
        std::vector<double> v;
        if (spare_.empty()) {
            v.resize(width_);
        } else {
            v = std::move(spare_.back());
            spare_.pop_back();
        }
        last_added_ = std::max(last_added_, t);
        return *rows_.insert(at, Row{t, std::move(v), givers_});
    }
    static void give(Row& r, const Part& p, const double* y, const double* discrete) {
        if (p.columns.empty()) return;
        const auto nc = static_cast<int32_t>(p.net.size());
        if (!discrete) discrete = p.net.values() + nc;
        for (const auto& [k, u] : p.columns) r.values[k] = u < nc ? y[u] : discrete[u - nc];
        --r.missing;
    }
    // While deferred, rows are added in any order, and sorted (stably) when it ends.
    void defer_order(bool on) {
        deferred_ = on;
        if (on || !unsorted_) return;
        std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.t < b.t; });
        unsorted_ = false;
    }
    // The rows with times in (from, to].
    template <class F>
    void each_in(double from, double to, F&& f) {
        auto it = std::upper_bound(rows_.begin(), rows_.end(), from, later);
        for (; it != rows_.end() && it->t <= to; ++it) f(*it);
    }
    // Writes the complete rows up to time `upto`; a row with a value that is
    // not finite is not written, nor any after it (non_finite() says where).
    void flush(double upto, TraceSink& sink, SimStats& stats) {
        while (!rows_.empty() && rows_.front().t <= upto && rows_.front().missing == 0 && non_finite_ < 0) {
            Row& r = rows_.front();
            for (std::size_t k = 0; k < r.values.size() && non_finite_ < 0; ++k)
                if (!std::isfinite(r.values[k])) {
                    non_finite_ = static_cast<int64_t>(k);
                    non_finite_time_ = r.t;
                }
            if (non_finite_ >= 0) return;
            sink.row(r.t, r.values);
            last_written_ = r.t;
            ++stats.rows;
            spare_.push_back(std::move(r.values));
            rows_.pop_front();
        }
    }
    double last_added() const { return last_added_; }
    int64_t non_finite() const { return non_finite_; }  // the column, -1: none
    double non_finite_time() const { return non_finite_time_; }
    double last_written() const { return last_written_; }

private:
    static bool later(double t, const Row& r) { return t < r.t; }
    std::deque<Row> rows_;
    bool deferred_ = false, unsorted_ = false;
    std::vector<std::vector<double>> spare_;
    std::size_t width_ = 0, givers_ = 0;
    double last_added_ = -1, last_written_ = -1;
    int64_t non_finite_ = -1;
    double non_finite_time_ = 0;
};

// The run: one part, or the network's independent parts side by side
// (simulate.hpp). In each segment between time events the parts without
// recorded columns run to its end one after the other; then the others
// advance in time order. All meet at every time event.
class Run {
public:
    Run(Network& net, const Netlist& nl, const SimOptions& opt, SimResult& result)
        : nl_(nl),
          opt_(opt),
          whole_(net),
          result_(result),
          memory_(result.trace),
          sink_(opt.sink ? *opt.sink : static_cast<TraceSink&>(memory_)),
          grid_(output_interval(net, nl).seconds, nl.stop_time),
          progress_(opt.progress, nl.stop_time),
          max_wall_(opt.max_wall_time > 0 ? opt.max_wall_time : nl.max_wall_time),
          max_rows_(opt.max_rows > 0 ? opt.max_rows : nl.max_rows),
          wall0_(Clock::now()),
          limit0_(opt.started == Clock::time_point{} ? wall0_ : opt.started) {
        std::vector<bool> crossings(nl.instances.size());
        for (std::size_t i = 0; i < crossings.size(); ++i) crossings[i] = net.model(i).zc.size > 0;
        set_up_parts(net, opt.decompose ? independent_parts(nl, crossings) : std::vector<NetlistPart>{});
        discrete_ = std::make_unique<DiscreteSolver>(parts_[0]->net, parts_[0]->nl);
        const std::vector<int32_t> columns = recorded_columns(net, nl);
        // The header names what the netlist recorded, as it wrote it.
        std::vector<std::string> names;
        if (nl.record.empty())
            for (int32_t c : columns) names.push_back(net.unknown_names()[static_cast<std::size_t>(c)]);
        else
            for (const VarRef& r : nl.record) names.push_back(r.text());
        sink_.begin(names);
        column_names_ = names;
        assign_columns(net, columns);
        set_up_capture();
        for (std::size_t i = 0; i < nl.inputs.size(); ++i)
            for (const auto& b : nl.inputs[i].f.breakpoints())
                queue_.add(b.time, b.jump ? TimeEvent::Kind::Jump : TimeEvent::Kind::Corner, static_cast<int32_t>(i));
        for (std::size_t c = 0; c < nl.clocks.size(); ++c)
            queue_.add_clock(nl.clocks[c].offset, nl.clocks[c].period, static_cast<int32_t>(c));
        result.stats.ticks.assign(nl.clocks.size(), 0);
        result.stats.subsystems = static_cast<long>(parts_.size());
        epoch_ = queue_.start(0.0, nl.stop_time, nl.stop_time);
    }

    void run() {
        g_call_site.timed = true;
        if (start()) integrate();
        g_call_site.timed = false;
        SimStats& s = result_.stats;
        for (const auto& p : parts_) {
            const SolverCounters c = p->solver.counters();
            s.steps += c.steps;
            s.residual_evals += c.residual_evals;
            s.jacobian_evals += c.jacobian_evals;
            s.error_test_failures += c.error_test_failures;
            s.convergence_failures += c.convergence_failures;
            s.method_calls += p->net.method_calls();
            s.solver_unknowns += p->solver.size();
            s.eliminated += p->net.size() - p->solver.size();
        }
        s.discrete_iterations = discrete_->iterations();
        s.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0_).count();
        result_.ok = result_.ending == Ending::Completed;
    }

private:
    // The parts' networks from the whole one's models; none given: the whole network is the one part.
    void set_up_parts(Network& net, std::vector<NetlistPart> split) {
        split_ = std::move(split);
        input_part_.assign(nl_.inputs.size(), 0);
        if (split_.empty()) {
            parts_.push_back(std::make_unique<Part>(0, net, nl_, nl_.record.empty()));
            return;
        }
        for (std::size_t k = 0; k < split_.size(); ++k) {
            const NetlistPart& s = split_[k];
            std::vector<Model> models;
            for (std::size_t i : s.instances) models.push_back(net.model(i));
            networks_.push_back(std::make_unique<Network>(s.netlist, std::move(models), s.instances));
            networks_.back()->duplicate_calls = net.duplicate_calls;
            parts_.push_back(std::make_unique<Part>(k, *networks_.back(), s.netlist, nl_.record.empty()));
            for (std::size_t i : s.inputs) input_part_[i] = k;
        }
    }

    // Which part gives each recorded column, and as which of its unknowns.
    void assign_columns(const Network& net, const std::vector<int32_t>& columns) {
        if (split_.empty()) {
            for (std::size_t k = 0; k < columns.size(); ++k) parts_[0]->columns.push_back({k, columns[k]});
        } else if (!nl_.record.empty()) {
            for (std::size_t p = 0; p < split_.size(); ++p)
                for (std::size_t j = 0; j < split_[p].records.size(); ++j)
                    parts_[p]->columns.push_back({split_[p].records[j], parts_[p]->net.unknown_of(split_[p].netlist.record[j])});
        } else {  // every unknown, by the name the parts give it too
            std::unordered_map<std::string, std::pair<std::size_t, int32_t>> owner;
            for (std::size_t p = 0; p < parts_.size(); ++p)
                for (std::size_t u = 0; u < parts_[p]->net.n_unknowns(); ++u)
                    owner.emplace(parts_[p]->net.unknown_names()[u], std::make_pair(p, static_cast<int32_t>(u)));
            for (std::size_t k = 0; k < columns.size(); ++k) {
                const auto it = owner.find(net.unknown_names()[static_cast<std::size_t>(columns[k])]);
                if (it == owner.end()) throw std::logic_error("an unknown of no independent part");
                parts_[it->second.first]->columns.push_back({k, it->second.second});
            }
        }
        for (const auto& p : parts_) {
            if (p->columns.empty()) continue;
            givers_.push_back(p.get());
            std::vector<int32_t> unknowns;
            for (const auto& column : p->columns) unknowns.push_back(column.second);
            p->solver.record(unknowns);
        }
        rows_.set_up(columns.size(), givers_.size());
        for (const auto& p : parts_) p->paced = givers_.empty() || !p->columns.empty();
    }

    using Entry = std::tuple<double, bool, std::size_t>;  // a part's time, whether it waits, its index
    // Part i to step again: paced, in time order; else it goes on (if it waits, the next one).
    void push(std::size_t i) {
        const Part& p = *parts_[i];
        if (p.paced) behind_.emplace(p.t, p.waiting, i);
    }
    // Every part from the start of a segment at t: the ones on their own first.
    void begin_segment(double t) {
        t_ = t;
        behind_ = {};
        ahead_.clear();
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            parts_[i]->waiting = false;
            if (parts_[i]->paced)
                push(i);
            else
                ahead_.push_back(i);
        }
        rows_.defer_order(!ahead_.empty());
    }

    bool stop(Ending how, std::string why) {
        result_.ending = how;
        result_.error = std::move(why);
        // The rows every part has reached, and one where the part furthest behind stands.
        t_ = HUGE_VAL;
        for (const auto& p : parts_)
            if (p->paced) t_ = std::min(t_, p->t);
        rows_.defer_order(false);
        rows_.flush(t_, sink_, result_.stats);
        if (rows_.last_written() >= 0 && t_ > rows_.last_written()) record(t_);
        return false;
    }

    bool start() {
        if (grid_.intervals() > kMaxRowsEver)
            return stop(Ending::Failed, "output_interval gives more than " + general_text(kMaxRowsEver, 9) + " rows");
        std::string error;
        for (auto& p : parts_) {
            p->net.set_input_epoch(epoch_);
            p->net.update_modes(p->solver.y());
            if (!p->solver.initialise(0.0, error)) return stop(Ending::Failed, with_fault(*p, error));
            if (const std::string c = p->net.contradicted_initials(p->solver.y()); !c.empty()) {
                result_.bad_input = true;
                return stop(Ending::Failed, c);
            }
            // Modes at the consistent point; re-initialise if they moved.
            if (p->net.update_modes(p->solver.y()) && !p->solver.restart(0.0, error)) return stop(Ending::Failed, error);
        }
        record(0.0);
        if (rows_.non_finite() >= 0) {
            stop_non_finite();
            return false;
        }
        for (auto& p : parts_)
            if (!assertions_hold(*p, 0.0)) return false;
        if (capture_due(0.0, false)) {
            for (auto& p : parts_) give_capture(*p, p->solver.y());
            return false;
        }
        begin_segment(0.0);
        // Ticks at the start: the row above holds the start values, the one after them the first tick's.
        return queue_.next_time() > queue_.until(0.0) || on_time_events();
    }

    // A solver failure, led by the expression fault behind it if any.
    std::string with_fault(Part& p, const std::string& error) {
        const std::string fault = p.net.take_fault();
        return fault.empty() ? error : fault + " at t = " + general_text(p.t, 9) + "\n  " + error;
    }

    void integrate() {
        for (;;) {
            if (rows_.non_finite() >= 0 || interrupted() || over_wall_time()) {
                if (rows_.non_finite() >= 0) stop_non_finite();
                return;
            }
            if (!ahead_.empty() && parts_[ahead_.back()]->waiting) {
                ahead_.pop_back();
                if (ahead_.empty()) rows_.defer_order(false);
                continue;
            }
            std::size_t i = 0;
            if (!ahead_.empty()) {
                i = ahead_.back();
            } else {
                i = std::get<2>(behind_.top());
                behind_.pop();
            }
            Part& p = *parts_[i];
            const Next next = p.root_due ? resume_at_root(p) : step(p);
            if (next == Next::Stopped) return;
            if (next == Next::Ended) break;
        }
        if (rows_.non_finite() >= 0) {
            stop_non_finite();
            return;
        }
        result_.ending = Ending::Completed;
        result_.end_time = t_;
    }

    // A recorded value that is not finite, with or without alias elimination.
    void stop_non_finite() {
        const auto k = static_cast<std::size_t>(rows_.non_finite());
        const double t = rows_.non_finite_time();
        stop(Ending::Failed, column_names_[k] + " is not finite at t = " + general_text(t, 9) +
                                 " (an overflow or a division by zero in the network)");
        result_.end_time = t;
    }

    enum class Next { Go, Stopped, Ended };

    // A root located before the part furthest behind had reached it, handled now that none lags behind it.
    Next resume_at_root(Part& p) {
        p.root_due = false;
        if (!on_root(p) || !assertions_hold(p, p.t)) return Next::Stopped;
        push(p.index);
        return Next::Go;
    }

    // One step of a part; the root it locates, and the time events once every part has reached them.
    Next step(Part& p) {
        const std::size_t i = p.index;
        if (p.steps >= nl_.max_steps) {
            stop(Ending::Limited, "the step limit of " + std::to_string(nl_.max_steps) +
                                      " steps (simulation.max_steps) was reached at t = " + general_text(p.t, 9) +
                                      " of stop_time = " + general_text(nl_.stop_time, 9) +
                                      ": raise simulation.max_steps (the steps of each independent subsystem) to go further");
            return Next::Stopped;
        }
        ++p.steps;
        const double segment_end = std::min(queue_.next_time(), nl_.stop_time);
        if (segment_end != p.stop_time_set) {
            p.solver.set_stop_time(segment_end);
            p.stop_time_set = segment_end;
        }
        p.before = p.t;
        const int flag = p.solver.step(segment_end, p.t);
        if (flag < 0) {
            stop(Ending::Failed, with_fault(p, p.solver.failure(flag, p.t)));
            return Next::Stopped;
        }
        (void)p.net.take_fault();  // one the solver recovered from
        if (!constraints_hold(p)) return Next::Stopped;
        if (capture_passed(p) && give_capture(p, p.at(capture_->time))) return Next::Stopped;
        p.waiting = flag == IDA_TSTOP_RETURN && p.t == segment_end;
        p.root_due = flag == IDA_ROOT_RETURN;
        push(i);
        if (p.paced) t_ = std::get<0>(behind_.top());
        result_.end_time = t_;
        if (!record_output_due(p)) return Next::Stopped;
        if (p.root_due && (!p.paced || std::get<2>(behind_.top()) == i)) {
            p.root_due = false;
            if (!on_root(p)) return Next::Stopped;
        }
        bool everyone = false;  // the time events were handled: every part's assertions
        if (p.waiting && ++waiting_ == parts_.size()) {
            const Next next = at_segment_end(segment_end);
            if (next != Next::Go) return next;
            everyone = true;
        }
        if (!everyone && !assertions_hold(p, p.t)) return Next::Stopped;
        for (std::size_t k = 0; everyone && k < parts_.size(); ++k)
            if (!assertions_hold(*parts_[k], parts_[k]->t)) return Next::Stopped;
        if (const std::string stall = p.stall.after_step(p.t); !stall.empty()) {
            stop(Ending::Limited, "the solver stalled at t = " + general_text(p.t, 9) + " with step size h = " +
                                      general_text(p.solver.last_step_size(), 9) + ": " + stall +
                                      "\n  largest weighted local errors: " + p.solver.largest_local_errors(3) +
                                      p.solver.rounding_hints() +
                                      (p.solver.non_finite().empty() ? "" : "\n  " + p.solver.non_finite()));
            return Next::Stopped;
        }
        progress_.update(t_);
        return done_ ? Next::Ended : Next::Go;
    }

    // Every part stands at the end of the segment: the events before stop_time, and the ticks at it.
    Next at_segment_end(double t) {
        waiting_ = 0;
        begin_segment(t);
        if (t < nl_.stop_time || queue_.clock_due(t)) {
            if (!on_time_events()) return Next::Stopped;
            if (queue_.until(t) >= nl_.stop_time) {  // stop_time is not resolved from t: the run ends here
                end_unresolved();
                return Next::Ended;
            }
        }
        done_ = t >= nl_.stop_time;
        return Next::Go;
    }

    // The rows left (stop_time's among them) from the state at t_, the same to the time's resolution.
    void end_unresolved() {
        for (; grid_.pending(); grid_.advance()) record(grid_.time(), nullptr, true);
        t_ = nl_.stop_time;
    }

    bool interrupted() {
        if (!opt_.stop_signal || opt_.stop_signal->load() == 0) return false;
        result_.signal = opt_.stop_signal->load();
        stop(Ending::Interrupted, std::string("interrupted by ") + (result_.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                      " at t = " + general_text(t_, 9));
        return true;
    }

    bool over_wall_time() {
        if (max_wall_ <= 0 || std::chrono::duration<double>(Clock::now() - limit0_).count() <= max_wall_) return false;
        stop(Ending::Limited, "the wall-time limit of " + general_text(max_wall_, 9) + " s was reached at t = " + general_text(t_, 9));
        return true;
    }

    // After a step of p: its values for the rows over the step, and the output rows due up to
    // where it stands (from the interpolants; interpolating counts as writing).
    bool record_output_due(Part& p) {
        const auto t0 = Clock::now();
        if (!p.columns.empty())
            rows_.each_in(p.before, p.t, [&](PendingRows::Row& r) { rows_.give(r, p, p.solver.interpolate_recorded(r.t), nullptr); });
        bool go_on = true;
        for (long n = 0; go_on && grid_.pending() && grid_.time() <= p.t; ++n) {
            const double tr = grid_.time();
            PendingRows::Row& r = rows_.add(tr);
            for (Part* q : givers_)
                if (q->t >= tr) rows_.give(r, *q, q->solver.interpolate_recorded(tr), nullptr);
            grid_.advance();
            if ((n & 4095) != 4095) continue;
            progress_.update(grid_.time());
            if (interrupted() || over_wall_time()) go_on = false;
        }
        if (go_on) rows_.flush(t_, sink_, result_.stats);
        result_.stats.write_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        return go_on;
    }

    // A located root is an event when it changes the modes of an instance
    // whose zero-crossing it is. The root is bracketed only to within the
    // interpolant's accuracy, so the point returned may still lie on the old
    // side; those instances take their modes past it (modes_probe). After
    // the restart the others take theirs at the
    // consistent point (an instance coupled to one that switched, modes
    // without a zero-crossing); an instance whose own crossing lies later in
    // the step is still on its old side there. A root found again just after
    // the restart then changes nothing and is not an event (so is one of a
    // signal that the restart left at exactly 0.0, a condition inside a
    // branch just made inactive).
    bool on_root(Part& p) {
        g_call_site.time = p.t;
        const int* located = p.solver.located_roots();
        if (!p.net.update_modes(modes_probe(p, located), located, Network::Located::Only)) return true;
        ++result_.stats.events;
        sink_.event(p.t);
        // The row at the root: none when p records nothing (its modes move
        // no recorded value), one for the parts whose roots fall at one time
        // (they come in time order).
        if (!p.columns.empty() && (p.t != root_row_.first || p.index == root_row_.second)) {
            record(p.t);
            root_row_ = {p.t, p.index};
        }
        if (over_row_limit()) return false;
        std::string error;
        if (!p.solver.restart(p.t, error, Solver::Resume::AtLastStepSize)) return stop(Ending::Failed, error);
        if (p.net.update_modes(p.solver.y(), located, Network::Located::Others) &&
            !p.solver.restart(p.t, error, Solver::Resume::AtLastStepSize))
            return stop(Ending::Failed, error);
        return true;
    }

    // Where the instances with a located root take their modes: the end of
    // the step, past the root; but where another zero-crossing of one of
    // them passes zero there too, a point nearer the root (halving the way
    // back) that it has not reached, so that it switches at its own root,
    // located after the restart, not at this one.
    const double* modes_probe(Part& p, const int* located) {
        const double tcur = p.solver.current_time();
        if (!(tcur > p.t)) return p.solver.y();
        if (!p.net.has_unlocated_beside(located)) return p.solver.interpolate(tcur);
        p.net.roots(p.solver.y(), p.g_root.data());
        double t = tcur;
        for (int k = 0; k < kProbeHalvings && t > p.t; ++k, t = p.t + 0.5 * (t - p.t)) {
            const double* y = p.solver.interpolate(t);
            p.net.roots(y, p.g_probe.data());
            if (!p.net.crosses_beside(located, p.g_root.data(), p.g_probe.data())) return y;
        }
        return p.solver.y();
    }
    static constexpr int kProbeHalvings = 64;

    // The time events at t (simulate.hpp): inputs, ticks, the row before, restarts, modes, the row after.
    // Every part stands at t; a part restarts only when an input of it bent (or, the clocked one, a held value moved).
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
            parts_[input_part_[static_cast<std::size_t>(e.source)]]->bent = true;
            const TimeFunction& f = nl_.inputs[static_cast<std::size_t>(e.source)].f;
            jump = jump || f.at(t_, before) != f.at(t_, epoch_);
        }
        if (bend) ++result_.stats.time_events;
        std::string error;
        bool changed = false, held_input_changed = false;
        Part& clocked = *parts_[0];  // a netlist with clocks is one part
        if (ticking) {
            if (!discrete_->tick(t_, ticking, clocked.solver.y(), error, result_.warnings))
                return stop(Ending::Failed, error);
            changed = discrete_->changed();
            held_input_changed = discrete_->held_input_changed();
        }
        const bool rows = jump || changed;
        if (rows && rows_.last_added() < t_) record(t_, ticking ? clocked.net.held_values() : nullptr);
        for (auto& p : parts_) p->net.set_input_epoch(epoch_);
        for (auto& p : parts_) {
            if (!p->bent && !(p.get() == &clocked && held_input_changed)) continue;
            p->bent = false;
            if (!p->solver.restart(t_, error)) return stop(Ending::Failed, with_fault(*p, error));
            if (p->net.update_modes(p->solver.y()) && !p->solver.restart(t_, error))
                return stop(Ending::Failed, with_fault(*p, error));
        }
        if (rows) record(t_);
        if (jump) sink_.jump(t_);
        if (capture_due(t_, true)) {
            for (auto& p : parts_) give_capture(*p, p->solver.y());
            return false;
        }
        return !over_row_limit();
    }

    // The rows of the output grid and those written off it so far, against the run's limit:
    // events add rows no estimate before the run can count.
    bool over_row_limit() {
        if (grid_.intervals() + rows_off_grid_ <= max_rows_) return false;
        stop(Ending::Limited, "the row limit of " + general_text(max_rows_, 9) + " rows (simulation.max_rows" +
                                  (max_rows_ == nl_.max_rows ? "" : ", --force") + ") was reached at t = " +
                                  general_text(t_, 9) + ": " + general_text(rows_off_grid_, 9) +
                                  " rows at the start, events, ticks and jumps besides the output grid's " +
                                  general_text(grid_.intervals(), 9) +
                                  "; raise simulation.max_rows, or give --force (up to " + general_text(kMaxRowsEver, 9) + ")");
        return true;
    }

    // The capture's parts: for each, the whole network's unknown of each of its own.
    void set_up_capture() {
        capture_ = opt_.capture;
        if (!capture_) return;
        capture_->taken = false;
        capture_->y.assign(whole_.n_unknowns(), std::nan(""));
        given_.assign(parts_.size(), 0);
        std::unordered_map<std::string, std::size_t> whole;
        for (std::size_t u = 0; u < whole_.n_unknowns(); ++u) whole.emplace(whole_.unknown_names()[u], u);
        for (const auto& p : parts_) {
            std::vector<std::size_t>& to = whole_unknown_.emplace_back();
            for (std::size_t u = 0; u < p->net.n_unknowns(); ++u) {
                const auto it = whole.find(p->net.unknown_names()[u]);
                to.push_back(it == whole.end() ? whole_.n_unknowns() : it->second);  // none: a dummy only the part chose
            }
        }
    }
    // At t (a time event's to its resolution, or the start) the capture falls due.
    bool capture_due(double t, bool after_events) const {
        return capture_ && !capture_->taken && capture_->after_events == after_events &&
               std::fabs(t - capture_->time) <= queue_.until(t) - t;
    }
    // Part p's last step reached the capture's time (passed it, when it is taken after a time event there).
    bool capture_passed(const Part& p) const {
        return capture_ && !given_[p.index] &&
               (capture_->after_events ? p.t > queue_.until(capture_->time) : p.t >= capture_->time);
    }
    // Part p's values at the capture's time (continuous y, its discrete ones as held now); true
    // when every part has given them: the whole network then takes its modes there (a part of
    // several ran on a network of its own), and the run ends.
    bool give_capture(Part& p, const double* y) {
        const std::size_t nc = p.net.size();
        for (std::size_t u = 0; u < p.net.n_unknowns(); ++u)
            if (whole_unknown_[p.index][u] < capture_->y.size())
                capture_->y[whole_unknown_[p.index][u]] = u < nc ? y[u] : p.net.values()[u];
        given_[p.index] = 1;
        if (std::find(given_.begin(), given_.end(), 0) != given_.end()) return false;
        if (!split_.empty()) {
            whole_.set_input_epoch(epoch_);
            whole_.update_modes(capture_->y.data());
        }
        capture_->taken = true;
        result_.ending = Ending::Completed;
        result_.end_time = capture_->time;
        return true;
    }

    // The constraints a reduced network differentiated, at the step just
    // accepted: solved with the rest, they hold to the solver's tolerance;
    // beyond it the solution has left them and the run stops.
    bool constraints_hold(Part& p) {
        if (p.net.reduction().empty()) return true;
        const Network::Violation v = p.net.constraint_violation(p.t, p.solver.y(), nl_.rtol, nl_.atol);
        SimStats& s = result_.stats;
        if (v.row >= 0 && (v.units > s.constraint_units || !std::isfinite(v.units))) {
            s.constraint_units = v.units;
            s.constraint_row = p.net.equation_names()[static_cast<std::size_t>(v.row)];
            s.constraint_time = p.t;
        }
        if (v.units <= kConstraintLimit) return true;
        return stop(Ending::Failed, "the constraint " + s.constraint_row + " is violated by " + general_text(v.units, 3) +
                                        " tolerance units at t = " + general_text(p.t, 9) +
                                        " (the reduced system left it; tighten the tolerances)");
    }

    bool assertions_hold(Part& p, double t) {
        g_call_site.time = t;
        for (const auto& f : p.net.failed_assertions()) {
            if (f.error) return stop(Ending::Failed, p.net.describe(f) + " at t = " + general_text(t, 9));
            if (warned_.insert({p.index, f.instance, f.index}).second)
                result_.warnings.push_back(p.net.describe(f) + " at t = " + general_text(t, 9));
        }
        return true;
    }

    // A row at t: every part that has reached t gives its values (the
    // clocked part's discrete ones `discrete`, null: those held now); the
    // others give theirs as they pass it. `now`: every part's present values.
    void record(double t, const double* discrete = nullptr, bool now = false) {
        const auto t0 = Clock::now();
        if (!now) ++rows_off_grid_;
        PendingRows::Row& r = rows_.add(t);
        for (Part* p : givers_)
            if (now || p->t >= t) rows_.give(r, *p, now ? p->solver.recorded_y() : p->row_at(t), p->index == 0 ? discrete : nullptr);
        rows_.flush(now ? t : t_, sink_, result_.stats);
        result_.stats.write_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }

    const Netlist& nl_;
    const SimOptions& opt_;
    Network& whole_;
    SimResult& result_;
    MemoryTrace memory_;
    TraceSink& sink_;
    std::vector<NetlistPart> split_;                 // empty: the whole network is the one part
    std::vector<std::unique_ptr<Network>> networks_;  // the parts' (split)
    std::vector<std::unique_ptr<Part>> parts_;
    std::vector<Part*> givers_;            // the parts with recorded columns
    std::vector<std::string> column_names_;  // as the trace's header names them
    std::vector<std::size_t> input_part_;  // by netlist input
    std::unique_ptr<DiscreteSolver> discrete_;
    TimeEventQueue queue_;
    OutputGrid grid_;
    PendingRows rows_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> behind_;  // the paced parts
    std::vector<std::size_t> ahead_;  // the others yet to reach the end of the segment
    std::size_t waiting_ = 0;
    bool done_ = false;
    Progress progress_;
    double max_wall_;
    double max_rows_;
    double rows_off_grid_ = 0;  // rows at the start, events, ticks and jumps (record's, not now)
    Clock::time_point wall0_;
    Clock::time_point limit0_;  // where the wall-time limit counts from (loading included)
    std::set<std::tuple<std::size_t, std::size_t, std::size_t>> warned_;
    StateCapture* capture_ = nullptr;
    std::vector<char> given_;                             // by part: gave its values to the capture
    std::vector<std::vector<std::size_t>> whole_unknown_;  // by part and its unknown
    double t_ = 0;      // where the paced part furthest behind stands
    double epoch_ = 0;  // the latest time event passed
    std::pair<double, std::size_t> root_row_{-1, 0};  // the latest row at a root: its time, its part
};

}  // namespace

double tick_rows(const Netlist& nl) {
    double rows = 0;
    for (const ClockDecl& c : nl.clocks)
        if (c.offset <= nl.stop_time) rows += 2 * (std::floor((nl.stop_time - c.offset) / c.period) + 1);
    return rows;
}

std::vector<int32_t> recorded_columns(const Network& net, const Netlist& nl) {
    std::vector<int32_t> cols;
    if (nl.record.empty()) {  // a dummy derivative (index reduction) is the solver's, not the network's
        for (std::size_t u = 0; u < net.n_unknowns(); ++u)
            if (net.derivative_of(u) < 0) cols.push_back(static_cast<int32_t>(u));
    } else {
        for (const auto& r : nl.record) cols.push_back(net.unknown_of(r));
    }
    return cols;
}

SimResult simulate(Network& net, const Netlist& nl, const SimOptions& opt) {
    SimResult result;
    Run(net, nl, opt, result).run();
    return result;
}

}  // namespace zelsim
