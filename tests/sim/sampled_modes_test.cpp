// `zelhost modes`, `linearize` and `steady` on sampled-data networks: the
// poles of the map over one period against the closed loop's characteristic
// polynomial and a discrete filter's denominator, worked out here by hand, and
// bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"

namespace {

using cplx = std::complex<double>;

using zeltest::CommandResult;
using zeltest::slurp;
CommandResult zelhost(const std::string& args) { return zeltest::run_zelhost(args); }

std::string number(double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

using zeltest::Folder;

// A row of the poles table: z, |z|, its angle and s = ln(z)/T ("-inf" for z = 0).
struct Pole {
    cplx z, s;
    double magnitude, angle;
    std::string participants;
};

std::vector<Pole> poles(const std::string& table) {
    std::vector<Pole> out;
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        int index = 0;
        double zr = 0, zi = 0, mag = 0, angle = 0;
        char zsign = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%d %lf %c j%lf %lf %lf %n", &index, &zr, &zsign, &zi, &mag, &angle, &used) != 6)
            continue;
        Pole p{cplx(zr, zsign == '-' ? -zi : zi), cplx(-INFINITY, 0), mag, angle, ""};
        double sr = 0, si = 0;
        char ssign = 0;
        int rest = 0;
        const char* tail = line.c_str() + used;
        if (std::sscanf(tail, "%lf %c j%lf %n", &sr, &ssign, &si, &rest) == 3) p.s = cplx(sr, ssign == '-' ? -si : si);
        p.participants = tail;
        out.push_back(p);
    }
    return out;
}

const std::string kPiExample = std::string(ZEL_EXAMPLES) + "/sampled_pi_current/network.toml";

}  // namespace

// The PI current loop of examples/sampled_pi_current (R = 1, L = 10 mH,
// T = 1 ms, Kp = 5, Ki = 500). Over one period the held voltage v_k drives the
// R-L branch: i_{k+1} = a i_k + b v_k with a = e^{-RT/L}, b = (1 - a)/R (the
// ZOH discretisation), P(z) = b / (z - a). The controller at tick k: e_k =
// r_k - i_k, xi_k = xi_{k-1} + Ki T e_k, v_k = Kp e_k + xi_k, so
// C(z) = Kp + Ki T z / (z - 1). The closed loop's poles are the roots of
// 1 + C P = 0:
//   (z - a)(z - 1) + b (Kp (z - 1) + Ki T z) = 0
//   z^2 - (1 + a - b (Kp + Ki T)) z + (a - b Kp) = 0.
// The sampled state also holds e, xi and previous(xi), which the next tick
// recomputes from the sample: the map has three more poles, at the origin.
TEST(SampledModes, PiCurrentLoopPolesAreTheRootsOfTheZohClosedLoop) {
    const double R = 1, L = 10e-3, T = 1e-3, kp = 5, ki = 500;
    const double a = std::exp(-R * T / L), b = (1 - a) / R;
    const double p1 = -(1 + a - b * (kp + ki * T)), p0 = a - b * kp;
    const cplx d = std::sqrt(cplx(p1 * p1 - 4 * p0));
    std::array<cplx, 2> roots{(-p1 + d) / 2.0, (-p1 - d) / 2.0};
    std::sort(roots.begin(), roots.end(), [](cplx x, cplx y) { return std::abs(x) > std::abs(y); });

    // At rest (the fixed point from the start values, the reference 0) and in
    // the middle of the 2 A step: the loop is linear, the poles the same.
    for (const std::string point : {"", "--at 0.05", "--at 0.0505"}) {
        const CommandResult r = zelhost("modes " + kPiExample + " " + point);
        ASSERT_EQ(r.exit, 0) << r.output;
        const std::vector<Pole> p = poles(r.output);
        ASSERT_EQ(p.size(), 5u) << r.output;
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(std::abs(p[k].z - roots[k]), 0.0, 1e-7) << point << "\n" << r.output;
            EXPECT_NEAR(p[k].magnitude, std::abs(roots[k]), 1e-7) << point;
            const cplx s = std::log(roots[k]) / T;
            EXPECT_NEAR(std::abs(p[k].s - s), 0.0, 1e-4 * std::abs(s)) << point;
        }
        for (std::size_t k = 2; k < 5; ++k) EXPECT_EQ(p[k].z, cplx(0)) << point << "\n" << r.output;
        EXPECT_NE(p[0].participants.find("previous(xi)"), std::string::npos) << r.output;
        EXPECT_NE(p[1].participants.find("rl.i"), std::string::npos) << r.output;
    }
    EXPECT_NE(zelhost("modes " + kPiExample + " --at 0.0505").output.find("just after the tick at t = 0.05\n"),
              std::string::npos);
}

// The discrete-time system the JSON gives: the current's row is the ZOH
// discretisation (a, b), the voltage's the controller's gain on the sample
// (-(Kp + Ki T) a, ...) and the reference's Gamma (Kp + Ki T); the point is
// the fixed point, 0 for a reference at 0.
TEST(SampledModes, LinearizeWritesTheZohDiscretisedLoop) {
    const double T = 1e-3, kp = 5, ki = 500, a = std::exp(-0.1), b = 1 - a;
    Folder dir;
    const std::string out = (dir / "pi.json").string();
    const CommandResult r = zelhost("linearize " + kPiExample + " --out " + out);
    ASSERT_EQ(r.exit, 0) << r.output;
    const nlohmann::json j = nlohmann::json::parse(slurp(out));
    EXPECT_DOUBLE_EQ(j["sample_period"].get<double>(), T);
    const auto states = j["sampled_states"].get<std::vector<std::string>>();
    auto at = [&](const std::string& name) {
        const auto k = std::find(states.begin(), states.end(), name);
        EXPECT_NE(k, states.end()) << name;
        return static_cast<std::size_t>(k - states.begin());
    };
    const std::size_t i = at("rl.i"), v = at("rl.n1"), xi = at("xi"), prev = at("previous(xi)");
    const auto& phi = j["Phi"];
    ASSERT_EQ(phi.size(), states.size());
    EXPECT_NEAR(phi[i][i].get<double>(), a, 1e-8);
    EXPECT_NEAR(phi[i][v].get<double>(), b, 1e-8);
    EXPECT_NEAR(phi[v][i].get<double>(), -(kp + ki * T) * a, 1e-7);
    EXPECT_NEAR(phi[v][prev].get<double>(), 1.0, 1e-12);
    EXPECT_NEAR(phi[xi][xi].get<double>(), 0.0, 1e-12);  // recomputed at every tick
    const auto inputs = j["inputs"].get<std::vector<std::string>>();
    ASSERT_EQ(inputs, std::vector<std::string>{"r"});
    EXPECT_NEAR(j["Gamma"][v][0].get<double>(), kp + ki * T, 1e-9);
    EXPECT_NEAR(j["Gamma"][i][0].get<double>(), 0.0, 1e-12);  // seen by the tick only
    for (const auto& x : j["sampled_point"]) EXPECT_NEAR(x.get<double>(), 0.0, 1e-12);
    // The continuous part's C selects its own unknowns: the held voltage is not one of them.
    EXPECT_EQ(j["outputs"], (nlohmann::json{"r", "rl.i"}));
    for (const auto& c : j["C"]) EXPECT_LT(c[1].get<int>(), j["n"].get<int>());
}

// The loop's response from the reference to the current at z = e^{j w T}.
// With I = P C (R - I), T(z) = b C / (z - a + b C) takes r_k as sampled at
// tick k; the map's input u_k is held over (t_k, t_{k+1}] and first sampled at
// t_{k+1}, so r_k = u_{k-1} and I / U = T(z) / z. Up to half the sampling
// rate, where the response is real.
TEST(SampledModes, BodeOfThePiLoopIsItsClosedLoopPulseTransferFunction) {
    const double T = 1e-3, kp = 5, ki = 500, a = std::exp(-0.1), b = 1 - a;
    Folder dir;
    const std::string csv = (dir / "pi_bode.csv").string();
    const CommandResult r =
        zelhost("bode " + kPiExample + " --input r --output rl.i --from 1 --to 500 --points 9 --csv " + csv);
    ASSERT_EQ(r.exit, 0) << r.output;
    std::istringstream in(slurp(csv));
    std::string line;
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        double f = 0, mag = 0, db = 0, phase = 0, re = 0, im = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf", &f, &mag, &db, &phase, &re, &im), 6) << line;
        const cplx z = std::exp(cplx(0, 2 * M_PI * f * T));
        const cplx c = kp + ki * T * z / (z - 1.0);
        const cplx h = b * c / (z - a + b * c) / z;
        EXPECT_NEAR(std::abs(cplx(re, im) - h), 0.0, 1e-7) << f;
        ++rows;
    }
    EXPECT_EQ(rows, 9);
}

// lowpass_tf_plugin's Tustin coefficients on a clock, the filter in one
// netlist equation (tests/sim/sampled_data_test.cpp): y_k = b0 u_k + b1 u_{k-1}
// + b2 u_{k-2} - a1 y_{k-1} - a2 y_{k-2}. Its poles are the roots of
// z^2 + a1 z + a2, the rest of the state (coefficients, delayed inputs) at the
// origin. No continuous state (the inputs are algebraic, following the held
// values at once): the map is the tick alone. The overdamped
// case has a pole on the negative real axis (Tustin maps s < -2/T there):
// its continuous equivalent lies at the half sampling rate, Im s = pi/T, the
// edge of the principal band every s is taken in.
TEST(SampledModes, DiscreteLowPassPolesAreTheRootsOfItsDenominator) {
    struct Case {
        double T, w, z;
    };
    for (const Case c : {Case{1e-3, 400, 0.7}, Case{2e-4, 2000, 0.3}, Case{1e-3, 2000, 1.5}}) {
        Folder dir;
        const std::string netlist = dir.write(
            "lp.toml",
            "[simulation]\nstop_time = 0.01\n[clocks.ctrl]\nperiod = " + number(c.T) +
                "\n[variables]\nu = 0.0\ny = 0.0\nu1 = 0.0\ny1 = 0.0\n"
                "[components.lp]\nplugin = \"lowpass_tf_plugin\"\nclock = \"ctrl\"\nparameters = { t = " +
                number(c.T) + ", z = " + number(c.z) + " }\n[[input]]\nvar = \"lp.w\"\nconstant = " + number(c.w) +
                "\n[[input]]\nvar = \"u\"\nconstant = 1.0\n[[equation]]\nclock = \"ctrl\"\n"
                "eq = \"y = lp.b0*u + lp.b1*previous(u) + lp.b2*previous(u1) - lp.a1*previous(y) - "
                "lp.a2*previous(y1)\"\n"
                "[[previous]]\nvar = \"u1\"\nof = \"u\"\nclock = \"ctrl\"\n"
                "[[previous]]\nvar = \"y1\"\nof = \"y\"\nclock = \"ctrl\"\n");
        const double W = c.w * c.T, a0 = W * W + 4 * c.z * W + 4;
        const double a1 = (2 * W * W - 8) / a0, a2 = (W * W - 4 * c.z * W + 4) / a0;
        const cplx d = std::sqrt(cplx(a1 * a1 - 4 * a2));
        const CommandResult r = zelhost("modes " + netlist);
        ASSERT_EQ(r.exit, 0) << r.output;
        const std::vector<Pole> p = poles(r.output);
        ASSERT_GE(p.size(), 3u) << r.output;
        for (const cplx root : {(-a1 + d) / 2.0, (-a1 - d) / 2.0}) {  // the two least damped, in either order
            EXPECT_NEAR(std::min(std::abs(p[0].z - root), std::abs(p[1].z - root)), 0.0, 1e-9) << c.z << "\n" << r.output;  // as printed, 10 digits
        }
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(std::abs(std::exp(p[k].s * c.T) - p[k].z), 0.0, 1e-8) << r.output;
            EXPECT_LE(std::fabs(p[k].s.imag()), M_PI / c.T * (1 + 1e-9)) << r.output;
        }
        for (std::size_t k = 2; k < p.size(); ++k) EXPECT_EQ(p[k].z, cplx(0)) << r.output;
        // The fixed point: the DC gain 1.
        const CommandResult s = zelhost("steady " + netlist);
        EXPECT_NE(s.output.find("  y = 1\n"), std::string::npos) << s.output;
    }
}

// Two commensurate clocks: a = 0.5 previous(a) + 1 every 1 ms, b = 0.5
// previous(b) + a every 3 ms, and no continuous unknown at all: the map is
// three ticks, the last of both clocks together. Over 3 ms a's deviation
// decays by 0.5^3, b's by 0.5.
TEST(SampledModes, CommensurateClocksShareTheirCommonPeriod) {
    Folder dir;
    const std::string netlist = dir.write(
        "two.toml",
        "[simulation]\nstop_time = 0.01\n[clocks.fast]\nperiod = 1e-3\n[clocks.slow]\nperiod = 3e-3\n"
        "[variables]\na = 0.0\nb = 0.0\n[[equation]]\nclock = \"fast\"\neq = \"a = 0.5 * previous(a) + 1\"\n"
        "[[equation]]\nclock = \"slow\"\neq = \"b = 0.5 * previous(b) + a\"\n");
    const CommandResult r = zelhost("modes " + netlist);
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("poles of the sampled map over T = 0.003"), std::string::npos) << r.output;
    const std::vector<Pole> p = poles(r.output);
    ASSERT_EQ(p.size(), 4u) << r.output;
    EXPECT_NEAR(std::abs(p[0].z - 0.5), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(p[1].z - 0.125), 0.0, 1e-12);
    EXPECT_NE(p[0].participants.find("previous(b)@slow"), std::string::npos) << r.output;
}

TEST(SampledModes, BadInputIsNamedAndNothingIsWritten) {
    Folder dir;
    const std::string clocks =
        "[simulation]\nstop_time = 0.01\n[clocks.fast]\nperiod = 1e-3\n[clocks.slow]\nperiod = 3.14159e-3\n"
        "[variables]\na = 0.0\nb = 0.0\n[[equation]]\nclock = \"fast\"\neq = \"a = 0.5 * previous(a) + 1\"\n"
        "[[equation]]\nclock = \"slow\"\neq = \"b = 0.5 * previous(b) + a\"\n";
    const std::string incommensurate = dir.write("incommensurate.toml", clocks);
    const std::string no_root = dir.write(
        "no_root.toml", "[clocks.c]\nperiod = 1e-3\n[variables]\nx = 0.5\n[[equation]]\nclock = \"c\"\neq = \"x^2 + 1 = 0\"\n");
    const std::string late = dir.write(
        "late.toml", "[simulation]\nstop_time = 0.01\n[clocks.c]\nperiod = 1e-3\noffset = 5e-3\n[variables]\nx = 0.0\n"
                     "[[equation]]\nclock = \"c\"\neq = \"x = 0.5 * previous(x)\"\n");
    const std::string out = (dir / "kept.json").string();
    struct Case {
        std::string args;
        int exit;
        std::vector<std::string> fragments;
    };
    const Case cases[] = {
        {"linearize " + incommensurate, 6,
         {"incommensurate.toml:5: 'clocks.slow' (period 0.00314159) and 'clocks.fast' at ", "incommensurate.toml:3",
          "no common period within 10000 ticks of 'fast'"}},
        {"linearize " + no_root, 1,
         {"no_root.toml: the tick of clock 'c' at t = 0.001 did not converge", "no_root.toml:7: x^2 + 1 = 0"}},
        {"linearize " + no_root + " --at 0", 1,
         {"the simulation to t = 0 stopped: the tick of clock 'c' at t = 0 did not converge"}},
        {"linearize " + kPiExample + " --at 0.5", 6, {"network.toml: --at \"0.5\": beyond the netlist's stop_time 0.2"}},
        {"linearize " + late + " --at 0.004", 6,
         {"late.toml: --at \"0.004\": no clock has ticked by t = 0.004; the sampled state is taken just after a tick"}},
        {"linearize " + kPiExample + " --periodic --period 0.01", 6,
         {"--periodic: the network has clocks; it is analysed over their common period"}},
        {"bode " + kPiExample + " --input r --output rl.i --from 1 --to 501 --csv " + out, 6,
         {"network.toml: --to 501: beyond half the sampling rate of the clocks' common period 0.001 (500 Hz)"}},
        {"bode " + kPiExample + " --input r --output r --from 1 --to 100 --csv " + out, 6,
         {"network.toml: --output 'r': not a state of the sampled system"}},
    };
    for (const Case& c : cases) {
        { std::ofstream(out) << "kept\n"; }
        const CommandResult r = zelhost(c.args + (c.args.find("--csv") == std::string::npos ? " --out " + out : ""));
        EXPECT_EQ(r.exit, c.exit) << c.args << "\n" << r.output;
        for (const auto& f : c.fragments) EXPECT_NE(r.output.find(f), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(slurp(out), "kept\n") << c.args;
    }
}
