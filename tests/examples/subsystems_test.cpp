// Independent subsystems, each integrated by its own solver, against the
// whole network under one solver; and where a located root switches modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "network_loader.hpp"
#include "simulate.hpp"
#include "trace_compare.hpp"

using namespace zelsim;

namespace {

std::string g(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

std::string simulation(double stop, double interval, double rtol, double atol, const std::string& record,
                       double max_step = 0) {
    return "[simulation]\nstop_time = " + g(stop) + "\noutput_interval = " + g(interval) +
           "\nrelative_tolerance = " + g(rtol) + "\nabsolute_tolerance = " + g(atol) + "\nrecord = [" + record + "]\n" +
           (max_step > 0 ? "max_step = " + g(max_step) + "\n" : "") + "\n";
}

// Rotational friction against a housing, w2 = 2 sin(2 pi (t + shift)): the
// band edge |w2| = 0.5 is crossed where sin = +-1/4.
std::string friction(int i, double shift) {
    const std::string f = "f" + std::to_string(i);
    return "[components." + f + "]\nplugin = \"rotational_friction_plugin\"\n"
           "parameters = { brkwy_trq = 2.0, Col_trq = 1.5, visc_coef = 0.1, trans_coef = 3.0, vel_thr = 0.5, "
           "brkwy_trq_th = 1.2 }\n"
           "[[input]]\nvar = \"" + f + ".w2\"\nsine = { amplitude = 2.0, frequency = 1.0, phase = " +
           g(2 * M_PI * shift) + " }\n";
}

// A three-phase source ramped up to 20 Hz (src<i>) and a machine whose inertia is J (motor<i>) on it.
std::string source(int i) {
    const std::string s = "src" + std::to_string(i);
    std::string t = "[components." + s + "]\nplugin = \"controlled_voltage_plugin\"\n";
    for (const char* ph : {"a", "b", "c"}) t += "[[reference]]\nvar = \"" + s + ".n1_" + ph + "\"\n";
    return t + "[[input]]\nvar = \"" + s + ".freq\"\nramp = { start = 0.0, stop = 0.6, from = 0.0, to = 20.0 }\n"
               "[[input]]\nvar = \"" + s + ".amp\"\nramp = { start = 0.0, stop = 0.6, from = 1.0, to = 21.0 }\n";
}
std::string machine(int i, int on_source, double J) {
    const std::string m = "motor" + std::to_string(i), s = "src" + std::to_string(on_source);
    std::string t = "[components." + m + "]\nplugin = \"pmsm_1_0_load_plugin\"\nparameters = { nPolePairs = 4, "
                    "pm_flux_linkage = 0.1, Ld = 2e-3, Lq = 3e-3, Rs = 0.5, J = " + g(J) +
                    ", shift_3ph = [0.0, -2.0943951023931953, 2.0943951023931953], mat = [1.0, 1.0, 1.0] }\n";
    for (const char* ph : {"a", "b", "c"})
        t += "[[connect]]\nvars = [\"" + s + ".v_" + ph + "\", \"" + m + ".v" + ph + "\"]\n";
    return t;
}
// The [initial] table of machines 0 .. machines-1 and sources 0 .. sources-1.
std::string at_rest(int machines, int sources) {
    std::string t = "[initial]\n";
    for (int i = 0; i < machines; ++i)
        for (const char* v : {"w", "angle", "id", "iq"}) t += "\"motor" + std::to_string(i) + "." + v + "\" = 0.0\n";
    for (int i = 0; i < sources; ++i) t += "\"src" + std::to_string(i) + ".theta\" = 0.0\n";
    return t;
}
std::string drives(int k) {
    std::string t;
    for (int i = 0; i < k; ++i) t += source(i) + machine(i, i, 1e-3 * (1.0 + 0.25 * i));
    return t + at_rest(k, k);
}

struct Ran {
    SimResult result;
    std::size_t unknowns = 0;
};

Ran run(const std::string& name, const std::string& text, bool decompose) {
    const std::string path = testing::TempDir() + "/" + name + ".toml";
    std::ofstream(path) << text;
    const auto loaded = load_network(path, ZEL_BUILD_MANIFEST);
    SimOptions opt;
    opt.decompose = decompose;
    return {simulate(*loaded->network, loaded->netlist, opt), loaded->network->size()};
}

}  // namespace

// The same network under one solver and split into its independent parts:
// the same trajectories to within the tolerances, and the parts counted.
TEST(Subsystems, IndependentPartsFollowTheWholeNetworksTrajectories) {
    struct Case {
        const char* name;
        std::string text;
        long subsystems;
        double rtol, atol;
    };
    const Case cases[] = {
        // The second housing jumps: two rows at the jump, with both parts' columns.
        {"two_frictions", simulation(1.0, 1e-2, 1e-6, 1e-8, "\"f0.tau\", \"f1.tau\"") + friction(0, 0.0) +
                              friction(1, 0.3) + "[[input]]\nvar = \"f0.w1\"\nconstant = 0.0\n[[input]]\nvar = \"f1.w1\"\n"
                              "step = { time = 0.37, before = 0.0, after = 0.2 }\n",
         2, 1e-6, 1e-8},
        {"friction_and_drive", simulation(0.6, 4e-3, 1e-6, 1e-8, "\"motor0.w\", \"f0.tau\", \"motor0.iq\"") + drives(1) +
                                   friction(0, 0.1) + "[[input]]\nvar = \"f0.w1\"\nconstant = 0.0\n",
         2, 1e-6, 1e-8},
        // Every unknown recorded: the columns come from both parts in the whole network's order.
        {"friction_and_drive_all", simulation(0.3, 1e-3, 1e-6, 1e-8, "") + drives(1) + friction(0, 0.1) +
                                       "[[input]]\nvar = \"f0.w1\"\nconstant = 0.0\n",
         2, 1e-6, 1e-8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran whole = run(c.name, c.text, false), split = run(c.name, c.text, true);
        ASSERT_TRUE(whole.result.ok) << whole.result.error;
        ASSERT_TRUE(split.result.ok) << split.result.error;
        EXPECT_EQ(whole.result.stats.subsystems, 1);
        EXPECT_EQ(split.result.stats.subsystems, c.subsystems);
        EXPECT_EQ(split.result.trace.names, whole.result.trace.names);
        EXPECT_EQ(split.result.stats.events, whole.result.stats.events);
        EXPECT_EQ(split.result.trace.time.size(), whole.result.trace.time.size());
        EXPECT_EQ(split.result.stats.time_events, whole.result.stats.time_events);
        EXPECT_LT(zeltest::deviation(whole.result.trace, split.result.trace, c.rtol, c.atol), 100.0);
        EXPECT_TRUE(std::is_sorted(split.result.trace.time.begin(), split.result.trace.time.end()));
    }
}

// A run of several parts that stops early: the rows every part has reached, in time order, the last where it stopped.
TEST(Subsystems, ARunOfPartsStoppedEarlyEndsItsTraceWhereEveryPartHasReached) {
    const std::string text = simulation(1.0, 1e-2, 1e-6, 1e-8, "\"f0.tau\", \"f1.tau\"") + "max_steps = 60\n" +
                             friction(0, 0.0) + friction(1, 0.3) +
                             "[[input]]\nvar = \"f0.w1\"\nconstant = 0.0\n[[input]]\nvar = \"f1.w1\"\nconstant = 0.0\n";
    const Ran r = run("frictions_limited", text, true);
    EXPECT_EQ(r.result.ending, Ending::Limited);
    EXPECT_NE(r.result.error.find("the step limit of 60 steps (simulation.max_steps) was reached at t = "), std::string::npos)
        << r.result.error;
    const Trace& t = r.result.trace;
    ASSERT_GT(t.time.size(), 2u);
    EXPECT_TRUE(std::is_sorted(t.time.begin(), t.time.end()));
    EXPECT_GT(t.time.back(), 0.0);
    EXPECT_EQ(t.time.back(), r.result.end_time);
    EXPECT_LT(t.time.back(), 1.0);
}

// A part is integrated as it would be alone: the same steps, bit for bit.
// Parts without zero-crossings share one solver, and a network of one
// component runs as one, split or not.
TEST(Subsystems, APartRunsAsItWouldAloneAndPartsWithoutEventsShareASolver) {
    const std::string settings = simulation(0.2, 4e-3, 1e-6, 1e-8, "\"motor0.w\", \"motor0.id\"");
    const std::string housings = "[[input]]\nvar = \"f0.w1\"\nconstant = 0.0\n[[input]]\nvar = \"f1.w1\"\nconstant = 0.0\n";
    const Ran alone = run("drive_alone", settings + drives(1), true);
    const Ran beside = run("drive_beside", settings + drives(1) + friction(0, 0.0) + friction(1, 0.3) + housings, true);
    ASSERT_TRUE(alone.result.ok && beside.result.ok);
    EXPECT_EQ(beside.result.stats.subsystems, 3);
    EXPECT_GT(beside.result.stats.events, 0);
    // The frictions record nothing: their events add no rows.
    EXPECT_EQ(beside.result.trace.time, alone.result.trace.time);
    EXPECT_EQ(beside.result.trace.rows, alone.result.trace.rows);

    const std::string apart = settings + drives(2);
    const Ran two = run("drives_apart", apart, true), whole = run("drives_apart", apart, false);
    ASSERT_TRUE(two.result.ok) << two.result.error;
    EXPECT_EQ(two.result.stats.subsystems, 1);
    EXPECT_EQ(two.result.stats.steps, whole.result.stats.steps);
    EXPECT_EQ(two.result.trace.rows, whole.result.trace.rows);

    // A friction instance on a second machine's shaft, the machine on the first one's source: one component.
    const std::string coupled = settings + source(0) + machine(0, 0, 1e-3) + machine(1, 0, 1.25e-3) + at_rest(2, 1) +
                                friction(0, 0.0) + "[[connect]]\nvars = [\"f0.w1\", \"motor1.w\"]\n";
    const Ran split = run("drives_coupled", coupled, true), one = run("drives_coupled", coupled, false);
    ASSERT_TRUE(split.result.ok) << split.result.error;
    EXPECT_EQ(split.result.stats.subsystems, 1);
    EXPECT_EQ(split.result.stats.steps, one.result.stats.steps);
    EXPECT_EQ(split.result.trace.rows, one.result.trace.rows);
}

// K identical frictions, each a part of its own with events at the same
// instants: a part that records nothing adds no rows at its events, and the
// parts whose events share an instant share its row. The trace is the one
// copy's, row for row, whichever copies are recorded.
TEST(Subsystems, CopiesOfAPartAddNoRowsAtTheirCommonEvents) {
    const auto copies = [](int k, const std::string& record) {
        std::string t = simulation(1.0, 1e-2, 1e-6, 1e-8, record);
        for (int i = 0; i < k; ++i)
            t += friction(i, 0.0) + "[[input]]\nvar = \"f" + std::to_string(i) + ".w1\"\nconstant = 0.0\n";
        return t;
    };
    const std::string first = "\"f0.tau\", \"f0.w2\"";
    const Ran one = run("friction_copy", copies(1, first), true);
    ASSERT_TRUE(one.result.ok) << one.result.error;
    const Trace& a = one.result.trace;
    ASSERT_EQ(a.event_times.size(), 4u);  // |2 sin(2 pi t)| = 0.5 four times a period
    struct Case {
        int k;
        std::string record;
        int recorded;  // the copies in the record list, f0 first
    };
    const Case cases[] = {{10, first, 1}, {3, first + ", \"f1.tau\", \"f1.w2\", \"f2.tau\", \"f2.w2\"", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("K = " + std::to_string(c.k) + ", recorded " + std::to_string(c.recorded));
        const Ran r = run("friction_copies", copies(c.k, c.record), true);
        ASSERT_TRUE(r.result.ok) << r.result.error;
        EXPECT_EQ(r.result.stats.subsystems, c.k);
        EXPECT_EQ(r.result.stats.events, 4 * c.k);
        const Trace& b = r.result.trace;
        EXPECT_EQ(r.result.stats.rows, one.result.stats.rows);
        EXPECT_EQ(b.time, a.time);
        if (b.time != a.time) continue;
        for (std::size_t row = 0; row < b.time.size(); ++row)
            for (int copy = 0; copy < c.recorded; ++copy) {
                const auto at = b.rows[row].begin() + 2 * copy;
                EXPECT_EQ(std::vector<double>(at, at + 2), a.rows[row]) << "f" << copy << " at t = " << b.time[row];
            }
    }
}

// Two friction instances in one component (their housings joined), the
// second's shaft 2 ms ahead of the first's, so that their band-edge crossings
// fall within one step of each other. Each switches at its own crossing,
// sin(2 pi (t + shift)) = +-1/4, and the events are the crossings whatever
// the step size.
TEST(Subsystems, EachInstanceSwitchesAtItsOwnCrossing) {
    const double shift[] = {0.0, 0.002};
    const double a = std::asin(0.25) / (2 * M_PI);
    std::vector<double> expected;
    for (double s : shift)
        for (double c : {a, 0.5 - a, 0.5 + a, 1.0 - a}) expected.push_back(c - s);
    std::sort(expected.begin(), expected.end());
    for (double max_step : {0.0, 0.05, 0.003}) {
        SCOPED_TRACE("max_step " + g(max_step));
        const std::string text = simulation(1.0, 5e-4, 1e-8, 1e-10, "\"f0.tau\", \"f0.w2\", \"f1.tau\", \"f1.w2\"", max_step) +
                                 friction(0, shift[0]) + friction(1, shift[1]) +
                                 "[[input]]\nvar = \"f0.w1\"\nconstant = 0.0\n[[connect]]\nvars = [\"f0.w1\", \"f1.w1\"]\n";
        const Ran r = run("frictions_joined", text, true);
        ASSERT_TRUE(r.result.ok) << r.result.error;
        EXPECT_EQ(r.result.stats.subsystems, 1);
        const std::vector<double>& events = r.result.trace.event_times;
        ASSERT_EQ(events.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(events[k], expected[k], 1e-7) << k;
        // Inside the band the torque is linear in w: tau = w * brkwy_trq_th / vel_thr.
        const Trace& t = r.result.trace;
        for (std::size_t row = 0; row < t.time.size(); ++row)
            for (std::size_t c : {0u, 2u})
                if (std::fabs(t.rows[row][c + 1]) < 0.499) {
                    EXPECT_NEAR(t.rows[row][c], t.rows[row][c + 1] * 1.2 / 0.5, 1e-6) << t.names[c] << " at " << t.time[row];
                }
    }
}
