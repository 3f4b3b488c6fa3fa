// `zelhost simulate` on inputs that could hang a run, exhaust memory, crash or
// overwrite files: input jumps on real plug-ins simulate exactly; bad bounds,
// unsafe outputs, interrupts and crashing plug-ins each end with their
// message and exit code, promptly, nothing overwritten that should not be.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "netlist_variant.hpp"

namespace fs = std::filesystem;

namespace {

using zeltest::Folder;

using Result = zeltest::CommandResult;

// Runs `zelhost simulate ARGS` in the folder, bounded by a timeout (exit 124).
Result simulate(const Folder& dir, const std::string& args, const std::string& manifest = ZEL_BUILD_MANIFEST) {
    // The cd makes file names in args and default outputs relative to the test's folder, which the
    // expected messages rely on: they quote names such as net.toml without a path. args is spliced
    // in as shell text, so one string can carry several options, and the && keeps a failed cd from
    // starting a run elsewhere.
    return zeltest::run_command("cd " + dir.path().string() + " && timeout 60 " + ZELHOST + " --manifest " + manifest +
                                " simulate --quiet " + args);
}

using zeltest::NetlistVariant;

// Hands back a netlist that can be edited by key before text() writes it out. Each call builds its
// own variant, so the edits of one test do not reach another.
NetlistVariant example(const std::string& name) {
    return NetlistVariant::from_file(std::string(ZEL_EXAMPLES_DIR) + "/" + name + "/network.toml");
}

// A trace as read back: rows holds the numeric lines, while last_line keeps the final line even
// when it is a comment, since the "# incomplete" marker of a run that ended early stands there.
struct Csv {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;
    std::string last_line;
    std::size_t col(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        // A non-fatal failure, because gtest's fatal assertions need a function returning void.
        // The test is marked failed and goes on with column 0, the time.
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
};

Csv read_csv(const fs::path& file) {
    Csv c;
    // A missing file is not reported here: every getline fails and the result has no names, no
    // rows and an empty last_line, so the caller's own expectations have to catch it.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    std::stringstream h(line);
    for (std::string f; std::getline(h, f, ',');) c.names.push_back(f);
    while (std::getline(in, line)) {
        // Taken before the skip below, or the marker would never be seen: it starts with '#' and
        // is not parsed as a row.
        c.last_line = line;
        if (line.empty() || line[0] == '#') continue;
        std::stringstream s(line);
        std::vector<double> row;
        // Cells are kept in header order, so an index from col() fits names and rows alike.
        // std::stod throws on a cell that is not a number, which fails the test.
        for (std::string f; std::getline(s, f, ',');) row.push_back(std::stod(f));
        c.rows.push_back(row);
    }
    return c;
}

// The error-test failures of a run, from its summary.
long error_test_failures(const Folder& dir, const std::string& netlist) {
    // Built by hand rather than through simulate(), which passes --quiet: the count is read from
    // the printed summary. The trace goes to counters.csv so that it does not replace the one
    // under test.
    const std::string out = zeltest::run_command("cd " + dir.path().string() + " && timeout 60 " + ZELHOST +
                                                 " --manifest " + ZEL_BUILD_MANIFEST + " simulate " + netlist +
                                                 " --csv counters.csv").output;
    // The match refers into the searched string, so the output has to stay in a named variable
    // until the count is converted.
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("error-test failures ([0-9]+)"))) {
        // The recorded failure is what fails the test. The -1 alone would not: on the left of the
        // caller's EXPECT_LE it would pass.
        ADD_FAILURE() << out;
        return -1;
    }
    return std::stol(m[1]);
}

// A damper with w2 held at 0, `simulation` the lines of its [simulation] table
// (written out, so that messages name their lines).
std::string damper_netlist(const std::string& simulation) {
    return "[simulation]\n" + simulation +
           "[components.d]\nplugin = \"damping_plugin\"\nparameters = { alpha = 2.0 }\n"
           "[[reference]]\nvar = \"d.w2\"\n";
}
const std::string kDamper = damper_netlist("stop_time = 1.0\n");

}  // namespace

// Each input jumps at tj from `left` to `right`: the trace holds two rows at
// tj with the input's two sides, the physics holds on both, and the counters
// show no error-test failures piling up there (against the same run without
// the jump, ended at the same time).
TEST(ZelhostSimulateJumps, InputsJumpExactlyOnRealPlugins) {
    struct Case {
        const char* name;
        std::string jumped;  // netlist
        const char* input;
        double tj, left, right;
        const char* check;  // which physics
    };
    // The driven amplitudes are added to the recorded variables because the test looks up their
    // columns in the CSV.
    NetlistVariant cable = example("cable_two_sources");
    cable.prepend("simulation.record", "b.amp").prepend("simulation.record", "a.amp");
    NetlistVariant spin = example("pmsm_spin_up");
    spin.prepend("simulation.record", "src.amp");
    // The variant is taken by value, so the cable can serve two cases, each starting from the
    // unchanged example. The old waveform key is erased first, so that the input is left with the
    // new one in its place.
    const auto input_changed = [](NetlistVariant v, const std::string& var, const char* from, const char* to, auto value) {
        const std::string at = "input[var=" + var + "].";
        return v.erase(at + from).set(at + to, std::move(value)).text();
    };
    // tj, left and right restate what each input says: the table [0.3, 3], [0.3, -1] must show 3
    // and then -1 at 0.3. A check of "none" skips the physics but keeps the row and counter
    // checks.
    const Case cases[] = {
        {"damper, step", std::string(kDamper) + "[[input]]\nvar = \"d.w1\"\nstep = { time = 0.7, before = 0, after = 1 }\n",
         "d.w1", 0.7, 0.0, 1.0, "damper"},
        {"damper, table", std::string(kDamper) + "[[input]]\nvar = \"d.w1\"\ntable = [[0, 0], [0.3, 3], [0.3, -1], [1, -1]]\n",
         "d.w1", 0.3, 3.0, -1.0, "damper"},
        {"cable, stepped amplitude",
         input_changed(cable, "a.amp", "constant", "step", zeltest::inline_table({{"time", 0.013}, {"before", 50}, {"after", 80}})),
         "a.amp", 0.013, 50.0, 80.0, "cable"},
        {"cable, table with a repeated time",
         input_changed(cable, "b.amp", "constant", "table", toml::array{toml::array{0, 40}, toml::array{0.021, 40}, toml::array{0.021, 10}}),
         "b.amp", 0.021, 40.0, 10.0, "cable"},
        {"flagship, amplitude table with a jump",
         input_changed(spin, "src.amp", "ramp", "table",
                       toml::array{toml::array{0, 1}, toml::array{0.3, 7}, toml::array{0.3, 11}, toml::array{0.6, 21}}),
         "src.amp", 0.3, 7.0, 11.0, "none"},
    };
    Folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("jumped.toml", c.jumped);
        const Result r = simulate(dir, "jumped.toml --csv jumped.csv");
        ASSERT_EQ(r.exit, 0) << r.output;
        const Csv csv = read_csv(dir / "jumped.csv");
        const std::size_t in = csv.col(c.input);
        // Times are compared for exact equality on purpose: the integrator has to stop on the jump
        // itself and the CSV has to give back the same double. A row merely close to tj is not
        // counted.
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < csv.rows.size(); ++i)
            if (csv.rows[i][0] == c.tj) at.push_back(i);
        // Fatal, since the lines below index both entries. One row would mean that a side of the
        // jump is lost.
        ASSERT_EQ(at.size(), 2u) << "rows at t = " << c.tj;
        EXPECT_NEAR(csv.rows[at[0]][in], c.left, 1e-9);
        EXPECT_NEAR(csv.rows[at[1]][in], c.right, 1e-9);
        // Both rows are checked because the algebraic outputs must be solved again after the jump.
        // With the damper's step from 0 to 1, tau has to be 0 in the first row and 2 in the
        // second; a tau carried over would fail there.
        for (std::size_t i : at) {
            const auto& row = csv.rows[i];
            // Wrapped in std::string to compare the text; comparing two const char* would compare
            // addresses.
            if (std::string(c.check) == "damper") {  // tau = alpha (w1 - w2), w2 = 0
                EXPECT_NEAR(row[csv.col("d.tau")], 2.0 * row[csv.col("d.w1")], 1e-9);
            }
            if (std::string(c.check) == "cable") {  // each phase current is its drop over R = 0.1 ohm
                EXPECT_NEAR(row[csv.col("line.i_a")], row[csv.col("line.dv_a")] / 0.1, 1e-6);
            }
        }
        // The jump's own cost: the error-test failures of the run to shortly
        // after it less those of the run to just before it.
        const auto ended = [&](double stop) { return NetlistVariant::from_text(c.jumped).set("simulation.stop_time", stop).text(); };
        // Both windows scale with tj: for a jump at 0.3 the runs stop at 0.303 and 0.29997.
        // Failures from the start-up appear in both counts and cancel, which leaves those around
        // the jump.
        dir.write("window_after.toml", ended(c.tj * 1.01));
        dir.write("window_before.toml", ended(c.tj * 0.9999));
        // Two extra failures are tolerated, so ordinary step-size adjustment after the jump passes
        // while repeated attempts to step across it do not.
        EXPECT_LE(error_test_failures(dir, "window_after.toml"), error_test_failures(dir, "window_before.toml") + 2);
    }
}

// The exit code tells the kinds of ending apart: 6 for a refused netlist setting, 2 for a refused
// command-line value, 1 for a run that started and then hit its limit.
TEST(ZelhostSimulateBounds, BadBoundsAreRefusedOrEndPromptly) {
    struct Case {
        const char* name;
        std::string netlist;
        const char* args;
        int exit;
        const char* message;
    };
    const std::string input = "[[input]]\nvar = \"d.w1\"\nconstant = 1\n";
    // The input follows the settings, so the line numbers set by damper_netlist still hold.
    const auto damper = [&](const std::string& simulation) {
        return damper_netlist(simulation) + input;
    };
    // Error control on every unknown: a run long enough to outlast the wall-time limits below.
    NetlistVariant long_spin = example("pmsm_spin_up");
    // 1000 / 0.01 is 100,000 output rows, below the limit of 1e+06, so these runs start without
    // --force and end on the bound being tested.
    long_spin.set("simulation.stop_time", 1000.0).set("simulation.output_interval", 0.01).set("simulation.error_control", "all");
    // Each setting goes into a fresh copy, so the limit of one case does not leak into the next.
    const auto long_spin_with = [&](const char* key, auto value) { return NetlistVariant(long_spin).set(key, value).text(); };
    // The row cases follow from stop_time / output_interval: 1 / 1e-7 is 1e+07 rows, over the
    // normal limit but within what --force allows, while 1 / 1e-300 exceeds both. A case looks for
    // one piece of text, so max_steps = 300 appears twice to check two parts of its message.
    const Case cases[] = {
        {"max_step = 1e-300", damper("stop_time = 1.0\nmax_step = 1e-300\n"), "", 6,
         "net.toml:3: 'simulation.max_step': max_step = 1e-300 needs at least 1e+300 steps"},
        {"output_interval = 1e-300", damper("stop_time = 1.0\noutput_interval = 1e-300\n"), "", 6,
         "net.toml:3: 'simulation.output_interval': the run would write 1e+300 rows"},
        {"forced beyond any forcing", damper("stop_time = 1.0\noutput_interval = 1e-300\n"), "--force", 6,
         "--force allows up to 1e+09"},
        {"ten million rows", damper("stop_time = 1.0\noutput_interval = 1e-7\n"), "", 6,
         "the run would write 1e+07 rows of 5 columns (about 600 MB); the limit is 1e+06 rows unless --force"},
        {"stop_time = 5e-324", damper("stop_time = 5e-324\n"), "", 6,
         "net.toml:2: 'simulation.stop_time': expected a positive time of at least 1e-100"},
        {"stop_time = 1e-300", damper("stop_time = 1e-300\n"), "", 6,
         "net.toml:2: 'simulation.stop_time': expected a positive time of at least 1e-100"},
        {"max_steps = 0", damper("stop_time = 1.0\nmax_steps = 0\n"), "", 6,
         "net.toml:3: 'simulation.max_steps': expected a positive integer"},
        {"max_steps = 2.5", damper("stop_time = 1.0\nmax_steps = 2.5\n"), "", 6,
         "net.toml:3: 'simulation.max_steps': expected a positive integer"},
        {"simplify = \"yes\"", damper("stop_time = 1.0\nsimplify = \"yes\"\n"), "", 6,
         "net.toml:3: 'simulation.simplify': expected true or false"},
        {"simplify = 1", damper("stop_time = 1.0\nsimplify = 1\n"), "", 6,
         "net.toml:3: 'simulation.simplify': expected true or false"},
        {"simplify = [true]", damper("stop_time = 1.0\nsimplify = [true]\n"), "", 6,
         "net.toml:3: 'simulation.simplify': expected true or false"},
        {"max_wall_time = -1", damper("stop_time = 1.0\nmax_wall_time = -1\n"), "", 6,
         "'simulation.max_wall_time': expected seconds >= 0"},
        {"--max-wall -1", damper("stop_time = 1.0\n"), "--max-wall -1", 2,
         "--max-wall: '-1': expected a positive, finite number of seconds"},
        {"--max-wall abc", damper("stop_time = 1.0\n"), "--max-wall abc", 2,
         "--max-wall: 'abc': expected a positive, finite number of seconds"},
        {"--max-wall", long_spin.text(), "--max-wall 0.3", 1, "the wall-time limit of 0.3 s was reached at t = "},
        {"max_wall_time", long_spin_with("simulation.max_wall_time", 0.3), "", 1,
         "the wall-time limit of 0.3 s was reached at t = "},
        {"max_steps", long_spin_with("simulation.max_steps", 300), "", 1,
         "the step limit of 300 steps (simulation.max_steps) was reached at t = "},
        {"max_steps advice", long_spin_with("simulation.max_steps", 300), "", 1,
         " of stop_time = 1000: raise simulation.max_steps (the steps of each independent subsystem) to go further"},
    };
    Folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so a trace left by the case before cannot satisfy the checks
        // below.
        dir.write("old.csv", "an older result\n");
        dir.write("net.toml", c.netlist);
        const Result r = simulate(dir, std::string("net.toml --csv old.csv ") + c.args);
        EXPECT_EQ(r.exit, c.exit) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        const std::string trace = dir.read("old.csv");
        // Refusals must come before the trace is touched. A run that did start has to replace the
        // old file and end its own with the marker.
        if (c.exit == 6 || c.exit == 2) {
            EXPECT_EQ(trace, "an older result\n");  // nothing ran, nothing replaced
        } else {
            // rfind with position 0 matches only at the start of the line, so this is a prefix
            // test. The failure text is cut to 200 characters because the trace can be very long.
            EXPECT_EQ(read_csv(dir / "old.csv").last_line.rfind("# incomplete: the ", 0), 0u) << trace.substr(0, 200);
        }
    }
}

TEST(ZelhostSimulateOutputs, OutputsNeverReplaceInputsOrOtherFiles) {
    struct Case {
        const char* name;
        const char* netlist_name;
        const char* args;
        int exit;
        const char* message;
    };
    // File clashes exit with 7, misuse of --signal with 2. The net.csv case gives no --csv at all:
    // the default trace takes the netlist's name with .csv, which here is the netlist itself.
    const Case cases[] = {
        {"--csv is the netlist", "net.toml", "--csv net.toml", 7, "--csv net.toml: is the netlist"},
        {"--plot is the netlist", "net.toml", "--plot net.toml", 7, "--plot net.toml: is the netlist"},
        {"the default trace is the netlist", "net.csv", "", 7,
         "the default trace (named after the netlist) net.csv: is the netlist"},
        {"--csv is the plug-in", "net.toml", "--csv plugin.so", 7, "--csv plugin.so: is the plug-in of c"},
        {"--csv is the manifest", "net.toml", "--csv manifest.json", 7, "--csv manifest.json: is the manifest"},
        {"--plot is the trace", "net.toml", "--csv out.csv --plot out.csv", 7, "--plot out.csv: is also the trace"},
        {"--plot not an image", "net.toml", "--plot out.jpg", 7, "--plot 'out.jpg': a plot is drawn as .png, .svg or .pdf, not .jpg"},
        {"--signal without --plot", "net.toml", "--signal c.x[2]", 2, "--signal chooses what --plot FILE draws"},
        {"--csv into a missing folder", "net.toml", "--csv missing/out.csv", 7, "no such folder missing"},
        {"--csv is a folder", "net.toml", "--csv sub", 7, "--csv sub: is a folder"},
        {"--signal not recorded", "net.toml", "--plot out.png --signal c.nope", 2, "--signal c.nope: not a recorded variable"},
    };
    Folder dir;
    fs::create_directory(dir / "sub");
    // Copies stand in for the plug-in and the manifest, so a failing check would overwrite these
    // and not the fixtures shared with other tests.
    fs::copy_file(std::string(ZEL_FIXTURE_DIR) + "/crash_plugin.so", dir / "plugin.so");
    fs::copy_file(std::string(ZEL_FIXTURE_DIR) + "/manifest.json", dir / "manifest.json");
    // The crash fixture would crash if anything ran: a refusal must come first.
    const std::string netlist = "[components.c]\nplugin = \"./plugin.so\"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(c.netlist_name, netlist);
        // The copied manifest is passed explicitly; otherwise manifest.json would not be the one
        // in use and the case that names it as the trace would prove nothing.
        const Result r = simulate(dir, std::string(c.netlist_name) + " " + c.args, (dir / "manifest.json").string());
        EXPECT_EQ(r.exit, c.exit) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The exit code alone would not show a file that was truncated before the refusal, so the
        // content is compared too.
        EXPECT_EQ(dir.read(c.netlist_name), netlist);
        EXPECT_FALSE(fs::exists(dir / "out.csv"));
        // The netlist's name varies between cases, and a net.csv left behind would be an existing
        // file at the default trace path of the later ones.
        fs::remove(dir / c.netlist_name);
    }
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

// A trace to a device is written in place, one through a symbolic link lands where the link points.
TEST(ZelhostSimulateOutputs, DevicesAndLinksStayWhatTheyAre) {
    Folder dir;
    dir.write("net.toml", std::string(kDamper) + "[[input]]\nvar = \"d.w1\"\nconstant = 1\n");
    // Checked before the run as well, so that the same check afterwards shows the run left the
    // device as it was.
    ASSERT_TRUE(fs::is_character_file("/dev/null"));
    const Result r = simulate(dir, "net.toml --csv /dev/null");
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // Opening a pipe for writing blocks while nobody reads it, so the refusal has to come from the
    // file's type, before any open. A run that tried would hang until the timeout and exit with
    // 124, not 7.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
    const Result piped = simulate(dir, "net.toml --plot pipe.png");
    EXPECT_EQ(piped.exit, 7);
    EXPECT_NE(piped.output.find("--plot pipe.png: is not a regular file"), std::string::npos) << piped.output;

    dir.write("real.csv", "older\n");
    // The target is relative and resolves against the folder that holds the link.
    fs::create_symlink("real.csv", dir / "link.csv");
    const Result linked = simulate(dir, "net.toml --csv link.csv");
    EXPECT_EQ(linked.exit, 0) << linked.output;
    EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
    // The old content would make the first name "older", so finding "time" shows that the new
    // trace went through the link.
    EXPECT_EQ(read_csv(dir / "real.csv").names.at(0), "time");
}

TEST(ZelhostSimulateOutputs, PlotsLeaveNeighboursAloneAndDefaultsGoToTheCurrentFolder) {
    Folder dir;
    // The netlist lies one folder below the current one, so the two places a default trace could
    // land are different.
    fs::create_directory(dir / "nets");
    dir.write("nets/damper.toml", damper_netlist("stop_time = 1.0\nplot = [\"d.tau\"]\n") +
                                      "[[input]]\nvar = \"d.w1\"\nconstant = 1\n");
    // Names derived from the plot's own, which temporary data or script files beside the plot
    // could collide with. They must survive unchanged.
    dir.write("p.png.dat", "mine\n");
    dir.write("p.png.gp", "mine too\n");
    const Result r = simulate(dir, "nets/damper.toml --plot p.png");
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(dir.read("p.png.dat"), "mine\n");
    EXPECT_EQ(dir.read("p.png.gp"), "mine too\n");
    // The size rules out an empty or barely started image; what is drawn is not checked.
    EXPECT_GT(fs::file_size(dir / "p.png"), 1000u);
    EXPECT_TRUE(fs::exists(dir / "damper.csv"));  // named after the netlist, in the current folder
    EXPECT_FALSE(fs::exists(dir / "nets/damper.csv"));
    // A name with a leading dot counts as a leftover temporary file. The iteration itself skips
    // "." and ".." and does not descend into nets.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();

    // A plotted signal that is not recorded is refused before the run, plot or not.
    dir.write("nets/bad.toml", damper_netlist("stop_time = 1.0\nrecord = [\"d.w1\"]\nplot = [\"d.tau\"]\n") +
                                   "[[input]]\nvar = \"d.w1\"\nconstant = 1\n");
    const Result bad = simulate(dir, "nets/bad.toml");
    EXPECT_EQ(bad.exit, 6) << bad.output;
    EXPECT_NE(bad.output.find("bad.toml:4: 'd.tau': plotted but not recorded"), std::string::npos) << bad.output;
    EXPECT_FALSE(fs::exists(dir / "bad.csv"));
}

// A run that ends early replaces an older trace with its own, marked.
TEST(ZelhostSimulateOutputs, FailedCrashedAndInterruptedRunsMarkTheirTrace) {
    Folder dir;
    // Fails at t = 0: the cable's length must be non-zero.
    fs::copy_file(std::string(ZEL_NETLISTS) + "/zero_length_cable.toml", dir / "failing.toml");
    dir.write("failing.csv", "an older result\n");
    // No --csv here or in the runs below: each trace gets its netlist's name, which is why the
    // older results are planted under those names.
    const Result failed = simulate(dir, "failing.toml");
    EXPECT_EQ(failed.exit, 1) << failed.output;
    EXPECT_EQ(read_csv(dir / "failing.csv").last_line.rfind("# incomplete: error in ", 0), 0u) << dir.read("failing.csv");

    dir.write("crash.toml", std::string("[components.c]\nplugin = \"") + ZEL_FIXTURE_DIR + "/crash_plugin.so\"\n");
    dir.write("crash.csv", "an older result\n");
    const Result crashed = simulate(dir, "crash.toml", std::string(ZEL_FIXTURE_DIR) + "/manifest.json");
    EXPECT_EQ(crashed.exit, 70) << crashed.output;
    EXPECT_NE(crashed.output.find("zelhost simulate: c (crash_fixture): crashed (SIGSEGV) in residual at t = 0"),
              std::string::npos)
        << crashed.output;
    // Compared in full, since a crash at t = 0 leaves nothing variable in the line. It repeats the
    // printed message without the program's prefix.
    EXPECT_EQ(read_csv(dir / "crash.csv").last_line, "# incomplete: c (crash_fixture): crashed (SIGSEGV) in residual at t = 0");

    // A plug-in that never returns: the backstop after the wall-time limit and its grace.
    dir.write("hang.toml", std::string("[components.h]\nplugin = \"") + ZEL_HANG_PLUGIN + "\"\n");
    // The solver cannot check its own limit while the residual does not return, so both the
    // message and the marker must come from outside that call. The exit code is 1, as for a limit
    // reached normally.
    const Result hung = simulate(dir, "hang.toml --max-wall 0.1", std::string(ZEL_FIXTURE_DIR) + "/manifest.json");
    EXPECT_EQ(hung.exit, 1) << hung.output;
    const std::string hang_message = "h (hang_plugin.so): still in residual past the wall-time limit at t = 0";
    EXPECT_NE(hung.output.find(hang_message), std::string::npos) << hung.output;
    EXPECT_EQ(read_csv(dir / "hang.csv").last_line, "# incomplete: " + hang_message);

    // Long enough that the run is still going when the signal arrives.
    dir.write("long.toml", example("pmsm_spin_up").set("simulation.stop_time", 1000.0).text());
    dir.write("long.csv", "an older result\n");
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    // Forked here and not started through simulate(), because the test needs the process id of
    // zelhost itself to signal it; exec keeps the id that fork returned.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(progress[1], 2);
        ::close(progress[0]);
        // _exit leaves the child at once, without running the exit handlers or flushing the
        // buffers it inherited from the test process.
        if (::chdir(dir.path().c_str()) != 0) _exit(99);
        ::execl(ZELHOST, ZELHOST, "--manifest", ZEL_BUILD_MANIFEST, "simulate", "--quiet", "--progress", "--force",
                "long.toml", static_cast<char*>(nullptr));
        _exit(98);
    }
    ::close(progress[1]);
    // Signalled once its progress shows t >= 25: more than 10 rows at the default interval of 2.
    std::string shown;
    for (char buf[512]; ;) {
        // The parent has closed its writing end, so a run that ends early makes read return 0
        // instead of blocking for ever.
        const ssize_t n = ::read(progress[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << "the run ended before t = 25: " << shown;
        // Output is collected because a progress line may be split between reads. The last "t = "
        // counts only once a space follows its number: "t = 2" waits until "6.4 " arrives and is
        // then read as 26.4.
        shown.append(buf, static_cast<std::size_t>(n));
        const auto at = shown.rfind("t = ");
        if (at != std::string::npos && shown.find(' ', at + 4) != std::string::npos &&
            std::atof(shown.c_str() + at + 4) >= 25)
            break;
    }
    ::kill(pid, SIGINT);
    for (char buf[512]; ::read(progress[0], buf, sizeof buf) > 0;) {  // to its end: a closed pipe would stop it by SIGPIPE
    }
    ::close(progress[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The run must catch the signal and exit by itself, which gives it time to mark its trace;
    // being killed by it would fail here. 130 is the shell's convention of 128 plus SIGINT's
    // number, 2.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const Csv partial = read_csv(dir / "long.csv");
    // By t = 25 an interval of 2 gives the rows 0, 2, ... 24, which is 13, so more than 10 leaves
    // some slack. The marker line is not among them.
    EXPECT_GT(partial.rows.size(), 10u);
    EXPECT_EQ(partial.last_line.rfind("# incomplete: interrupted by SIGINT at t = ", 0), 0u) << partial.last_line;
}
