// Shafts of structural index 2 (tests/sim/netlists/index/): chains of inertias
// joined by ideal gears against the one inertia they reflect to, and the
// structures whose reduction must be refused before anything runs.
//
// The gear's equations w1 = ratio w2 and tau2 = -ratio tau1, with each node's
// torques summing to zero, give for shafts 1..3 and gears of ratios r1, r2
// driven by T at shaft 1 (w2 = w1 / r1, w3 = w1 / (r1 r2)):
//   gear1.tau1 = T - J1 w1',               gear1.tau2 = -r1 gear1.tau1
//   gear2.tau1 = r1 gear1.tau1 - J2 w2',   gear2.tau2 = -r2 gear2.tau1
//   J3 w3' = r2 gear2.tau1 - load(w3)  =>  J_eq w1' = T - load(w3) / (r1 r2),
//   J_eq = J1 + J2 / r1^2 + J3 / (r1 r2)^2.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "command.hpp"
#include "example_support.hpp"
#include "netlist_variant.hpp"

namespace fs = std::filesystem;

namespace {

using zeltest::NetlistVariant;

const std::string kIndex = std::string(ZEL_NETLISTS) + "/index/";

// The chain's parameters, read from its netlist.
struct Chain {
    double T, J1, r1, J2, r2, J3, alpha, w0;
    explicit Chain(const NetlistVariant& n)
        : T(*n.get<double>("input[var=drive.tau_ref].constant")),
          J1(*n.get<double>("components.body1.parameters.J")),
          r1(*n.get<double>("components.gear1.parameters.ratio")),
          J2(*n.get<double>("components.body2.parameters.J")),
          r2(*n.get<double>("components.gear2.parameters.ratio")),
          J3(*n.get<double>("components.body3.parameters.J")),
          alpha(n.get<double>("components.brake.parameters.alpha").value_or(0.0) +
                n.get<double>("components.pump.parameters.alpha").value_or(0.0)),
          w0(*n.get<double>("initial.\"body1.w\"")) {}
    double j_eq() const { return J1 + J2 / (r1 * r1) + J3 / (r1 * r2 * r1 * r2); }
    // The recorded columns (speeds of the three shafts, the gears' torques) from w1 and w1'.
    std::array<double, 7> columns(double w1, double dw1) const {
        const double g1 = T - J1 * dw1;
        const double g2 = r1 * g1 - J2 * dw1 / r1;
        return {w1, w1 / r1, w1 / (r1 * r2), g1, -r1 * g1, g2, -r2 * g2};
    }
};
// The components' typical magnitudes of the recorded columns: speeds, then torques.
constexpr std::array<double, 7> kNominal = {100, 100, 100, 10, 10, 10, 10};

// The netlist at rtol (atol rtol / 100), simplified or not, from a file in the test's own folder.
zelsim::Outcome run(NetlistVariant v, const zeltest::Folder& dir, const std::string& name, double rtol, bool simplify) {
    v.set("simulation.relative_tolerance", rtol).set("simulation.absolute_tolerance", rtol / 100).set("simulation.simplify", simplify);
    return zelex::run_netlist(v.write(dir / (name + ".toml")));
}

// The largest error of trace columns [first, first + n) against the expected rows,
// in tolerance units (rtol times the column's largest expected magnitude, plus
// atol times its typical magnitude), and the largest relative to that magnitude alone.
struct Error {
    double units = 0, relative = 0;
    std::string column;
};
template <std::size_t N>
Error error_of(const zelsim::Trace& t, std::size_t first, const std::vector<std::array<double, N>>& expected, double rtol,
               const std::array<double, N>& nominal) {
    Error e;
    for (std::size_t c = 0; c < N; ++c) {
        double scale = 0, worst = 0;
        for (const auto& row : expected) scale = std::max(scale, std::fabs(row[c]));
        for (std::size_t r = 0; r < expected.size(); ++r) worst = std::max(worst, std::fabs(t.rows[r][first + c] - expected[r][c]));
        const double units = worst / (rtol * scale + rtol / 100 * nominal[c]);
        if (units > e.units) e.units = units, e.column = t.names[first + c];
        e.relative = std::max(e.relative, worst / scale);
    }
    return e;
}

enum class Start { FirstShaft, LastShaft, EveryShaft };
const char* name_of(Start s) {
    return s == Start::FirstShaft ? "w1 given" : s == Start::LastShaft ? "w3 given" : "all given";
}

// The chain's start speeds on one shaft or on all three, consistent through the ratios.
NetlistVariant started(NetlistVariant v, const Chain& c, Start s) {
    if (s == Start::LastShaft) v.erase("initial.\"body1.w\"");
    if (s != Start::FirstShaft) v.set("initial.\"body3.w\"", c.w0 / (c.r1 * c.r2));
    if (s == Start::EveryShaft) v.set("initial.\"body2.w\"", c.w0 / c.r1);
    return v;
}

struct Load {
    const char* chain;      // the geared netlist
    const char* reflected;  // its single inertia
    const char* load;       // the load's instance in both
    // Its coefficient at the driven shaft from the chain's.
    std::function<double(const Chain&)> reflected_alpha;
    // w1' of the single inertia at speed w1.
    std::function<double(const Chain&, double)> acceleration;
    // The single inertia's speed in closed form, for checking the reference itself.
    std::function<double(const Chain&, double)> closed_form;
};

double damper_alpha(const Chain& c) { return c.alpha / std::pow(c.r1 * c.r2, 2); }
double pump_alpha(const Chain& c) { return c.alpha / std::pow(c.r1 * c.r2, 3); }

const Load kLoads[] = {
    // J_eq w1' = T - b w1:  w1 = T/b + (w0 - T/b) exp(-t b / J_eq).
    {"gear_chain_damper.toml", "reflected_damper.toml", "brake", damper_alpha,
     [](const Chain& c, double w) { return (c.T - damper_alpha(c) * w) / c.j_eq(); },
     [](const Chain& c, double t) {
         const double b = damper_alpha(c), end = c.T / b;
         return end + (c.w0 - end) * std::exp(-t * b / c.j_eq());
     }},
    // J_eq w1' = T - a w1^2 from above s = sqrt(T/a): w1 = s (1 + k e) / (1 - k e),
    // e = exp(-2 s a t / J_eq), k = (w0 - s) / (w0 + s).
    {"gear_chain_pump.toml", "reflected_pump.toml", "pump", pump_alpha,
     [](const Chain& c, double w) { return (c.T - pump_alpha(c) * w * w) / c.j_eq(); },
     [](const Chain& c, double t) {
         const double a = pump_alpha(c), s = std::sqrt(c.T / a);
         const double ke = (c.w0 - s) / (c.w0 + s) * std::exp(-2 * s * a * t / c.j_eq());
         return s * (1 + ke) / (1 - ke);
     }},
};

}  // namespace

// Every shaft's speed and every gear torque of a geared chain follow its
// reflected single inertia: the damper's against the closed form, the pump's
// against the single-inertia run (itself checked against its closed form), with
// simplify on and off, the start speed on the first shaft, the last or all,
// within 10 tolerance units that shrink with rtol, in about the steps the single
// inertia takes.
TEST(GearChain, EveryShaftFollowsTheReflectedSingleInertia) {
    const zeltest::Folder dir;
    for (const Load& load : kLoads) {
        const NetlistVariant chain_net = NetlistVariant::from_file(kIndex + load.chain);
        const Chain c(chain_net);
        NetlistVariant single = NetlistVariant::from_file(kIndex + load.reflected);
        single.set("components.body.parameters.J", c.j_eq())
            .set("components." + std::string(load.load) + ".parameters.alpha", load.reflected_alpha(c))
            .set("initial.\"body.w\"", c.w0);
        for (const bool simplify : {true, false}) {
            for (const Start start : {Start::FirstShaft, Start::LastShaft, Start::EveryShaft}) {
                double previous_relative = 0;
                for (const double rtol : {1e-6, 1e-8}) {
                    SCOPED_TRACE(std::string(load.chain) + (simplify ? ", simplified, " : ", full, ") + name_of(start) +
                                 ", rtol " + std::to_string(rtol));
                    ZELEX_RUN_OUTCOME(ref, run(single, dir, "reflected", rtol, simplify));
                    const zelsim::Outcome geared = run(started(chain_net, c, start), dir, "chain", rtol, simplify);
                    if (geared.exit != zelsim::kSimOk) {  // the other cases still run, for their figures
                        ADD_FAILURE() << geared.message;
                        continue;
                    }
                    const zelsim::Trace& rt = ref.result.trace;
                    const zelsim::Trace& gt = geared.result.trace;
                    ASSERT_EQ(rt.time, gt.time);
                    std::vector<std::array<double, 1>> closed;
                    std::vector<std::array<double, 7>> expected;
                    for (std::size_t r = 0; r < rt.time.size(); ++r) {
                        closed.push_back({load.closed_form(c, rt.time[r])});
                        // The damper's chain against the closed form; the pump's against the single run.
                        const double w1 = load.load == std::string("brake") ? closed.back()[0] : rt.rows[r][0];
                        expected.push_back(c.columns(w1, load.acceleration(c, w1)));
                    }
                    const Error ref_error = error_of<1>(rt, 0, closed, rtol, {100});
                    const Error e = error_of<7>(gt, 0, expected, rtol, kNominal);
                    const long ref_steps = ref.result.stats.steps, steps = geared.result.stats.steps;
                    std::printf("%-24s %-10s %-9s rtol %.0e: %5.2f units (%s), steps %ld; single inertia %5.2f units, steps %ld\n",
                                load.chain, simplify ? "simplified" : "full", name_of(start), rtol, e.units,
                                e.column.c_str(), steps, ref_error.units, ref_steps);
                    EXPECT_LE(ref_error.units, 10.0);
                    EXPECT_LE(e.units, 10.0) << e.column;
                    EXPECT_LE(steps, 1.5 * ref_steps);
                    EXPECT_GE(1.5 * steps, ref_steps);
                    if (previous_relative > 0) {
                        EXPECT_LT(e.relative, previous_relative / 10);
                    }
                    previous_relative = e.relative;
                }
            }
        }
    }
}

// A speed source turning an inertia and, through a gear, a second one fixes
// both speeds: the source's rate gives their accelerations, and its torque is
// (J1 + J2 / ratio^2) times that rate, the gear's J2 / ratio^2 of it.
TEST(GearChain, ASpeedSourceDrivesThroughAGearWithTheReflectedInertia) {
    const NetlistVariant net = NetlistVariant::from_file(kIndex + "speed_source_gear.toml");
    const double J1 = *net.get<double>("components.body1.parameters.J"), J2 = *net.get<double>("components.body2.parameters.J");
    const double r = *net.get<double>("components.gear.parameters.ratio");
    const double A = *net.get<double>("input[var=src.w_ref].sine.amplitude");
    const double f = *net.get<double>("input[var=src.w_ref].sine.frequency");
    const double omega = 2 * std::numbers::pi * f;
    const zeltest::Folder dir;
    for (const bool simplify : {true, false}) {
        SCOPED_TRACE(simplify ? "simplified" : "full");
        const double rtol = 1e-6;
        ZELEX_RUN_OUTCOME(o, run(net, dir, "speed_source_gear", rtol, simplify));
        const zelsim::Trace& t = o.result.trace;
        ASSERT_EQ(t.names, (std::vector<std::string>{"body1.w", "body2.w", "src.tau", "gear.tau1", "gear.tau2"}));
        std::vector<std::array<double, 5>> expected;
        for (const double time : t.time) {
            const double w = A * std::sin(omega * time), dw = A * omega * std::cos(omega * time);
            const double tau1 = J2 / (r * r) * dw;
            expected.push_back({w, w / r, J1 * dw + tau1, tau1, -r * tau1});
        }
        const Error e = error_of<5>(t, 0, expected, rtol, {100, 100, 10, 10, 10});
        std::printf("speed_source_gear %-10s: %5.2f units (%s), steps %ld\n", simplify ? "simplified" : "full", e.units,
                    e.column.c_str(), o.result.stats.steps);
        EXPECT_LE(e.units, 10.0) << e.column;
    }
}

// Structures the reduction cannot take are refused by `zelhost simulate` before
// anything runs (exit 6, no trace written), naming the equations and why.
TEST(GearChain, StructuresTheReductionCannotTakeAreRefused) {
    struct Case {
        const char* netlist;
        std::vector<const char*> fragments;  // each must appear in the output
    };
    const Case cases[] = {
        // w1 = 3 w2 against [initial] 6 and 1.
        {"gear_contradicting_start.toml",
         {"gear_contradicting_start.toml", "contradict", "gear equation 0 (basic_gear_plugin)", "body1.w = 6", "body2.w = 1"}},
        // The spring's der(phi) = w1 - w2 differentiated, and its input twice.
        {"twist_input.toml",
         {"twist_input.toml", "cannot be differentiated", "spring equation 0 (basic_spring_damper_plugin): it holds derivatives",
          "second derivatives", "input spring.phi at ", "twist_input.toml:23", "differentiated 2 times"}},
        // A netlist equation with der() in it differentiated, and its input twice.
        {"angle_input.toml",
         {"cannot be differentiated", "angle_input.toml:25: der(theta) = body.w: it holds der()", "second derivatives",
          "input theta at ", "angle_input.toml:27", "differentiated 2 times"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.netlist);
        const zeltest::Folder dir;
        const fs::path csv = dir / "trace.csv";
        const zeltest::CommandResult r =
            zeltest::run_zelhost("simulate --quiet --csv " + csv.string() + " " + kIndex + c.netlist);
        EXPECT_EQ(r.exit, 6) << r.output;
        for (const char* f : c.fragments) EXPECT_NE(r.output.find(f), std::string::npos) << f << "\n" << r.output;
        EXPECT_TRUE(fs::is_empty(dir.path())) << "written: " << (fs::exists(csv) ? csv.string() : "a temporary trace");
    }
}

// The shaft whose start speed the netlist gives stays the state, the other two
// become dummy derivatives, and the gears' speed equations hold within a
// tolerance unit all along (the run's summary).
TEST(GearChain, TheShaftGivenAStartSpeedStaysTheState) {
    const NetlistVariant net = NetlistVariant::from_file(kIndex + "gear_chain_damper.toml");
    const Chain c(net);
    struct Case {
        Start start;
        const char* states;  // as the summary names them
    };
    const Case cases[] = {
        {Start::FirstShaft, "states body1.w; body2.w, body3.w are dummy derivatives"},
        {Start::LastShaft, "states body3.w; body1.w, body2.w are dummy derivatives"},
    };
    const zeltest::Folder dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(name_of(k.start));
        const std::string path = started(net, c, k.start).write(dir / "chain.toml");
        const zeltest::CommandResult r = zeltest::run_zelhost("simulate --csv /dev/null " + path);
        ASSERT_EQ(r.exit, 0) << r.output;
        EXPECT_NE(r.output.find("index 2: gear1 equation 0 (basic_gear_plugin) differentiated once, gear2 equation 0 "
                                "(basic_gear_plugin) differentiated once; "),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(k.states), std::string::npos) << r.output;
        const std::string tag = "constraints: largest violation ";
        const std::size_t at = r.output.find(tag);
        ASSERT_NE(at, std::string::npos) << r.output;
        EXPECT_LT(std::stod(r.output.substr(at + tag.size())), 1.0) << r.output;
        EXPECT_NE(r.output.find(" tolerance units in gear", at), std::string::npos) << r.output;
    }
}
