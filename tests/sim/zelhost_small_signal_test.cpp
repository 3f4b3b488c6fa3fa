// `zelhost steady`, `linearize`, `modes` and `bode` on real plug-ins: the
// physics against hand-solved references, and bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>

#include "command.hpp"

namespace {

using zeltest::CommandResult;
// The arguments reach zelhost through a shell, which splits them at spaces. stdout and stderr come
// back merged, so the tests search one string for result tables and error messages alike.
CommandResult zelhost(const std::string& args) { return zeltest::run_zelhost(args); }

// The paths go unquoted into shell command lines, so neither may hold a space or a shell
// metacharacter.
const std::string kDamper = std::string(ZEL_NETLISTS) + "/small_signal/damper.toml";
const std::string kPmsm = std::string(ZEL_EXAMPLES) + "/pmsm_fixed_speed/network.toml";

// The eigenvalues of a `zelhost modes` table.
std::vector<std::complex<double>> eigenvalues(const std::string& table) {
    // Keeps the order of the table's rows. The callers index into it, so they check the size
    // first.
    std::vector<std::complex<double>> ev;
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        int index = 0;
        double re = 0, im = 0;
        char sign = 0;
        // Only a line that yields all four fields counts, so headings and other text drop out. A
        // row "3 -208.3 + j397.8" becomes (-208.3, 397.8); with "-" in place of "+" the imaginary
        // part is negated, since the sign is read apart from the number.
        if (std::sscanf(line.c_str(), "%d %lf %c j%lf", &index, &re, &sign, &im) == 4)
            ev.emplace_back(re, sign == '-' ? -im : im);
    }
    return ev;
}

// A file that cannot be opened gives "", so it shows up later as a content mismatch or a JSON
// parse error and not here.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// In its rotor frame the machine at electrical speed w is an R-L circuit with
// the cross-coupling w L: (Ld s + R)(Lq s + R) + w^2 Ld Lq = 0. The angles of
// machine and source are free integrators (two modes at 0). Its phase
// currents are periodic, so the same poles are its Floquet modes, whose
// frequency (397.8 rad/s) lies beyond the half sampling rate of the period map
// (pi / T = 200 rad/s): the dominant harmonic has to place it.
TEST(ZelhostSmallSignal, PmsmAtFixedSpeedHasTheRotorFramePolesAsModesAndFloquetModes) {
    const double R = 0.5, Ld = 2e-3, Lq = 3e-3, w = 4 * 100.0;
    // Expanding the product gives a s^2 + b s + c with a = 6e-6, b = 2.5e-3 and c = 0.25 + 0.96 =
    // 1.21.
    const double a = Ld * Lq, b = R * (Ld + Lq), c = R * R + w * w * Ld * Lq;
    // The discriminant is negative (about -2.28e-5), so the square root has to be taken on a
    // complex number; a real one would give NaN. The result is the root in the upper half plane,
    // about -208.3 + j397.8.
    const std::complex<double> root = (-b + std::sqrt(std::complex<double>(b * b - 4 * a * c))) / (2 * a);
    std::ostringstream period, zeta;
    // 17 significant digits carry the double through the command line unchanged. The default six
    // would ask for a slightly different period than one turn of the electrical angle.
    period << std::setprecision(17) << 2 * std::numbers::pi / w;
    // The damping ratio is later searched for as text, so it has to be written with the digits the
    // table shows. Here it is 208.3 / 449.1, about 0.464.
    zeta << std::setprecision(6) << -root.real() / std::abs(root);

    // The fixed-time linearisation and the periodic orbit have to meet the same expectations, so
    // one body serves both.
    for (const std::string& point : {std::string("--at 0.1"), "--periodic --period " + period.str()}) {
        const CommandResult r = zelhost("modes " + kPmsm + " " + point);
        ASSERT_EQ(r.exit, 0) << r.output;
        const auto ev = eigenvalues(r.output);
        // Stops before ev[0] to ev[3] are read from a shorter list. The checks below also fix the
        // order: the two modes at 0, then the pair with its positive imaginary part first.
        ASSERT_EQ(ev.size(), 4u) << r.output;
        EXPECT_NEAR(std::abs(ev[0]), 0, 1e-6) << r.output;
        EXPECT_NEAR(std::abs(ev[1]), 0, 1e-6) << r.output;
        // The tolerance scales with the size of the root: 1e-5 of 449 is about 0.0045 rad/s.
        EXPECT_NEAR(ev[2].real(), root.real(), 1e-5 * std::abs(root)) << r.output;
        EXPECT_NEAR(ev[2].imag(), root.imag(), 1e-5 * std::abs(root)) << r.output;
        EXPECT_NEAR(ev[3].imag(), -root.imag(), 1e-5 * std::abs(root)) << r.output;
        // Damping of the pair, and who takes part: the two currents alike.
        EXPECT_NE(r.output.find("motor.id 0.5"), std::string::npos) << r.output;
        // This is a prefix match, so 0.5 and 0.502 both pass.
        EXPECT_NE(r.output.find("motor.iq 0.5"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(zeta.str()), std::string::npos) << zeta.str() << "\n" << r.output;
    }
}

// The period passed is 2 pi / 400, one electrical turn at w = 400 rad/s.
TEST(ZelhostSmallSignal, SteadyReportsThePeriodicityDefect) {
    const CommandResult r = zelhost("steady " + kPmsm + " --periodic --period 0.015707963267948967");
    ASSERT_EQ(r.exit, 0) << r.output;
    // The report rounds the period to nine significant digits, so the expected text is shorter
    // than the argument.
    EXPECT_NE(r.output.find("the periodic steady state of period 0.0157079633 from t = 0 ("), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("largest periodicity defect "), std::string::npos) << r.output;
    // The rotor-frame steady state: vd = 0, vq = 50 V solved by hand.
    const double R = 0.5, Ld = 2e-3, Lq = 3e-3, w = 400.0, psi = 0.1, vd = 0, vq = 50;
    // R id - w Lq iq = vd, R iq + w Ld id = vq - w psi
    const double det = R * R + w * w * Ld * Lq;
    // Cramer's rule on the two equations above. With w psi = 40 the q axis has 10 V left and det =
    // 1.21, so id = 12 / 1.21 = 9.917 and iq = 5 / 1.21 = 4.132.
    const double id = (R * vd + w * Lq * (vq - w * psi)) / det, iq = (R * (vq - w * psi) - w * Ld * vd) / det;
    double got_id = 0, got_iq = 0;
    // Without this check a missing label would make find return npos, and npos + 11 wraps round to
    // 10, so a number would be read from an unrelated place.
    ASSERT_NE(r.output.find("motor.id = "), std::string::npos) << r.output;
    // 11 is the length of "motor.id = ", and "motor.iq = " is as long. stod stops at the first
    // character that is not part of the number, so whatever follows does no harm.
    got_id = std::stod(r.output.substr(r.output.find("motor.id = ") + 11));
    got_iq = std::stod(r.output.substr(r.output.find("motor.iq = ") + 11));
    EXPECT_NEAR(got_id, id, 1e-6);
    EXPECT_NEAR(got_iq, iq, 1e-6);
}

// The JSON parses, its dimensions agree, and the rotor-frame rows carry the
// machine's data: Ld der(id) = ... - Rs id + ..., so E = Ld and A = -Rs there.
TEST(ZelhostSmallSignal, LinearizeWritesTheDocumentedJson) {
    // Both passes of the loop write to this one path, so the second run has to replace the first
    // result.
    const std::string out = std::string(ZEL_SCRATCH) + "/pmsm_linear.json";
    for (const std::string& point : {std::string("--at 0.05"), std::string("--periodic --period 0.015707963267948967")}) {
        const CommandResult r = zelhost("linearize " + kPmsm + " " + point + " --out " + out);
        ASSERT_EQ(r.exit, 0) << r.output;
        // parse throws on malformed text, which fails the test.
        const nlohmann::json j = nlohmann::json::parse(slurp(out));
        const std::size_t n = j["n"];
        ASSERT_EQ(j["states"].size(), n);
        ASSERT_EQ(j["differential"].size(), n);
        // The comparison includes the order of the names, not just the set.
        EXPECT_EQ(j["inputs"], nlohmann::json({"src.amp", "src.freq", "motor.w1", "motor.w2"}));
        EXPECT_EQ(j["m"], 4);
        EXPECT_EQ(j["outputs"][0], "motor.id");
        EXPECT_EQ(j["D"].size(), 0u);
        // n is no valid index, so it stands for "not found" until the assertion after the loop
        // rules that out.
        std::size_t id = n;
        for (std::size_t u = 0; u < n; ++u)
            if (j["states"][u] == "motor.id") id = u;
        ASSERT_LT(id, n);
        // The equation's row number is not assumed. It is taken from the entry of E in the column
        // of motor.id, and A is then searched in that same row. Entries are triplets of row,
        // column and value.
        int row = -1;
        for (const auto& e : j["E"])
            if (e[1] == id) {
                EXPECT_DOUBLE_EQ(e[2].get<double>(), 2e-3);
                row = e[0];
            }
        ASSERT_GE(row, 0);
        bool resistance = false;
        // The comparison with -0.5 is exact, so the resistance has to arrive in A without
        // rounding.
        for (const auto& a : j["A"])
            if (a[0] == row && a[1] == id) resistance = a[2].get<double>() == -0.5;
        EXPECT_TRUE(resistance);
        for (const auto& b : j["B"]) EXPECT_EQ(b[2], -1);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (point.rfind("--periodic", 0) == 0) {
            EXPECT_DOUBLE_EQ(j["period"].get<double>(), 0.015707963267948967);
            // This order gives the row index used next: row 2 belongs to motor.angle. A shift of
            // the starting angle comes back unchanged after one period and no other state affects
            // it, hence a row of the identity.
            EXPECT_EQ(j["monodromy_states"], nlohmann::json({"motor.id", "motor.iq", "motor.angle", "src.theta"}));
            EXPECT_EQ(j["monodromy"][2], nlohmann::json({0.0, 0.0, 1.0, 0.0}));  // the free-running angle
        } else {
            EXPECT_FALSE(j.contains("monodromy"));
        }
    }
}

// Two independent networks with faults and breakers, each within max_steps
// when integrated as its own subsystem (one solver over both would exceed
// it): the small-signal commands reach any --at time that `simulate` does,
// by the same run, and their operating point is the trace's row there to
// the last digit: at an output time (from the same interpolant), and at the
// first fault's step (the row before it, the left limit).
TEST(ZelhostSmallSignal, TheSimulatedStateAtTIsSimulatesTraceAtT) {
    const std::string net = std::string(ZEL_NETLISTS) + "/small_signal/two_breakers.toml";
    const std::string csv = std::string(ZEL_SCRATCH) + "/two_breakers.csv", out = std::string(ZEL_SCRATCH) + "/two_breakers.json";
    const CommandResult sim = zelhost("simulate " + net + " --csv " + csv + " --quiet");
    ASSERT_EQ(sim.exit, 0) << sim.output;
    std::ifstream trace(csv);
    std::string header;
    std::getline(trace, header);
    std::vector<std::string> names;
    for (std::size_t b = header.find(',') + 1, e = 0; b != 0; b = e + 1) {
        e = header.find(',', b);
        names.push_back(header.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
    }
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(trace, line);) {
        std::vector<double> row;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) row.push_back(std::stod(cell));
        rows.push_back(row);
    }
    for (const double t : {0.0425, 500 * 1e-4, 785 * 1e-4}) {
        std::ostringstream at;
        at << std::setprecision(17) << t;
        const CommandResult modes = zelhost("modes " + net + " --at " + at.str());
        EXPECT_EQ(modes.exit, 0) << modes.output;
        const CommandResult r = zelhost("linearize " + net + " --at " + at.str() + " --out " + out);
        ASSERT_EQ(r.exit, 0) << r.output;
        const nlohmann::json j = nlohmann::json::parse(slurp(out));
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const std::vector<double>& x) { return x[0] == t; });
        ASSERT_NE(row, rows.end()) << at.str();
        for (std::size_t k = 0; k < names.size(); ++k) {
            std::size_t u = 0;
            while (u < j["states"].size() && j["states"][u] != names[k]) ++u;
            ASSERT_LT(u, j["states"].size()) << names[k];
            EXPECT_EQ(j["point"][u].get<double>(), (*row)[k + 1]) << names[k] << " at t = " << at.str();
        }
    }
}

// In the rotor frame, with vd = 0 and vq = amp on the aligned orbit:
// diq/damp = (Ld s + R) / ((Ld s + R)(Lq s + R) + w^2 Ld Lq).
TEST(ZelhostSmallSignal, BodeOfThePmsmIsItsRotorFrameTransferFunction) {
    const double R = 0.5, Ld = 2e-3, Lq = 3e-3, w = 400.0;
    const std::string csv = std::string(ZEL_SCRATCH) + "/pmsm_bode.csv";
    // Nine points over four decades, with the same machine data and speed as the constants above.
    const CommandResult r = zelhost("bode " + kPmsm + " --at 0.1 --input src.amp --output motor.iq --from 1 --to 1e4 " +
                                    "--points 9 --csv " + csv);
    ASSERT_EQ(r.exit, 0) << r.output;
    std::istringstream in(slurp(csv));
    std::string line;
    // Skips the heading line, which would not parse as numbers.
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        double f = 0, mag = 0, db = 0, phase = 0;
        // Reads the first four columns and leaves the rest of the line. The dB value is read only
        // to get to the phase.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf", &f, &mag, &db, &phase), 4) << line;
        // The file gives the frequency in Hz. Taking it from the row itself keeps the check
        // independent of how the points are spaced.
        const std::complex<double> s(0, 2 * std::numbers::pi * f);
        const std::complex<double> h = (Ld * s + R) / ((Ld * s + R) * (Lq * s + R) + w * w * Ld * Lq);
        EXPECT_NEAR(mag, std::abs(h), 1e-6 * std::abs(h)) << line;
        EXPECT_NEAR(phase, std::arg(h) * 180 / std::numbers::pi, 1e-4) << line;
        ++rows;
    }
    // An empty table would pass the loop without a single comparison, so the rows are counted.
    EXPECT_EQ(rows, 9);
}

// tau = alpha (w1 - w2): a flat response of magnitude alpha and phase 0.
TEST(ZelhostSmallSignal, BodeOfADamperIsItsCoefficient) {
    const std::string csv = std::string(ZEL_SCRATCH) + "/damper_bode.csv";
    const CommandResult r =
        zelhost("bode " + kDamper + " --input d.w1 --output d.tau --from 0.1 --to 1000 --points 5 --csv " + csv);
    ASSERT_EQ(r.exit, 0) << r.output;
    std::istringstream in(slurp(csv));
    std::string line;
    std::getline(in, line);
    // Pins the column names and their order, on which the parsing below relies.
    EXPECT_EQ(line, "frequency_hz,magnitude,magnitude_db,phase_deg,real,imag");
    int rows = 0;
    while (std::getline(in, line)) {
        double f = 0, mag = 0, db = 0, phase = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf", &f, &mag, &db, &phase), 4) << line;
        EXPECT_NEAR(mag, 2.5, 1e-12) << line;
        // 20 log10(2.5) is about 7.96 dB.
        EXPECT_NEAR(db, 20 * std::log10(2.5), 1e-12) << line;
        EXPECT_NEAR(phase, 0, 1e-12) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 5);
}

// The diagram comes in the format its extension names, drawn by a gnuplot
// working in a folder of its own: the user's files beside it (those named
// like gnuplot's script and data included) stay as they are, and gnuplot's
// warnings (the damper's flat curves) come as bode's own messages.
TEST(ZelhostSmallSignal, BodePlotsInTheFormatAskedWithoutTouchingFilesBesideIt) {
    const zeltest::Folder dir;
    const char* mine[] = {"b.pdf.gp", "b.pdf.dat", "b.png.gp", "b.png.dat"};
    for (const char* name : mine) dir.write(name, "mine\n");
    for (const auto& [image, magic] : {std::pair{"b.pdf", "%PDF"}, {"b.png", "\x89PNG"}}) {
        const CommandResult r = zelhost("bode " + kDamper + " --input d.w1 --output d.tau --from 0.1 --to 1000 --points 5 --csv " +
                                        (dir / "b.csv").string() + " --plot " + (dir / image).string());
        ASSERT_EQ(r.exit, 0) << r.output;
        EXPECT_EQ(dir.read(image).substr(0, std::string(magic).size()), magic) << image;
        std::istringstream lines(r.output);
        std::size_t warnings = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("empty y range") != std::string::npos) {
                EXPECT_EQ(line.rfind("zelhost bode: plot: gnuplot: ", 0), 0u) << line;
                ++warnings;
            }
        EXPECT_GT(warnings, 0u) << r.output;
    }
    for (const char* name : mine) EXPECT_EQ(dir.read(name), "mine\n") << name;
}

TEST(ZelhostSmallSignal, BadInputIsNamedAndNothingIsWritten) {
    struct Case {
        std::string args;
        int exit;
        std::vector<std::string> fragments;
    };
    const std::string csv = std::string(ZEL_SCRATCH) + "/kept.csv";
    const std::string bode = "bode " + kDamper + " --csv " + csv + " ";
    // 2001 decoupled lags der(x) = -x: one unknown above what modes solves densely (the sparse path).
    const std::string lags = std::string(ZEL_SCRATCH) + "/lags.toml";
    {
        std::ofstream f(lags);
        f << "[variables]\n";
        for (int i = 0; i <= 2000; ++i) f << "x" << i << " = 1.0\n";
        for (int i = 0; i <= 2000; ++i) f << "[[equation]]\neq = \"der(x" << i << ") = -x" << i << "\"\n";
    }
    const std::string lag = std::string(ZEL_SCRATCH) + "/lag.toml";
    std::ofstream(lag) << "[variables]\nx = 1.0\n[[equation]]\neq = \"der(x) = -x\"\n";
    const std::string range = " --from 1 --to 10";
    const Case cases[] = {
        {bode + "--input d.w9 --output d.tau" + range, 6,
         {"damper.toml: --input 'd.w9': not an [[input]] of the netlist; expected one of: d.w1"}},
        {bode + "--input d.w1 --output d.w2" + range, 6,
         {"--output 'd.w2': not a recorded variable (simulation.record); expected one of: d.tau, d.w1"}},
        {bode + "--input d.w1 --output d.tau --from 0 --to 10", 6, {"--from 0 --to 10: frequencies must be positive"}},
        {bode + "--input d.w1 --output d.tau --from -1 --to 10", 6, {"frequencies must be positive"}},
        {bode + "--input d.w1 --output d.tau --from 10 --to 1", 6, {"expected --from below --to"}},
        {bode + "--input d.w1 --output d.tau --from nan --to 1", 6, {"--from \"nan\": expected a finite number"}},
        {bode + "--input d.w1 --output d.tau --from 1 --to 1e400", 6, {"--to \"1e400\": expected a finite number"}},
        {bode + "--input d.w1 --output d.tau" + range + " --points 1", 6, {"--points 1: expected a whole number from 2 to 100000"}},
        {bode + "--input d.w1 --output d.tau" + range + " --points 1e9", 6, {"--points 1e9: expected a whole number"}},
        {bode + "--input d.w1 --output d.tau" + range + " --at -1", 6, {"--at \"-1\": expected a time >= 0"}},
        {"modes " + kDamper, 1, {"damper.toml: E is singular with no finite modes"}},
        {"modes " + kDamper + " --sparse", 1, {"damper.toml: E is singular with no finite modes"}},
        {"modes " + lags + " --count 0", 6,
         {"lags.toml: --count 0: expected a whole number from 1 to 1999 (the system has 2001 unknowns)"}},
        {"modes " + lags + " --count 2000", 6, {"--count 2000: expected a whole number from 1 to 1999"}},
        {"modes " + lags + " --count 2.5", 6, {"--count 2.5: expected a whole number"}},
        {"modes " + lags + " --count x", 6, {"--count \"x\": expected a finite number"}},
        {"modes " + lags + " --shift nan", 6, {"lags.toml: --shift \"nan\": expected a finite number"}},
        {"modes " + lags + " --shift 1e999", 6, {"--shift \"1e999\": expected a finite number"}},
        {"modes " + lags + " --shift -1", 1, {"lags.toml: A - shift E is singular at shift -1", "give another --shift"}},
        {"modes " + lag + " --sparse", 6, {"lag.toml: --sparse: the system has 1 unknowns, too few for it"}},
        {"modes " + kPmsm + " --periodic --period 0.01 --sparse", 6,
         {"--sparse, --shift, --count: only for the modes of a linearisation at a point"}},
        {"modes " + kDamper + " --at x", 6, {"--at \"x\": expected a finite number"}},
        {"linearize " + kDamper + " --at 1 --steady", 2, {"--at and --steady"}},
        {"steady " + kPmsm, 1,
         {"pmsm_fixed_speed/network.toml: no equilibrium at t = 0", "dG/dy is singular there",
          "input motor.w1 at "}},
        {"modes " + kPmsm + " --periodic", 6, {"--period: needed, no sine [[input]] gives the period"}},
        {"modes " + kPmsm + " --periodic --period 0", 6, {"--period \"0\": expected a positive time"}},
        {"modes " + kPmsm + " --periodic --period -1", 6, {"--period \"-1\": expected a positive time"}},
        {"modes " + kPmsm + " --periodic --period 0.01 --advance motor.angle", 6,
         {"--advance \"motor.angle\": expected INSTANCE.VARIABLE=RADIANS"}},
        {"modes " + kPmsm + " --periodic --period 0.01 --advance motor.angel=1", 6,
         {"--advance 'motor.angel': not an unknown of the network"}},
        {"modes " + kPmsm + " --periodic --period 0.01 --advance motor.ia=1", 6,
         {"--advance 'motor.ia': not a differential unknown"}},
        {"modes " + kPmsm + " --periodic --period 0.01 --advance motor.angle=x", 6,
         {"--advance motor.angle \"x\": expected a finite number"}},
        {"modes " + kPmsm + " --periodic --period 0.01 --at 0.1", 6, {"--at and --periodic"}},
        {"modes " + kPmsm + " --periodic --period 0.2", 6, {"--period \"0.2\": beyond the netlist's stop_time 0.1"}},
        {"modes " + kPmsm + " --at 1e300", 6, {"--at \"1e300\": beyond the netlist's stop_time 0.1"}},
        {bode + "--input d.w1 --output d.tau" + range + " --periodic --period 0.01", 6,
         {"--periodic: a linearisation about a periodic orbit is time-periodic and has no transfer function"}},
        {"bode " + kDamper + " --input d.w1 --output d.tau" + range + " --csv " + kDamper, 7,
         {"refused: " + kDamper + " is the netlist"}},
        {bode + "--input d.w1 --output d.tau" + range + " --plot " + csv, 7, {"is given twice"}},
        {bode + "--input d.w1 --output d.tau" + range + " --plot " + ZEL_SCRATCH + "/bode.jpg", 7,
         {"--plot '" + std::string(ZEL_SCRATCH) + "/bode.jpg': a plot is drawn as .png, .svg or .pdf, not .jpg"}},
        {"linearize " + kDamper + " --out " + std::string(ZEL_SCRATCH), 7, {"is a folder"}},
        {"modes " + std::string(ZEL_NETLISTS) + "/unknown_variable.toml", 6, {"unknown_variable.toml:5: 'd.omega'"}},
        {"modes " + std::string(ZEL_NETLISTS) + "/malformed.toml", 6, {"malformed.toml:3:"}},
    };
    const std::string damper = slurp(kDamper);
    for (const Case& c : cases) {
        { std::ofstream(csv) << "kept\n"; }
        const CommandResult r = zelhost(c.args);
        EXPECT_EQ(slurp(kDamper), damper) << c.args;
        EXPECT_EQ(r.exit, c.exit) << c.args << "\n" << r.output;
        for (const auto& f : c.fragments) EXPECT_NE(r.output.find(f), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(slurp(csv), "kept\n") << c.args;
    }
}

// 2,500 nodes of an R-C ladder grounded at both ends (unit R and C):
// der(x_i) = x_{i-1} - 2 x_i + x_{i+1}, the eigenvalues -4 sin^2(k pi / (2 (N + 1))),
// k = 1 .. N. Above the dense bound modes takes those nearest the shift from the
// sparse pencil (no N x N matrix anywhere on that path).
TEST(ZelhostSmallSignal, ModesOfALargeLadderAreItsAnalyticModesNearestTheShift) {
    constexpr int N = 2500;
    const std::string ladder = std::string(ZEL_SCRATCH) + "/ladder.toml";
    {
        std::ofstream f(ladder);
        f << "[variables]\n";
        for (int i = 0; i < N; ++i) f << "x" << i << " = 0.0\n";
        for (int i = 0; i < N; ++i)
            f << "[[equation]]\neq = \"der(x" << i << ") = " << (i > 0 ? "x" + std::to_string(i - 1) : "0") << " - 2 * x"
              << i << " + " << (i + 1 < N ? "x" + std::to_string(i + 1) : "0") << "\"\n";
    }
    std::vector<double> analytic;
    for (int k = 1; k <= N; ++k) analytic.push_back(-4 * std::pow(std::sin(k * std::numbers::pi / (2 * (N + 1))), 2));
    struct Case {
        std::string options;
        double shift;
        std::size_t count;
    };
    for (const Case& c : {Case{"", 0.0, 10}, Case{" --shift -1 --count 4", -1.0, 4}, Case{" --sparse --shift -3.9", -3.9, 10}}) {
        const CommandResult r = zelhost("modes " + ladder + c.options);
        ASSERT_EQ(r.exit, 0) << c.options << "\n" << r.output;
        EXPECT_NE(r.output.find(std::to_string(c.count) + " finite modes nearest "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("of 2500 unknowns"), std::string::npos) << r.output;
        std::vector<double> want = analytic;
        std::sort(want.begin(), want.end(), [&c](double a, double b) { return std::fabs(a - c.shift) < std::fabs(b - c.shift); });
        want.resize(c.count);
        std::sort(want.rbegin(), want.rend());  // least damped first, as the table lists them
        const auto ev = eigenvalues(r.output);
        ASSERT_EQ(ev.size(), c.count) << r.output;
        for (std::size_t k = 0; k < c.count; ++k) {
            EXPECT_NEAR(ev[k].real(), want[k], 1e-7 * std::fabs(want[k])) << c.options << " #" << k;
            EXPECT_EQ(ev[k].imag(), 0) << c.options << " #" << k;
        }
    }
    // 2,100 identical lags der(x) = -x: one eigenvalue, -1, of multiplicity 2,100
    // (the Arnoldi space is invariant at once).
    const std::string lags = std::string(ZEL_SCRATCH) + "/identical_lags.toml";
    {
        std::ofstream f(lags);
        f << "[variables]\n";
        for (int i = 0; i < 2100; ++i) f << "x" << i << " = 1.0\n";
        for (int i = 0; i < 2100; ++i) f << "[[equation]]\neq = \"der(x" << i << ") = -x" << i << "\"\n";
    }
    const CommandResult r = zelhost("modes " + lags + " --count 3");
    ASSERT_EQ(r.exit, 0) << r.output;
    const auto ev = eigenvalues(r.output);
    ASSERT_EQ(ev.size(), 3u) << r.output;
    for (const auto& e : ev) EXPECT_EQ(e, std::complex<double>(-1.0)) << r.output;
}

// An output that is an input (the netlist, the manifest $ZELHOST_MANIFEST
// names, a plug-in named by path) or no file a picture can replace is refused
// before anything is written; a write that fails (a full device) is exit 7
// with the path, never success.
TEST(ZelhostSmallSignal, OutputsThatAreInputsOrCannotBeWrittenAreRefused) {
    namespace fs = std::filesystem;
    const zeltest::Folder dir;
    const fs::path build_plugins = fs::path(ZEL_BUILD_MANIFEST).parent_path();
    std::string plugin;
    const nlohmann::json build_manifest = nlohmann::json::parse(slurp(ZEL_BUILD_MANIFEST));
    for (const auto& p : build_manifest["plugins"])
        if (p["name"] == "damping_plugin") plugin = p["file"];
    ASSERT_FALSE(plugin.empty());
    fs::create_directories(dir / "plugins");
    fs::copy_file(ZEL_BUILD_MANIFEST, dir / "plugins" / "manifest.json");
    fs::copy_file(build_plugins / plugin, dir / "plugins" / plugin);
    std::string net = slurp(kDamper);
    net.replace(net.find("\"damping_plugin\""), 16, "\"plugins/" + plugin + "\"");
    const std::string netlist = dir.write("net.svg", net);
    const std::string manifest = (dir / "plugins" / "manifest.json").string(), so = (dir / "plugins" / plugin).string();
    const std::string fifo = (dir / "fifo.png").string(), csv = (dir / "b.csv").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string bode = "bode " + netlist + " --input d.w1 --output d.tau --from 1 --to 10 --points 3 ";
    const struct {
        std::string args, fragment;
    } cases[] = {
        {"linearize " + netlist + " --out " + netlist, "refused: " + netlist + " is the netlist"},
        {"linearize " + netlist + " --out " + manifest, "refused: " + manifest + " is the manifest"},
        {"linearize " + netlist + " --out " + so, "refused: " + so + " is the plug-in of d"},
        {bode + "--csv " + csv + " --plot " + netlist, "refused: " + netlist + " is the netlist"},
        {bode + "--csv " + csv + " --plot " + fifo, "--plot '" + fifo + "': is not a regular file"},
        {bode + "--csv " + csv + " --plot " + so, "refused: " + so + " is the plug-in of d"},
        {"linearize " + netlist + " --out /dev/full", "zelhost linearize: cannot write /dev/full: "},
        {bode + "--csv /dev/full", "zelhost bode: cannot write /dev/full: "},
    };
    const std::string plugin_bytes = slurp(so), manifest_bytes = slurp(manifest);
    for (const auto& c : cases) {
        const CommandResult r = zeltest::run_command("ZELHOST_MANIFEST=" + manifest + " " + ZELHOST + " " + c.args);
        EXPECT_EQ(r.exit, 7) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.fragment), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_TRUE(slurp(netlist) == net) << "overwritten: " << c.args;
        EXPECT_TRUE(slurp(manifest) == manifest_bytes) << "overwritten: " << c.args;
        EXPECT_TRUE(slurp(so) == plugin_bytes) << "overwritten: " << c.args;
        EXPECT_TRUE(fs::is_fifo(fifo)) << c.args;
        EXPECT_FALSE(fs::exists(csv)) << c.args;
    }
}

// ---- networks above index 1: the analyses of the reduced system ----------------------------------

namespace {

// Each row of a bode CSV: frequency and the complex response.
std::vector<std::pair<double, std::complex<double>>> bode_rows(const std::string& csv) {
    std::vector<std::pair<double, std::complex<double>>> rows;
    std::istringstream in(slurp(csv));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        double f = 0, mag = 0, db = 0, phase = 0, re = 0, im = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf", &f, &mag, &db, &phase, &re, &im) == 6)
            rows.emplace_back(f, std::complex<double>(re, im));
    }
    return rows;
}

}  // namespace

// Two inertias joined by an ideal gear of ratio r = 3, the far one damped:
// at the driven shaft one inertia J1 + J2 / r^2 with damping alpha / r^2.
// The reduced system (the gear's speed equation differentiated, body2.w a
// dummy state) has that one finite mode, that equilibrium and that response.
TEST(ZelhostSmallSignal, AGearedChainIsOneInertiaReflectedThroughTheRatio) {
    const std::string net = std::string(ZEL_NETLISTS) + "/index/gear_damped.toml";
    const double J = 0.5 + 0.25 / 9, b = 2.0 / 9, T = 1.5;

    const CommandResult steady = zelhost("steady " + net);
    ASSERT_EQ(steady.exit, 0) << steady.output;
    EXPECT_NE(steady.output.find("  body1.w = 6.75\n"), std::string::npos) << steady.output;  // T / b
    EXPECT_NE(steady.output.find("  body2.w = 2.25\n"), std::string::npos) << steady.output;
    EXPECT_NEAR(T / b, 6.75, 1e-12);

    const CommandResult modes = zelhost("modes " + net);
    ASSERT_EQ(modes.exit, 0) << modes.output;
    const auto ev = eigenvalues(modes.output);
    ASSERT_EQ(ev.size(), 1u) << modes.output;
    EXPECT_NEAR(ev[0].real(), -b / J, 5e-9) << modes.output;  // the table gives 8 digits
    EXPECT_NEAR(ev[0].imag(), 0, 1e-12);

    const std::string csv = std::string(ZEL_SCRATCH) + "/gear_bode.csv";
    const CommandResult bode =
        zelhost("bode " + net + " --input drive.tau_ref --output body2.w --from 0.01 --to 10 --points 4 --csv " + csv);
    ASSERT_EQ(bode.exit, 0) << bode.output;
    const auto rows = bode_rows(csv);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& [f, h] : rows) {
        const std::complex<double> s(0, 2 * std::numbers::pi * f);
        const std::complex<double> expected = 1.0 / (3.0 * (J * s + b));  // w2 = w1 / r
        EXPECT_LT(std::abs(h - expected), 1e-9 * std::abs(expected)) << f;
    }
}

// A current forced through an R-L branch: the input's row is differentiated,
// so the linear system carries its rate (Bd) and the response from the
// current to the branch voltage is R + s L.
TEST(ZelhostSmallSignal, AnInputWhoseRateTheReducedSystemReadsEntersThroughBd) {
    const std::string net = std::string(ZEL_NETLISTS) + "/index/current_into_rl.toml";
    const CommandResult lin = zelhost("linearize " + net);
    ASSERT_EQ(lin.exit, 0) << lin.output;
    const nlohmann::json j = nlohmann::json::parse(lin.output);
    const auto& states = j["states"];
    const auto der = std::find(states.begin(), states.end(), "der(rl.i)");
    ASSERT_NE(der, states.end()) << lin.output;
    ASSERT_EQ(j["Bd"].size(), 1u) << lin.output;
    EXPECT_EQ(j["Bd"][0][1], 0);
    EXPECT_EQ(j["Bd"][0][2], -1);

    const std::string csv = std::string(ZEL_SCRATCH) + "/current_rl_bode.csv";
    const CommandResult bode = zelhost("bode " + net + " --input rl.i --output rl.n1 --from 1 --to 1000 --points 4 --csv " + csv);
    ASSERT_EQ(bode.exit, 0) << bode.output;
    const auto rows = bode_rows(csv);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& [f, h] : rows) {
        const std::complex<double> expected(2.0, 2 * std::numbers::pi * f * 0.05);
        EXPECT_LT(std::abs(h - expected), 1e-12 * std::abs(expected)) << f;
    }
}
