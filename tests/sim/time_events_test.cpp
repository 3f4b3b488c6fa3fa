// Time events and the run's bounds on hand-written models with known
// solutions: inputs that jump or bend stop the integrator exactly there, and
// no model makes a run go on without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>

#include "events.hpp"
#include "netlist.hpp"
#include "network.hpp"
#include "simulate.hpp"

using namespace zelsim;

namespace {

// der(y) = u, with y = x[2] and u = x[3] driven by the netlist.
void integrator_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->x[3]; }
void integrator_jacobian(const EvalInputs*, void* out) { static_cast<double*>(out)[0] = 1.0; }
void unit(const EvalInputs*, void* out) { *static_cast<double*>(out) = 1.0; }

Model integrator() {
    Model m;
    m.deliverable = "integrator";
    m.n = 4;
    m.names = {"", "", "y", "u"};
    ModelEquation e;
    e.differential = true;
    e.pattern = {3};
    e.derivatives = {2};
    e.residual = integrator_residual;
    e.jacobian = integrator_jacobian;
    e.derivative_values = unit;
    m.equations = {e};
    return m;
}

// der(y) = y^2 from y(0) = 1: y = 1 / (1 - t) leaves every bound at t = 1,
// and the steps shrink towards the resolution of the time.
void blowup_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->x[2] * in->x[2]; }
void blowup_jacobian(const EvalInputs* in, void* out) { static_cast<double*>(out)[0] = 2.0 * in->x[2]; }

Model blowup() {
    Model m;
    m.deliverable = "blowup";
    m.n = 3;
    m.names = {"", "", "y"};
    ModelEquation e;
    e.differential = true;
    e.pattern = {2};
    e.derivatives = {2};
    e.residual = blowup_residual;
    e.jacobian = blowup_jacobian;
    e.derivative_values = unit;
    m.equations = {e};
    return m;
}

Netlist netlist(const std::string& plugin, const std::string& text) {
    return parse_netlist("[components.c]\nplugin = \"" + plugin + "\"\n" + text, "test.toml");
}

std::vector<double> column(const Trace& t, const std::string& name) {
    std::size_t c = 0;
    while (c < t.names.size() && t.names[c] != name) ++c;
    std::vector<double> v;
    for (const auto& r : t.rows) v.push_back(r.at(c));
    return v;
}

}  // namespace

TEST(TimeFunction, JumpsTakeTheLeftValueUntilTheirEventIsPassed) {
    const Netlist nl = parse_netlist(
        "[components.a]\nplugin = \"p\"\n"
        "[[input]]\nvar = \"a.s\"\nstep = { time = 1, before = 2, after = 5 }\n"
        "[[input]]\nvar = \"a.t\"\ntable = [[0, 0], [1, 4], [1, 7], [1, 9], [3, 0]]\n",
        "t.toml");
    const TimeFunction& step = nl.inputs[0].f;
    const TimeFunction& table = nl.inputs[1].f;
    struct Case {
        double t, epoch, step, table;
    };
    const Case cases[] = {
        {0.5, 0.0, 2, 2},   // before the jump
        {1.0, 0.0, 2, 4},   // at it, not yet passed: the left values
        {1.0, 1.0, 5, 9},   // at it, passed: the right values (the last of a repeated time)
        {2.0, 0.0, 5, 4.5},  // past it, whatever the epoch
        {9.0, 1.0, 5, 0},   // held after the table's end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(step.at(c.t, c.epoch), c.step) << "t = " << c.t << ", epoch = " << c.epoch;
        EXPECT_EQ(table.at(c.t, c.epoch), c.table) << "t = " << c.t << ", epoch = " << c.epoch;
    }
    const auto bp = table.breakpoints();
    ASSERT_EQ(bp.size(), 3u);
    EXPECT_EQ(bp[1].time, 1.0);
    EXPECT_TRUE(bp[1].jump);
    EXPECT_FALSE(bp[0].jump);
    EXPECT_FALSE(bp[2].jump);
}

// The network evaluates its inputs once per time and epoch, for its residual
// and the solver's expansion alike: a new epoch at the same time (the restart
// at a jump) takes the right value, a return to the old epoch the left one.
TEST(TimeFunction, NetworkInputValuesFollowTheEpoch) {
    const Netlist nl = netlist("integrator", "[[input]]\nvar = \"c.u\"\nstep = { time = 1, before = 2, after = 5 }\n");
    Network net(nl, {integrator()});
    ASSERT_EQ(net.input_index(&nl.inputs[0].f), 0);
    const std::vector<double> y(net.size(), 0.0), yp(net.size(), 0.0);
    std::vector<double> res(net.size());
    struct Case {
        double t, epoch, value;
    };
    for (const Case c : {Case{1.0, 0.0, 2}, Case{1.0, 1.0, 5}, Case{1.0, 0.0, 2}, Case{0.5, 0.0, 2}, Case{0.5, 1.0, 5}}) {
        net.set_input_epoch(c.epoch);
        EXPECT_EQ(net.input_values(c.t)[0], c.value) << "t = " << c.t << ", epoch = " << c.epoch;
        net.residual(c.t, y.data(), yp.data(), res.data());  // the input's row: u - f(t) at u = 0
        EXPECT_EQ(*std::min_element(res.begin(), res.end()), -c.value) << "t = " << c.t << ", epoch = " << c.epoch;
    }
}

namespace {

TimeFunction make_ramp(double start, double stop, double from, double to) {
    TimeFunction f;
    f.kind = TimeFunction::Kind::Ramp;
    f.start = start, f.stop = stop, f.from = from, f.to = to;
    return f;
}
TimeFunction make_table(std::vector<std::pair<double, double>> points) {
    TimeFunction f;
    f.kind = TimeFunction::Kind::Table;
    f.table = std::move(points);
    return f;
}
TimeFunction make_sine(double amplitude, double frequency, double phase, double offset) {
    TimeFunction f;
    f.kind = TimeFunction::Kind::Sine;
    f.amplitude = amplitude, f.frequency = frequency, f.phase = phase, f.offset = offset;
    return f;
}
TimeFunction make_step(double time, double before, double after) {
    TimeFunction f;
    f.kind = TimeFunction::Kind::Step;
    f.time = time, f.before = before, f.after = after;
    return f;
}

}  // namespace

TEST(TimeFunction, RateIsTheSlopeOfThePieceTheValueIsOn) {
    const TimeFunction up = make_ramp(1, 3, 2, 6);  // slope 2
    const TimeFunction jumpy = make_table({{0, 0}, {1, 4}, {1, 7}, {1, 9}, {3, 0}});  // slopes 4, then -4.5
    const TimeFunction wave = make_sine(2, 50, 0.3, 1);
    TimeFunction constant;
    constant.value = 3;
    struct Case {
        const char* what;
        const TimeFunction* f;
        double t, epoch, rate;
    };
    const TimeFunction flat_ramp = make_ramp(1, 1, 0, 5), one_point = make_table({{1, 3}}), jump = make_step(1, 2, 5);
    const double pi = 3.141592653589793;
    const Case cases[] = {
        {"ramp before", &up, 0.5, 0, 0},
        {"ramp at its start, not passed", &up, 1, 0, 0},
        {"ramp at its start, passed", &up, 1, 1, 2},
        {"ramp inside", &up, 2, 1, 2},
        {"ramp at its stop, not passed", &up, 3, 1, 2},
        {"ramp at its stop, passed", &up, 3, 3, 0},
        {"ramp after", &up, 4, 3, 0},
        {"ramp, epoch ahead of t", &up, 0.5, 1, 2},
        {"ramp with stop == start", &flat_ramp, 1, 1, 0},
        {"table before its first time", &jumpy, -1, -2, 0},
        {"table at its first time, not passed", &jumpy, 0, -1, 0},
        {"table at its first time, passed", &jumpy, 0, 0, 4},
        {"table inside", &jumpy, 0.5, 0, 4},
        {"table at a jump, not passed", &jumpy, 1, 0, 4},
        {"table at a jump, passed", &jumpy, 1, 1, -4.5},
        {"table at its last time, not passed", &jumpy, 3, 1, -4.5},
        {"table at its last time, passed", &jumpy, 3, 3, 0},
        {"table held after", &jumpy, 5, 3, 0},
        {"table of one point", &one_point, 1, 0, 0},
        {"sine", &wave, 0.01, 0, 200 * pi * std::cos(pi + 0.3)},
        {"sine, epoch ahead of t", &wave, 0.0, 0.01, 200 * pi * std::cos(pi + 0.3)},
        {"constant", &constant, 1, 0, 0},
        {"step at its jump", &jump, 1, 0, 0},
        {"step after it", &jump, 1, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.f->rate(c.t, c.epoch), c.rate, 1e-12 * (1 + std::fabs(c.rate)))
            << c.what << ": t = " << c.t << ", epoch = " << c.epoch;

    // Against differences of at(): central away from the corners, one-sided at each
    // corner on the side the epoch picks (before it: the left piece; at it: the right).
    const double h = 1e-6;
    for (const TimeFunction* f : {&up, &jumpy, &wave, &jump}) {
        for (double t = -0.55; t < 4.5; t += 0.093) {
            bool near_corner = false;
            for (const auto& bp : f->breakpoints()) near_corner = near_corner || std::fabs(t - bp.time) < 2 * h;
            if (near_corner) continue;
            const double difference = (f->at(t + h, -10) - f->at(t - h, -10)) / (2 * h);
            EXPECT_NEAR(f->rate(t, -10), difference, 1e-5 * (1 + std::fabs(difference))) << "t = " << t;
        }
        for (const auto& bp : f->breakpoints()) {
            const double tc = bp.time;
            const double left = (f->at(tc, tc - 1) - f->at(tc - h, tc - 1)) / h;
            const double right = (f->at(tc + h, tc) - f->at(tc, tc)) / h;
            EXPECT_NEAR(f->rate(tc, tc - 1), left, 1e-6) << "left of " << tc;
            EXPECT_NEAR(f->rate(tc, tc), right, 1e-6) << "right of " << tc;
        }
    }
}

TEST(TimeEventQueue, OneOffEventsAndClockTicksComeInTimeOrder) {
    TimeEventQueue q;
    q.add(0.25, TimeEvent::Kind::Jump, 0);
    q.add(0.0, TimeEvent::Kind::Jump, 1);   // in effect from the start: dropped
    q.add(0.3, TimeEvent::Kind::Corner, 2);
    q.add(5.0, TimeEvent::Kind::Corner, 3);  // after the end: dropped
    q.add_clock(0.1, 0.1, 7);               // ticks at 0.1 + k 0.1
    EXPECT_EQ(q.start(0.0, 1.0, 1.0), 0.0);
    std::vector<std::pair<double, int32_t>> seen;
    std::vector<int64_t> ticks;
    while (q.next_time() <= 1.0) {
        const double t = q.next_time();
        for (const TimeEvent& e : q.pop()) {
            EXPECT_LE(e.time - t, 1e-15);  // due together: 0.3 and 0.1 + 2 * 0.1
            seen.emplace_back(e.time, e.source);
            if (e.kind == TimeEvent::Kind::Tick) {
                EXPECT_EQ(e.time, 0.1 + static_cast<double>(e.tick) * 0.1) << "tick " << e.tick;
                ticks.push_back(e.tick);
            }
        }
    }
    EXPECT_EQ(ticks, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // 0.1 + 9 * 0.1 is 1
    // 0.1 + 2 * 0.1 is 0.30000000000000004, due with the corner at 0.3 and after it.
    const std::vector<std::pair<double, int32_t>> expected_start = {
        {0.1, 7}, {0.2, 7}, {0.25, 0}, {0.3, 2}, {0.1 + 2 * 0.1, 7}};
    ASSERT_GE(seen.size(), expected_start.size());
    for (std::size_t i = 0; i < expected_start.size(); ++i) {
        EXPECT_EQ(seen[i].first, expected_start[i].first) << i;
        EXPECT_EQ(seen[i].second, expected_start[i].second) << i;
    }
    EXPECT_TRUE(q.pop().empty() || q.next_time() > 1.0);
}

// Times the integrator cannot tell apart are one event; those at the start
// are in effect from it.
TEST(TimeEventQueue, EventsTooCloseToResolveAreDueTogether) {
    const double half_up = std::nextafter(0.5, 1.0);
    TimeEventQueue q;
    q.add(half_up, TimeEvent::Kind::Jump, 1);
    q.add(0.5, TimeEvent::Kind::Jump, 0);
    q.add(0.5 + 1e-9, TimeEvent::Kind::Jump, 2);  // far enough
    q.add(5e-324, TimeEvent::Kind::Jump, 3);
    EXPECT_EQ(q.start(0.0, 1.0, 1.0), 5e-324);
    const auto due = q.pop();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].time, 0.5);
    EXPECT_EQ(due[1].time, half_up);
    EXPECT_EQ(q.next_time(), 0.5 + 1e-9);
}

TEST(TimeEventQueue, ACoincidingTickIsDueWithTheOneOffEvent) {
    TimeEventQueue q;
    q.add(0.5, TimeEvent::Kind::Jump, 4);
    q.add_clock(0.0, 0.25, 1);
    q.start(0.1, 1.0, 1.0);  // the clock's first tick at or after 0.1 is k = 1
    EXPECT_EQ(q.next_time(), 0.25);
    EXPECT_EQ(q.pop()[0].tick, 1);
    const auto due = q.pop();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].kind, TimeEvent::Kind::Jump);
    EXPECT_EQ(due[1].kind, TimeEvent::Kind::Tick);
    EXPECT_EQ(due[1].tick, 2);
}

// der(y) = u(t) from y(0) = 0: y is u's integral, in closed form per case.
TEST(TimeEvents, InputJumpsAndCornersSimulateExactly) {
    struct Case {
        const char* input;
        std::function<double(double)> integral;
        std::vector<std::pair<double, std::pair<double, double>>> jumps;  // time, (left, right) of u
        long time_events;
    };
    const Case cases[] = {
        {"step = { time = 0.3, before = 1, after = -2 }",
         [](double t) { return t < 0.3 ? t : 0.3 - 2.0 * (t - 0.3); },
         {{0.3, {1.0, -2.0}}},
         1},
        {"ramp = { start = 0.2, stop = 0.6, from = 0, to = 4 }",
         [](double t) {
             if (t <= 0.2) return 0.0;
             if (t <= 0.6) return 5.0 * (t - 0.2) * (t - 0.2);  // slope 10
             return 0.8 + 4.0 * (t - 0.6);
         },
         {},
         2},
        {"table = [[0, 0], [0.5, 1], [0.5, 3], [0.7, 3], [0.7, -1]]",
         [](double t) {
             if (t <= 0.5) return t * t;
             if (t <= 0.7) return 0.25 + 3.0 * (t - 0.5);
             return 0.85 - (t - 0.7);
         },
         {{0.5, {1.0, 3.0}}, {0.7, {3.0, -1.0}}},
         2},
        {"table = [[0, 0], [0.5, 0], [0.5000000000000001, 1]]",  // one ulp apart: a jump at 0.5
         [](double t) { return t <= 0.5 ? 0.0 : t - 0.5; },
         {{0.5, {0.0, 1.0}}},
         1},
        {"table = [[0, 0], [5e-324, 2]]",  // a jump the start cannot resolve: 2 from the start
         [](double t) { return 2.0 * t; },
         {},
         0},
        {"step = { time = 0.9999999999999999, before = 1, after = 5 }",  // one the end cannot resolve
         [](double t) { return t; },
         {{0.9999999999999999, {1.0, 5.0}}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Netlist nl = netlist("integrator", std::string("[simulation]\nstop_time = 1.0\noutput_interval = 0.01\n"
                                                             "relative_tolerance = 1e-9\nabsolute_tolerance = 1e-12\n"
                                                             "[[input]]\nvar = \"c.u\"\n") +
                                                     c.input + "\n");
        Network net(nl, {integrator()});
        const SimResult r = simulate(net, nl, {});
        ASSERT_TRUE(r.ok) << r.error;
        const auto y = column(r.trace, "c.y"), u = column(r.trace, "c.u");
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.integral(r.trace.time[i]), 1e-8) << r.trace.time[i];
        for (const auto& [tj, sides] : c.jumps) {
            std::vector<std::size_t> at;
            for (std::size_t i = 0; i < y.size(); ++i)
                if (r.trace.time[i] == tj) at.push_back(i);
            ASSERT_EQ(at.size(), 2u) << "rows at the jump " << tj;
            EXPECT_NEAR(u[at[0]], sides.first, 1e-12);
            EXPECT_NEAR(u[at[1]], sides.second, 1e-12);
            EXPECT_EQ(y[at[0]], y[at[1]]);  // the state is continuous
        }
        EXPECT_EQ(r.stats.time_events, c.time_events);
        EXPECT_EQ(r.stats.error_test_failures, 0);
        EXPECT_EQ(r.trace.time.back(), 1.0);
    }
}

// IDA's own counters restart at every IDAReInit; the run's must not. With
// max_step = 1e-3 a run to t = 1 takes at least 1000 steps, restarts or not.
TEST(TimeEvents, CountersAddUpOverRestarts) {
    const Netlist nl = netlist("integrator", "[simulation]\nstop_time = 1.0\nmax_step = 1e-3\n[[input]]\nvar = \"c.u\"\n"
                                             "table = [[0, 0], [0.2, 0], [0.2, 1], [0.4, 1], [0.4, 2], [0.6, 2], [0.6, 3]]\n");
    Network net(nl, {integrator()});
    const SimResult r = simulate(net, nl, {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.stats.time_events, 3);
    EXPECT_GE(r.stats.steps, 1000);
    EXPECT_GT(r.stats.residual_evals, r.stats.steps);
    EXPECT_GT(r.stats.jacobian_evals, 3);
}

TEST(TimeEvents, OutputTimesAreMultiplesOfTheInterval) {
    const Netlist nl = netlist("integrator", "[simulation]\nstop_time = 1.0\noutput_interval = 0.1\n"
                                             "[[input]]\nvar = \"c.u\"\nconstant = 1\n");
    Network net(nl, {integrator()});
    const SimResult r = simulate(net, nl, {});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.trace.time.size(), 11u);
    for (std::size_t k = 1; k < 10; ++k) EXPECT_EQ(r.trace.time[k], static_cast<double>(k) * 0.1) << k;
    EXPECT_EQ(r.trace.time[10], 1.0);
}

// Each bound ends its run promptly with a message saying which bound and
// where; the trace so far is kept (ctest's timeout catches a hang).
TEST(RunBounds, StallsStepLimitsAndInterruptsEndTheRun) {
    static const std::atomic<int> interrupt{SIGINT};
    struct Case {
        const char* name;
        std::function<Model()> model;
        const char* text;
        const std::atomic<int>* stop_signal;
        Ending ending;
        const char* message;
    };
    const Case cases[] = {
        {"finite-time blow-up", blowup, "[simulation]\nstop_time = 2.0\n[initial]\n\"c.y\" = 1.0\n", nullptr,
         Ending::Limited, "the solver stalled at t = 0.9999"},
        {"step limit", integrator,
         "[simulation]\nstop_time = 1.0\nmax_steps = 5\n[[input]]\nvar = \"c.u\"\nsine = { amplitude = 1, frequency = 3 }\n",
         nullptr, Ending::Limited, "the step limit of 5 steps (simulation.max_steps) was reached at t = "},
        {"interrupted", integrator, "[simulation]\nstop_time = 1.0\n[[input]]\nvar = \"c.u\"\nconstant = 1\n",
         &interrupt, Ending::Interrupted, "interrupted by SIGINT at t = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Netlist nl = netlist(c.model().deliverable, c.text);
        Network net(nl, {c.model()});
        SimOptions opt;
        opt.stop_signal = c.stop_signal;
        const SimResult r = simulate(net, nl, opt);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.ending, c.ending);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        EXPECT_GE(r.trace.time.size(), 1u);
    }
}
