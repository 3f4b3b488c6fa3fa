// Sampled-data networks: clocks, clocked plug-in instances and netlist
// equations, previous values, implicit sample and hold. Each response is
// checked against a reference computed here: the difference equation of the
// discrete filter or of the closed loop's transfer function, iterated by hand.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"

#include "events.hpp"
#include "run.hpp"

using namespace zelsim;
namespace fs = std::filesystem;

namespace {

using zeltest::Folder;

Outcome run(const std::string& netlist) {
    RunOptions o;
    o.netlist = netlist;
    o.manifest = ZEL_BUILD_MANIFEST;
    return simulate_netlist(o);
}

// A recorded variable as the trace shows it just after t: its last row at or before t.
struct Recorded {
    const Trace& trace;
    std::size_t column = 0;
    Recorded(const Trace& t, const std::string& name) : trace(t) {
        while (column < t.names.size() && t.names[column] != name) ++column;
        if (column == t.names.size()) throw std::runtime_error("not recorded: " + name);
    }
    double after(double t) const {
        std::size_t r = 0;
        while (r + 1 < trace.time.size() && trace.time[r + 1] <= t) ++r;
        return trace.rows[r][column];
    }
};

std::string number(double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

// The discrete low-pass: lowpass_tf_plugin's coefficients (on the clock),
// y_k = b0 u_k + b1 u_{k-1} + b2 u_{k-2} - a1 y_{k-1} - a2 y_{k-2} in one
// netlist equation, u_{k-2} and y_{k-2} through [[previous]], and u a step
// sampled at the ticks.
std::string lowpass_netlist(double T, double w, double z, const std::string& input, double stop) {
    return "[simulation]\nstop_time = " + number(stop) + "\noutput_interval = " + number(stop / 10) +
           "\nrecord = [\"u\", \"y\"]\n"
           "[clocks.ctrl]\nperiod = " + number(T) + "\n"
           "[variables]\nu = 0.0\ny = 0.0\nu1 = 0.0\ny1 = 0.0\n"
           "[components.lp]\nplugin = \"lowpass_tf_plugin\"\nclock = \"ctrl\"\nparameters = { t = " + number(T) +
           ", z = " + number(z) + " }\n"
           "[[input]]\nvar = \"lp.w\"\nconstant = " + number(w) + "\n"
           "[[input]]\nvar = \"u\"\n" + input + "\n"
           "[[equation]]\nclock = \"ctrl\"\n"
           "eq = \"y = lp.b0*u + lp.b1*previous(u) + lp.b2*previous(u1) - lp.a1*previous(y) - lp.a2*previous(y1)\"\n"
           "[[previous]]\nvar = \"u1\"\nof = \"u\"\nclock = \"ctrl\"\n"
           "[[previous]]\nvar = \"y1\"\nof = \"y\"\nclock = \"ctrl\"\n";
}

// Tustin's transform of w^2 / (s^2 + 2 z w s + w^2), normalised by a0: {b0, b1, b2, a1, a2}.
std::array<double, 5> tustin_lowpass(double T, double w, double z) {
    const double W = w * T, a0 = W * W + 4 * z * W + 4;
    return {W * W / a0, 2 * W * W / a0, W * W / a0, (2 * W * W - 8) / a0, (W * W - 4 * z * W + 4) / a0};
}

// The filter's outputs at ticks 0 .. n-1 for the samples u(k).
template <class Input>
std::vector<double> filtered(const std::array<double, 5>& c, std::size_t n, Input u) {
    std::vector<double> y(n);
    double u1 = 0, u2 = 0, y1 = 0, y2 = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double uk = u(k);
        y[k] = c[0] * uk + c[1] * u1 + c[2] * u2 - c[3] * y1 - c[4] * y2;
        u2 = u1, u1 = uk, y2 = y1, y1 = y[k];
    }
    return y;
}

}  // namespace

// Every output sample is the difference equation's, to rounding; a step
// between ticks is first seen by the tick after it, and one exactly on a tick
// too: a tick samples the left limit.
TEST(SampledData, DiscreteLowPassFollowsItsDifferenceEquationSampleBySample) {
    struct Case {
        double T, w, z, step_time;
    };
    const Case cases[] = {
        {1e-3, 500, 0.7, 2.5e-3},   // between ticks 2 and 3
        {1e-3, 500, 0.7, 3e-3},     // exactly on tick 3
        {2e-4, 2000, 0.3, 1.1e-3},  // underdamped, a faster clock
    };
    Folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE("T = " + number(c.T) + ", step at " + number(c.step_time));
        const double stop = 40 * c.T;
        const Outcome o = run(dir.write("lp.toml", lowpass_netlist(c.T, c.w, c.z,
                                                                  "step = { time = " + number(c.step_time) + ", after = 1.0 }", stop)));
        ASSERT_EQ(o.exit, kSimOk) << o.message;
        const Recorded y(o.result.trace, "y");
        const std::vector<double> ref = filtered(tustin_lowpass(c.T, c.w, c.z), 40, [&](std::size_t k) {
            return static_cast<double>(k) * c.T > c.step_time ? 1.0 : 0.0;
        });
        for (std::size_t k = 0; k < ref.size(); ++k)
            ASSERT_NEAR(y.after(static_cast<double>(k) * c.T), ref[k], 1e-14) << "tick " << k;
        EXPECT_NEAR(o.result.trace.rows.back()[1], filtered(tustin_lowpass(c.T, c.w, c.z), 41, [&](std::size_t k) {
                        return static_cast<double>(k) * c.T > c.step_time ? 1.0 : 0.0;
                    }).back(), 1e-14);  // the last row shows the tick at stop_time
        EXPECT_EQ(o.result.stats.ticks, std::vector<long>{41});  // 0 .. stop_time
    }
}

// DC gain 1; and as the sample time goes down, the step response at the
// ticks approaches the continuous filter's.
TEST(SampledData, DiscreteLowPassHasUnitDcGainAndApproachesTheContinuousFilter) {
    const double w = 500, z = 0.5;
    const double wd = w * std::sqrt(1 - z * z);
    auto continuous = [&](double t) {
        return 1 - std::exp(-z * w * t) * (std::cos(wd * t) + z * w / wd * std::sin(wd * t));
    };
    Folder dir;
    double last_error = 1e300;
    for (double T : {1e-3, 2.5e-4, 6.25e-5}) {
        SCOPED_TRACE("T = " + number(T));
        const double stop = 0.12;
        const Outcome o = run(dir.write("lp.toml", lowpass_netlist(T, w, z, "constant = 1.0", stop)));
        ASSERT_EQ(o.exit, kSimOk) << o.message;
        const Recorded y(o.result.trace, "y");
        EXPECT_NEAR(y.after(stop), 1.0, 1e-9);  // settled: the DC gain
        double error = 0;
        for (double t = 0; t < stop - T; t += T) error = std::max(error, std::fabs(y.after(t) - continuous(t)));
        EXPECT_LT(error, 0.6 * last_error);
        last_error = error;
    }
    EXPECT_LT(last_error, 0.05);
}

// A sampled PI current controller on one clock around an R-L branch driven
// by its held output: zero steady-state error, and the current at the ticks
// is the closed loop's, from C(z) = Kp + Ki T z / (z - 1) and the R-L
// branch's zero-order-hold equivalent G(z) = b / (z - a), a = exp(-R T / L),
// b = (1 - a) / R:
//   i_k = -d1 i_{k-1} - d2 i_{k-2} + b c1 r_{k-1} - b c0 r_{k-2},
//   c1 = Kp + Ki T, c0 = Kp, d1 = b c1 - 1 - a, d2 = a - b c0.
TEST(SampledData, PiCurrentControllerMatchesTheClosedLoopTransferFunction) {
    const double R = 1.0, L = 10e-3, T = 1e-3, kp = 5, ki = 500, r = 2.0, stop = 0.4;
    struct Plant {
        const char* what;
        std::string text, current;
    };
    const Plant plants[] = {
        {"the basic library's R-L branch",
         "[components.rl]\nplugin = \"basic_rl_branch_1ph_plugin\"\nparameters = { R = " + number(R) + ", L = " +
             number(L) + " }\n[[connect]]\nvars = [\"rl.n1\", \"v\"]\n[[reference]]\nvar = \"rl.n2\"\n",
         "rl.i"},
        {"a continuous netlist equation", "[[equation]]\neq = \"" + number(L) + " * der(i) = v - " + number(R) + " * i\"\n",
         "i"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        const std::string netlist =
            "[simulation]\nstop_time = " + number(stop) + "\noutput_interval = " + number(T) +
            "\nrelative_tolerance = 1e-10\nabsolute_tolerance = 1e-12\nrecord = [\"" + plant.current +
            "\", \"v\", \"e\"]\n"
            "[clocks.current]\nperiod = " + number(T) + "\n"
            "[variables]\nr = 0.0\ne = 0.0\nxi = 0.0\nv = 0.0\ni = 0.0\n" + plant.text +
            "[[input]]\nvar = \"r\"\nconstant = " + number(r) + "\n"
            "[[equation]]\nclock = \"current\"\neq = \"e = r - " + plant.current + "\"\n"
            "[[equation]]\nclock = \"current\"\neq = \"xi = previous(xi) + " + number(ki * T) + " * e\"\n"
            "[[equation]]\nclock = \"current\"\neq = \"v = " + number(kp) + " * e + xi\"\n";
        Folder dir;
        const Outcome o = run(dir.write("pi.toml", netlist));
        ASSERT_EQ(o.exit, kSimOk) << o.message;
        const Recorded i(o.result.trace, plant.current), v(o.result.trace, "v");

        const double a = std::exp(-R * T / L), b = (1 - a) / R, c1 = kp + ki * T, c0 = kp;
        const double d1 = b * c1 - 1 - a, d2 = a - b * c0;
        const auto n = static_cast<std::size_t>(stop / T);
        std::vector<double> ref(n, 0.0);  // r_k = r from k = 0, 0 before
        for (std::size_t k = 1; k < n; ++k)
            ref[k] = -d1 * ref[k - 1] - (k >= 2 ? d2 * ref[k - 2] : 0.0) + b * c1 * r - (k >= 2 ? b * c0 * r : 0.0);
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_NEAR(i.after(static_cast<double>(k) * T), ref[k], 1e-8) << "tick " << k;
        EXPECT_NEAR(i.after(stop), r, 1e-8);      // no steady-state error
        EXPECT_NEAR(v.after(stop), R * r, 1e-7);  // the voltage that holds it
        // Between ticks the voltage is held: it changes only at tick times.
        const Trace& t = o.result.trace;
        for (std::size_t k = 1; k < t.time.size(); ++k)
            if (t.rows[k][1] != t.rows[k - 1][1]) {
                EXPECT_EQ(t.time[k], std::round(t.time[k] / T) * T) << "v changed between ticks";
            }
    }
}

// Two clocks at different rates: each counts its own ticks, and the slow one
// samples the fast one's count. Where both tick they are solved together, so
// the slow clock sees the fast count of that same instant.
TEST(SampledData, TwoClocksTickOnTheirOwnAndTogetherWhereTheyMeet) {
    const double fast = 1e-4, slow = 1e-3, offset = 5e-4;  // the slow clock starts half a period late
    const std::string netlist =
        "[simulation]\nstop_time = 0.01\n"
        "[clocks.fast]\nperiod = " + number(fast) + "\n"
        "[clocks.slow]\nperiod = " + number(slow) + "\noffset = " + number(offset) + "\n"
        "[variables]\nn_fast = 0.0\nn_slow = 0.0\nseen = 0.0\n"
        "[[equation]]\nclock = \"fast\"\neq = \"n_fast = previous(n_fast) + 1\"\n"
        "[[equation]]\nclock = \"slow\"\neq = \"n_slow = previous(n_slow) + 1\"\n"
        "[[equation]]\nclock = \"slow\"\neq = \"seen = n_fast + 0 * n_slow\"\n";
    Folder dir;
    const Outcome o = run(dir.write("two.toml", netlist));
    ASSERT_EQ(o.exit, kSimOk) << o.message;
    EXPECT_EQ(o.result.stats.ticks, (std::vector<long>{101, 10}));  // 0 .. 0.01 and 5e-4 .. 9.5e-3
    const Recorded n_fast(o.result.trace, "n_fast"), n_slow(o.result.trace, "n_slow"), seen(o.result.trace, "seen");
    for (int k = 0; k < 10; ++k) {
        const double t = offset + k * slow;
        EXPECT_EQ(n_slow.after(t), k + 1);
        EXPECT_EQ(seen.after(t), std::round(t / fast) + 1) << "at " << t;
        EXPECT_EQ(n_fast.after(t), std::round(t / fast) + 1);
    }
}

// Tick k is at offset + k * period, computed from k: after a million ticks
// still exactly so, where summing the period would have drifted.
TEST(SampledData, TickTimesStayExactAfterAMillionTicks) {
    TimeEventQueue q;
    const double period = 1e-4, offset = 3e-5;
    q.add_clock(offset, period, 0);
    q.start(0.0, 1e3, 1e3);
    double summed = offset;
    for (int64_t k = 0; k < 1000000; ++k) {
        const auto due = q.pop();
        ASSERT_EQ(due.size(), 1u);
        ASSERT_EQ(due[0].tick, k);
        ASSERT_EQ(due[0].time, offset + static_cast<double>(k) * period);
        if (k > 0) summed += period;
    }
    EXPECT_NE(summed, offset + 999999.0 * period);  // what accumulating would give instead
}

namespace {

using zeltest::CommandResult;

CommandResult zelhost_simulate(const std::string& netlist, const std::string& csv) {
    return zeltest::run_zelhost("simulate --quiet --csv " + csv + " " + netlist);
}

}  // namespace

// Each bad sampled-data input: a message with file, line and name, its exit
// code, and (refused before the run) nothing run and no output touched.
TEST(SampledData, BadInputsAreRefusedWithFileLineAndName) {
    // Lines 1-6; every case starts on line 7.
    const std::string base =
        "[components.g]\nplugin = \"basic_gain_plugin\"\nparameters = { k = 2.0 }\n"
        "[[input]]\nvar = \"g.u\"\nconstant = 1.0\n";
    const std::string clock = "[clocks.c]\nperiod = 1e-3\n[variables]\nx = 0.0\n";  // lines 7-10
    struct Case {
        std::string text;
        int exit;
        std::vector<std::string> fragments;
    };
    const Case cases[] = {
        {"[clocks.c]\nperiod = 0.0\n", 6, {"bad.toml:8: 'clocks.c.period': expected a positive, finite time in s"}},
        {"[clocks.c]\nperiod = -1e-3\n", 6, {"bad.toml:8: 'clocks.c.period': expected a positive, finite time in s"}},
        {"[clocks.c]\nperiod = inf\n", 6, {"bad.toml:8: 'clocks.c.period': expected a finite number"}},
        {"[clocks.c]\nperiod = nan\n", 6, {"bad.toml:8: 'clocks.c.period': expected a finite number"}},
        {"[clocks.c]\noffset = 0.5\n", 6, {"bad.toml:7: 'clocks.c.period': missing; expected the sample time in s"}},
        {"[clocks.c]\nperiod = 1e-3\noffset = -1.0\n", 6, {"bad.toml:9: 'clocks.c.offset': expected a time >= 0 in s"}},
        {clock + "[[equation]]\nclock = \"d\"\neq = \"x = g.y\"\n", 6,
         {"bad.toml:12: 'equation.clock': no clock named 'd'; expected one of: c"}},
        {"[components.h]\nplugin = \"basic_gain_plugin\"\nclock = \"ctl\"\n", 6,
         {"bad.toml:9: 'components.h.clock': no clock named 'ctl'; declare it as [clocks.ctl] with a period"}},
        {clock + "[[previous]]\nvar = \"x\"\nof = \"g.z\"\nclock = \"c\"\n", 6,
         {"bad.toml:13: 'g.z': basic_gain_plugin has no variable 'z'; expected one of: u, y"}},
        {clock + "[[previous]]\nvar = \"x\"\nof = \"nothing\"\nclock = \"c\"\n", 6,
         {"bad.toml:13: 'nothing': expected a variable as instance.variable, or a signal of [variables]"}},
        {clock + "[[equation]]\nclock = \"c\"\neq = \"x = previous(g.w)\"\n", 6,
         {"bad.toml:13: equation \"x = previous(g.w)\": column 14: unknown variable 'g.w': basic_gain_plugin has no variable 'w'"}},
        {clock + "[[equation]]\neq = \"x = previous(g.y)\"\n", 6,
         {"bad.toml:12: equation \"x = previous(g.y)\": column 5: previous() is only allowed in clocked equations"}},
        {clock + "[[equation]]\nclock = \"c\"\neq = \"x = der(g.y)\"\n", 6,
         {"bad.toml:13: equation \"x = der(g.y)\": column 5: der() is only allowed in continuous equations"}},
        {"[clocks.c]\nperiod = 1e-3\n[components.lag]\nplugin = \"basic_lag_plugin\"\nclock = \"c\"\n"
         "parameters = { T = 1.0, k = 1.0 }\n",
         6, {"bad.toml:9: 'lag': on clock 'c', but equation 0 of basic_lag_plugin is differential"}},
        {clock + "[[equation]]\nclock = \"c\"\neq = \"x = g.y\"\n[[equation]]\nclock = \"c\"\neq = \"x = 2 * g.y\"\n", 6,
         {"bad.toml: the equations on clock 'c' are not square: 2 equations, 1 discrete unknown",
          "over-determined: 2 equations constraining only 1 unknown\n    unknowns: x\n", "bad.toml:13: x = g.y\n",
          "bad.toml:16: x = 2 * g.y"}},
        {clock + "[[equation]]\nclock = \"c\"\neq = \"x = 2 * (g.y + \"\n", 6,
         {"bad.toml:13: equation \"x = 2 * (g.y + \": column 16: expected a number, a name, a function call or '('"}},
        {clock + "[[equation]]\nclock = \"c\"\neq = \"x = sinh(g.y)\"\n", 6,
         {"bad.toml:13: equation \"x = sinh(g.y)\": column 5: unknown function 'sinh'; did you mean 'sin'?"}},
        {clock + "[[equation]]\nclock = \"c\"\neq = \"x = g.y + xx\"\n", 6,
         {"bad.toml:13: equation \"x = g.y + xx\": column 11: unknown variable 'xx'"}},
        {"[variables]\ntime = 0.0\n", 6, {"bad.toml:8: 'variables.time': expected a signal name"}},
        {"[simulation]\nstop_time = 1.0\n[clocks.c]\nperiod = 1e-12\n", 6, {"the run would write 2e+12 rows"}},
        // At run time: the clock, the tick, the residual and the equation; no NaN run.
        {"[clocks.c]\nperiod = 1e-3\n[variables]\nx = 0.5\n[[equation]]\nclock = \"c\"\neq = \"x^2 + 1 = 0\"\n", 1,
         {"the tick of clock 'c' at t = 0 did not converge: no convergence in 50 Newton iterations; residual norm ",
          "the equations furthest from holding:\n  equation at ", "bad.toml:13: x^2 + 1 = 0: residual "}},
        {"[variables]\nx = 0.0\n[[equation]]\neq = \"x = sqrt(g.y - 3)\"\n", 1,
         {"bad.toml:10: equation \"x = sqrt(g.y - 3)\": column 5: sqrt() of a negative number"}},
        {clock + "[[equation]]\nclock = \"c\"\neq = \"x = 1 / (g.y - 2)\"\n", 1,
         {"bad.toml:13: equation \"x = 1 / (g.y - 2)\": column 7: division by zero at the tick at t = 0"}},
    };
    Folder dir;
    const std::string csv = (dir / "out.csv").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(csv) << "older trace\n";
        const CommandResult r = zelhost_simulate(dir.write("bad.toml", base + c.text), csv);
        EXPECT_EQ(r.exit, c.exit) << r.output;
        for (const std::string& f : c.fragments) EXPECT_NE(r.output.find(f), std::string::npos) << r.output;
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')).find("nan"), std::string::npos) << r.output;  // the cause leads
        if (c.exit == 6) {
            std::ifstream in(csv);
            std::string first;
            std::getline(in, first);
            EXPECT_EQ(first, "older trace");
        }
    }
}

// The user guide's worked example (docs/user-guide.md, "Sampled-data networks"):
// after each reference step the current settles on the reference (no
// steady-state error), and the voltage is a staircase whose steps fall on the
// ticks.
TEST(SampledData, PiCurrentExampleSettlesOnEachReferenceWithAHeldVoltage) {
    const Outcome o = run(std::string(ZEL_EXAMPLES_DIR) + "/sampled_pi_current/network.toml");
    ASSERT_EQ(o.exit, kSimOk) << o.message;
    const Trace& t = o.result.trace;
    const Recorded i(t, "rl.i"), v(t, "v");
    EXPECT_NEAR(i.after(0.119), 2.0, 1e-4);
    EXPECT_NEAR(i.after(0.2), -1.0, 1e-4);
    EXPECT_NEAR(v.after(0.2), -1.0, 1e-3);  // R i
    std::size_t steps = 0;
    for (std::size_t k = 1; k < t.time.size(); ++k)
        if (t.rows[k][2] != t.rows[k - 1][2]) {
            ++steps;
            EXPECT_EQ(t.time[k], t.time[k - 1]) << "a step of v without its row before";
            EXPECT_EQ(t.time[k], std::round(t.time[k] / 1e-3) * 1e-3) << "v changed between ticks";
        }
    EXPECT_GT(steps, 20u);
    EXPECT_EQ(o.result.stats.ticks, std::vector<long>{201});
}

// A clocked instance's modes are taken at its ticks (the limiter's branch at
// each sample, none of its zero-crossings an integrator event), and its
// assertions checked there, a failure reported with the tick's time.
TEST(SampledData, ClockedInstancesTakeTheirModesAndAssertionsAtTheirTicks) {
    Folder dir;
    const double T = 1e-3;
    const Outcome o = run(dir.write("lim.toml",
                                    "[simulation]\nstop_time = 0.02\nrecord = [\"lim.y\"]\n[clocks.c]\nperiod = 1e-3\n"
                                    "[components.lim]\nplugin = \"basic_limiter_plugin\"\nclock = \"c\"\n"
                                    "parameters = { lo = -0.5, hi = 0.5 }\n"
                                    "[[input]]\nvar = \"lim.u\"\nsine = { amplitude = 1.0, frequency = 50.0 }\n"));
    ASSERT_EQ(o.exit, kSimOk) << o.message;
    EXPECT_EQ(o.result.stats.events, 0);
    const Recorded y(o.result.trace, "lim.y");
    for (int k = 0; k < 20; ++k) {
        const double t = k * T;
        EXPECT_NEAR(y.after(t), std::clamp(std::sin(2 * M_PI * 50 * t), -0.5, 0.5), 1e-7) << "tick " << k;  // u to the tolerance
    }

    const Outcome failed = run(dir.write("cable.toml",
                                         "[simulation]\nstop_time = 0.01\n[clocks.c]\nperiod = 1e-3\noffset = 2e-3\n"
                                         "[components.line]\nplugin = \"cable_plugin\"\nclock = \"c\"\n"
                                         "parameters = { L_len = 0.0, L_r = 0.05 }\n"
                                         "[[reference]]\nvar = \"line.n1_a\"\nvalue = 1.0\n"
                                         "[[reference]]\nvar = \"line.n1_b\"\n[[reference]]\nvar = \"line.n1_c\"\n"
                                         "[[reference]]\nvar = \"line.n2_a\"\n[[reference]]\nvar = \"line.n2_b\"\n"
                                         "[[reference]]\nvar = \"line.n2_c\"\n"));
    EXPECT_EQ(failed.exit, kSimRunFailed);
    EXPECT_NE(failed.message.find("error in line (cable_plugin; its check reads parameter L_len = 0): "
                                  "Brivane.Cable:31:19-31:20: Input must be non zero"),
              std::string::npos)
        << failed.message;
    EXPECT_NE(failed.message.find("at t = 0.002"), std::string::npos) << failed.message;
}
