// `zelhost sweep` as users run it: grids and draws over real plug-ins, failed
// runs as rows, resuming, plots, and every bad input refused before any run.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "command.hpp"
#include "netlist_variant.hpp"

namespace fs = std::filesystem;

namespace {

using zeltest::CommandResult;

// The env text is placed in front of the program as a NAME=value setting, so a test can change
// PATH for this one command. The manifest option has to come before the word sweep, and args is
// appended as it stands, so callers put in their own spaces.
CommandResult run(const std::string& args, const std::string& env = "") {
    return zeltest::run_command(env + " " + ZELHOST + " --manifest " + ZEL_BUILD_MANIFEST + " sweep " + args);
}

std::string read(const fs::path& p) { return zeltest::slurp(p); }
// Replaces what the file held. The temporary stream is closed when the statement ends, so a
// command started next reads the whole text. The folder must already exist.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A summary's rows as column -> text, in file order (the comment and header lines skipped).
std::vector<std::map<std::string, std::string>> rows(const fs::path& summary) {
    // Takes the header's names as keys, so tests look columns up by name and not by position.
    // Empty text gives no rows. A data line may not have more fields than the header, because
    // names is indexed without a check, and each record has to fit on one line.
    std::istringstream in(read(summary));
    std::string line, header;
    std::getline(in, line);
    std::getline(in, header);
    std::vector<std::string> names;
    std::istringstream h(header);
    for (std::string n; std::getline(h, n, ',');) names.push_back(n);
    std::vector<std::map<std::string, std::string>> out;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> row;
        std::size_t col = 0;
        std::string field;
        bool quoted = false;
        // Quotes only switch the state and are not kept: 0,"a, b",ok becomes the three fields 0,
        // then a, b with its comma, then ok. A doubled quote switches twice and leaves no
        // character in the field.
        for (char c : line) {
            if (c == '"') quoted = !quoted;
            else if (c == ',' && !quoted) row[names[col++]] = field, field.clear();
            else field += c;
        }
        // The last field has no comma after it, so the loop leaves it pending and it is stored
        // here. A line cut short leaves its later columns out of the map, and at() then throws for
        // them.
        row[names[col]] = field;
        out.push_back(row);
    }
    return out;
}

// Gives each test a fresh folder that holds its sweep files and, under out, the results. The sweep
// files say output = "out", which the command takes relative to the sweep file's own folder; out()
// relies on that.
class Sweep : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/zelsweep_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        // A failed test keeps its folder, with the sweep file, summary and run files still in it.
        // The error_code overload keeps a removal problem from throwing out of the teardown.
        if (!HasFailure()) fs::remove_all(dir_, ec);
    }
    // Writes a sweep file over the spin-up base (or another fixture netlist) and returns its path.
    std::string sweep(const std::string& body, const std::string& base = "spin_up.toml", const std::string& name = "s.toml") {
        const fs::path p = dir_ / name;
        write(p, "[sweep]\nbase = \"" + std::string(ZEL_SWEEP_NETLISTS) + "/" + base + "\"\noutput = \"out\"\n" + body);
        return p.string();
    }
    fs::path out() const { return dir_ / "out"; }
    fs::path dir_;
};

// Each metric's name becomes a column of the summary. The text opens with a newline, so it can
// follow a body whether or not that ends in one. The level 5.0 lies below the slowest final speed
// of the grid test, about 9.42 at frequency 6, so a run that settles there has crossed it.
const char* kSpinMetrics = R"(
[[metric]]
name = "w_final"
kind = "final"
var = "motor.w"
[[metric]]
name = "t_half"
kind = "crossing"
var = "motor.w"
level = 5.0
[[metric]]
name = "tau_max"
kind = "max"
var = "motor.tau"
from = 0.05
)";

}  // namespace

// A full grid: rows in run order, the first axis slowest, and each value really reaching the run.
TEST_F(Sweep, GridRunsEveryCombinationWithItsValues) {
    const std::string s = sweep(std::string(R"(
[[axis]]
name = "motor.J"
values = [1e-3, 4e-3]
[[axis]]
name = "input.src.freq.to"
linspace = { from = 6.0, to = 10.0, count = 3 }
)") + kSpinMetrics);
    // Three workers may finish the runs in a different order, so the row checks below also show
    // that the summary's order does not follow completion.
    const CommandResult r = run(s + " --jobs 3");
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("6 of 6 runs recorded: 6 ok"), std::string::npos) << r.output;
    const auto rs = rows(out() / "summary.csv");
    ASSERT_EQ(rs.size(), 6u);
    // Run i takes J from i / 3 and the frequency from i % 3: run 4 has J = 4e-3 and frequency 8.
    // The values are compared exactly, so the summary's text must read back to the same double.
    const double J[] = {1e-3, 1e-3, 1e-3, 4e-3, 4e-3, 4e-3}, f[] = {6, 8, 10, 6, 8, 10};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rs[i].at("run"), std::to_string(i));
        EXPECT_EQ(std::stod(rs[i].at("motor.J")), J[i]);
        EXPECT_EQ(std::stod(rs[i].at("input.src.freq.to")), f[i]);
        EXPECT_EQ(rs[i].at("status"), "ok");
        EXPECT_GT(std::stol(rs[i].at("steps")), 0);
        // Pulled into step: the mechanical speed is 2 pi f / p.
        EXPECT_NEAR(std::stod(rs[i].at("w_final")), 2 * M_PI * f[i] / 4, 0.02) << i;
    }
    // More inertia, later through the same speed.
    EXPECT_GT(std::stod(rs[3].at("t_half")), std::stod(rs[0].at("t_half")));
    // Metrics read back exactly as written.
    const std::string w = rs[0].at("w_final");
    // Seventeen significant digits are enough to restore any double. Parsing the text and printing
    // it again with %.17g must therefore give the same characters, which fails if the summary
    // rounds or formats the value another way.
    EXPECT_EQ(w, [&] {
        char b[32];
        std::snprintf(b, sizeof b, "%.17g", std::strtod(w.c_str(), nullptr));
        return std::string(b);
    }());
}

// zip pairs the axes element by element; random draws are run i's alone, whatever the workers.
TEST_F(Sweep, ZipAndDrawsDoNotDependOnScheduling) {
    // Two zipped pairs times four draws make 8 rows: rows 0 to 3 use Rs 0.4 with stop time 0.1,
    // rows 4 to 7 use 0.6 with 0.15. The random axes stay outside the zip and take a new value for
    // each run.
    const std::string s = sweep(std::string(R"(combine = "zip"
runs = 4
seed = 7
[[axis]]
name = "motor.Rs"
values = [0.4, 0.6]
[[axis]]
name = "stop_time"
values = [0.1, 0.15]
[[axis]]
name = "motor.J"
lognormal = { mu = -6.9, sigma = 0.2 }
[[axis]]
name = "src.shift_3ph[1]"
normal = { mean = -2.0943951023931953, std = 0.01 }
)") + kSpinMetrics, "spin_up.toml");
    // src has no shift_3ph: refused, naming it.
    CommandResult r = run(s);
    EXPECT_EQ(r.exit, 6) << r.output;
    EXPECT_NE(r.output.find("s.toml:16: 'src.shift_3ph[1]': controlled_voltage_plugin has no parameter 'shift_3ph'"),
              std::string::npos) << r.output;

    // Indices count from zero, so axis[3] is the fourth axis. The file is changed in place and the
    // runs below use the corrected name.
    zeltest::NetlistVariant::from_file(s).set("axis[3].name", "motor.shift_3ph[1]").write(s);
    // Each job count gets its own output folder. In a shared one the second command would resume
    // from the first one's summary and run nothing, and the comparison would prove nothing.
    r = run(s + " --jobs 1 --output " + (dir_ / "one").string());
    ASSERT_EQ(r.exit, 0) << r.output;
    r = run(s + " --jobs 4 --output " + (dir_ / "four").string());
    ASSERT_EQ(r.exit, 0) << r.output;
    const auto one = rows(dir_ / "one" / "summary.csv"), four = rows(dir_ / "four" / "summary.csv");
    ASSERT_EQ(one.size(), 8u);
    ASSERT_EQ(four.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        // The fields are compared as text, so even a difference in the last digit fails. The
        // wall_time column is left out because it is measured and differs from run to run.
        for (const char* c : {"motor.Rs", "stop_time", "motor.J", "motor.shift_3ph[1]", "w_final", "t_half", "tau_max"})
            EXPECT_EQ(one[i].at(c), four[i].at(c)) << i << " " << c;
        EXPECT_EQ(std::stod(one[i].at("motor.Rs")), i < 4 ? 0.4 : 0.6);
        EXPECT_EQ(std::stod(one[i].at("stop_time")), i < 4 ? 0.1 : 0.15);
        // Neighbouring rows must hold different draws, including rows 3 and 4, where the zipped
        // pair changes.
        if (i) {
            EXPECT_NE(one[i].at("motor.J"), one[i - 1].at("motor.J"));
        }
        // The logarithm of a lognormal draw is normal around mu = -6.9, that is J near 1.0e-3. The
        // tolerance of 1.0 is five times sigma, so it catches a draw taken with the wrong
        // distribution, not an unlucky one.
        EXPECT_NEAR(std::log(std::stod(one[i].at("motor.J"))), -6.9, 1.0);
    }
}

// A failing, a crashing and an overlong run are rows with their reasons; the sweep goes on.
TEST_F(Sweep, FailedRunsAreRowsAndNeverStopTheSweep) {
    // base is a whole path, axis the lines that follow [[axis]], message a piece of the text
    // expected in the row, and limit the time limit in seconds. Each axis has two values: the
    // first must fail in the stated way, and the second shows whether the sweep went on.
    struct Case {
        std::string base, axis, status, message;
        double limit;
    };
    write(dir_ / "crash.toml", "[simulation]\nstop_time = 0.01\n[components.c]\nplugin = \"" +
                                   std::string(ZEL_FIXTURE_DIR) + "/crash_plugin" + ZEL_FIXTURE_SUFFIX + "\"\n");
    const Case cases[] = {
        {std::string(ZEL_SWEEP_NETLISTS) + "/cable.toml", "name = \"line.L_len\"\nvalues = [0.0, 1.0]", "failed",
         "error in line (cable_plugin; its check reads parameter L_len = 0): Brivane.Cable:31:19-31:20: Input must be non zero",
         60},
        {(dir_ / "crash.toml").string(), "name = \"stop_time\"\nvalues = [0.01, 0.02]", "crashed",
         "c (crash_fixture): crashed (SIGSEGV) in residual at t = 0", 60},
        // The run's own limit (counted from its start, loading included) or the sweep's kill after it: either
        // names the limit; which comes first depends on the machine's load.
        {std::string(ZEL_SWEEP_NETLISTS) + "/spin_up.toml", "name = \"stop_time\"\nvalues = [900.0, 0.01]", "timeout",
         "wall-time limit of 1 s", 1.0},
        // A value that makes one run unacceptable is that run's row, not the end of the sweep.
        {std::string(ZEL_SWEEP_NETLISTS) + "/spin_up.toml", "name = \"stop_time\"\nvalues = [1e4, 0.01]", "invalid",
         std::string(ZEL_SWEEP_NETLISTS) + "/spin_up.toml with this row's values: 'simulation.output_interval': the run would write",
         60},
    };
    // The timed-out run needs seconds even in an optimised build (900 s of a drive
    // at 1 ms rows), the other one a few milliseconds: a loaded machine cannot swap them.
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        if (c.status == "crashed") continue;  // AddressSanitizer turns the SIGSEGV into its report and exit 1
#endif
        // Each case is a different sweep into the same folder, and a summary left by the case
        // before would make the command refuse to resume.
        fs::remove_all(out());
        // to_string writes the limit with six decimals, so 60 becomes 60.000000.
        write(dir_ / "s.toml", "[sweep]\nbase = \"" + c.base + "\"\noutput = \"out\"\ntime_limit = " +
                                   std::to_string(c.limit) + "\n[[axis]]\n" + c.axis + "\n");
        const CommandResult r = run((dir_ / "s.toml").string());
        // Exit code 1 means that the sweep was carried through but some run did not end ok.
        // Refusals before any run use other codes, as the tests below show.
        EXPECT_EQ(r.exit, 1) << r.output;
        const auto rs = rows(out() / "summary.csv");
        ASSERT_EQ(rs.size(), 2u) << c.status << "\n" << r.output;
        EXPECT_EQ(rs[0].at("status"), c.status);
        EXPECT_NE(rs[0].at("message").find(c.message), std::string::npos) << rs[0].at("message");
        // A run works in the scratch folder .work, which is cleared after it. A message quoting a
        // path from there would send the reader to a file that no longer exists.
        EXPECT_EQ(rs[0].at("message").find(".work"), std::string::npos) << "names a deleted file: " << rs[0].at("message");
        // Both runs of the crash case load the same crashing plug-in, so its second row is not
        // expected to be ok.
        if (c.status != "crashed") {
            EXPECT_EQ(rs[1].at("status"), "ok") << rs[1].at("message");
        }
        EXPECT_FALSE(fs::exists(out() / ".work" / "run-0000")) << "scratch left behind";
    }
}

// The same command again runs only what the summary lacks, also after a row torn mid-write.
TEST_F(Sweep, RerunResumesFromTheSummary) {
    const std::string s = sweep(std::string("traces = true\n[[axis]]\nname = \"initial.motor.w\"\nvalues = [0.0, 1.0, 2.0, 3.0]\n") +
                                kSpinMetrics);
    CommandResult r = run(s);
    ASSERT_EQ(r.exit, 0) << r.output;
    const fs::path summary = out() / "summary.csv";
    EXPECT_NE(read(out() / "runs" / "run-0002" / "trace.csv").find("time,motor.w,motor.tau"), std::string::npos);
    const std::string full = read(summary);
    std::istringstream in(full);
    std::string kept, line;
    for (int i = 0; i < 4 && std::getline(in, line); ++i) kept += line + "\n";  // comment, header, runs 0 and 1
    std::getline(in, line);
    // Half of run 2's line is written back without a newline, and run 3's line is missing
    // altogether. The next command must drop the fragment and run 2 and 3, and only those.
    write(summary, kept + line.substr(0, line.size() / 2));  // run 2 cut off mid-write
    // With the run folders gone, a folder that exists after the second command proves that this
    // run was carried out again.
    for (const char* run : {"run-0000", "run-0001", "run-0002", "run-0003"}) fs::remove_all(out() / "runs" / run);

    r = run(s);
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_FALSE(fs::exists(out() / "runs" / "run-0000")) << "run again";
    EXPECT_FALSE(fs::exists(out() / "runs" / "run-0001")) << "run again";
    EXPECT_TRUE(fs::exists(out() / "runs" / "run-0002" / "trace.csv"));
    EXPECT_TRUE(fs::exists(out() / "runs" / "run-0003" / "trace.csv"));
    const auto after = rows(summary);
    // rows() reads from a path, so the text saved before the damage goes into a file of its own to
    // be parsed in the same way.
    write(dir_ / "full.csv", full);
    const auto original = rows(dir_ / "full.csv");
    ASSERT_EQ(after.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(after[i].at("run"), std::to_string(i));
        EXPECT_EQ(after[i].at("w_final"), original[i].at("w_final"));
    }
    // wall_time is measured anew for each run, so equal text shows that row 0 was kept. Equal
    // results alone would not, since a repeated run gives the same w_final.
    EXPECT_EQ(after[0].at("wall_time"), original[0].at("wall_time"));

    // A row of the sweep's own trouble (status error) is run again; the others stay.
    const std::string ok3 = "," + after[3].at("status") + ",";
    std::string edited = read(summary);
    // Searching for the newline together with 3 and the comma finds the line that starts with run
    // 3, not a 3 inside some other field.
    const std::size_t row3 = edited.find("\n3,");
    ASSERT_NE(row3, std::string::npos) << edited;
    // The search starts at row 3, so the first status field found is that row's own and the
    // earlier rows keep theirs.
    edited.replace(edited.find(ok3, row3), ok3.size(), ",error,");
    write(summary, edited);
    // Run 3's folder is there from the resume above, so it has to go before its return can show
    // anything. The folder of run 0 was deleted earlier and never came back.
    fs::remove_all(out() / "runs" / "run-0003");
    r = run(s);
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("4 of 4 runs recorded: 4 ok"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(out() / "runs" / "run-0003" / "trace.csv")) << "not run again";
    EXPECT_FALSE(fs::exists(out() / "runs" / "run-0000")) << "an ok row run again";
    const auto rerun = rows(summary);
    ASSERT_EQ(rerun.size(), 4u);
    EXPECT_EQ(rerun[3].at("status"), "ok");
    EXPECT_EQ(rerun[3].at("w_final"), original[3].at("w_final"));

    // Another sweep into the same folder: refused, the summary untouched.
    const std::string other = sweep("[[axis]]\nname = \"initial.motor.w\"\nvalues = [0.0, 5.0]\n", "spin_up.toml", "other.toml");
    // other.toml lies in the same folder and also says output = "out", so both sweeps aim at one
    // summary while their axis values differ.
    const std::string untouched = read(summary);
    r = run(other);
    EXPECT_EQ(r.exit, 8) << r.output;
    EXPECT_NE(r.output.find("summary.csv: the summary of a different sweep"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("will not resume into it"), std::string::npos) << r.output;
    EXPECT_EQ(read(summary), untouched);

    // A summary that is no file (a fifo would block a reader): refused, not read.
    fs::remove_all(out());
    fs::create_directories(out());
    ASSERT_EQ(mkfifo((out() / "summary.csv").c_str(), 0600), 0);
    r = run(s);
    EXPECT_EQ(r.exit, 7) << r.output;
    EXPECT_NE(r.output.find("summary.csv: not a regular file; expected the sweep's summary"), std::string::npos) << r.output;
}

// Counts the lines that start with a digit, which passes over the comment, the header and blank
// lines. Unlike rows() it needs no complete header or fields, so it can be polled while a sweep is
// still writing; a line begun but not finished already counts.
std::size_t recorded(const fs::path& summary) {
    std::istringstream in(read(summary));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]));
    return n;
}

// Processes whose command line names this folder.
std::size_t processes_naming(const fs::path& folder) {
    // Relies on Linux's /proc, where each process has a folder named by its number. Names with any
    // other character are skipped.
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read(e.path() / "cmdline");
        // The arguments in cmdline are separated by zero bytes, which become spaces here, so the
        // whole command line is searched as one text.
        for (char& c : cmdline) c = c ? c : ' ';
        n += cmdline.find(folder.string()) != std::string::npos;
    }
    return n;
}

// SIGTERM mid-sweep: its runs are stopped, the finished rows kept, exit 130; the same command then completes.
TEST_F(Sweep, InterruptKeepsFinishedRowsAndResumes) {
    const std::string s = sweep(std::string("[[axis]]\nname = \"stop_time\"\nlinspace = { from = 2.0, to = 3.0, count = 40 }\n") +
                                kSpinMetrics);
    // run() waits for the command to end, but this test has to signal it midway, so it starts the
    // program itself and keeps the process id.
    const pid_t pid = fork();
    // If execl fails the child must leave through _exit; returning would carry on with the test in
    // a second process and remove the folder the parent is using.
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execl(ZELHOST, ZELHOST, "--manifest", ZEL_BUILD_MANIFEST, "sweep", s.c_str(), "--jobs", "2", nullptr);
        _exit(127);
    }
    // Waits until two rows are recorded, in steps of 10 ms and for about 30 s at most. A signal
    // sent before any row is written would leave nothing to keep.
    for (int i = 0; i < 3000 && recorded(out() / "summary.csv") < 2; ++i) usleep(10'000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The sweep has to catch the signal and exit by itself. A process killed by SIGTERM would fail
    // here, because WIFEXITED is false for it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::size_t kept = recorded(out() / "summary.csv");
    EXPECT_GE(kept, 2u);
    EXPECT_LT(kept, 40u) << "the sweep ran to the end before the signal";
    // The sweep was given s.toml, which lies beside out, so its own command line does not match. A
    // match means a process that was given a path inside the output folder.
    EXPECT_EQ(processes_naming(out()), 0u) << "runs left running";
    const CommandResult r = run(s);
    EXPECT_EQ(r.exit, 0) << r.output;
    // Lines are counted, not distinct runs, so a finished run recorded a second time would push
    // the total above 40.
    EXPECT_EQ(recorded(out() / "summary.csv"), 40u);
}

// Plots: a line over one axis, a heat map over two.
TEST_F(Sweep, PlotsTheSummary) {
    const std::string one = sweep(std::string("[[axis]]\nname = \"motor.J\"\nlogspace = { from = 1e-4, to = 1e-2, count = 3 }\n") +
                                  kSpinMetrics, "spin_up.toml", "one.toml");
    CommandResult r = run(one + " --plot " + (dir_ / "line.png").string() + " --metric t_half");
    ASSERT_EQ(r.exit, 0) << r.output;
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the comparison
    // from position 1.
    EXPECT_EQ(read(dir_ / "line.png").substr(1, 3), "PNG");
    const std::string two = sweep(std::string("[[axis]]\nname = \"motor.J\"\nvalues = [1e-3, 2e-3]\n[[axis]]\n"
                                              "name = \"motor.Rs\"\nvalues = [0.4, 0.5]\n") + kSpinMetrics,
                                  "spin_up.toml", "two.toml");
    // The folder out already holds the summary of the one-axis sweep, so this different sweep
    // needs its own folder to avoid being refused.
    r = run(two + " --output " + (dir_ / "two").string() + " --plot " + (dir_ / "heat.svg").string());
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(read(dir_ / "heat.svg").find("<svg"), std::string::npos);
    r = run(two + " --output " + (dir_ / "two").string() + " --plot " + (dir_ / "x.png").string() + " --metric nope");
    EXPECT_EQ(r.exit, 7) << r.output;
    EXPECT_NE(r.output.find("no metric named 'nope'"), std::string::npos) << r.output;
}

// A plot is drawn in the format its extension names, by a gnuplot working in
// a folder of its own: the user's files beside the plot stay as they are
// (those named like gnuplot's script and data included), what gnuplot warns
// of comes as the sweep's own message, and a name it cannot draw is refused
// before any run.
TEST_F(Sweep, PlotsInTheFormatAskedWithoutTouchingFilesBesideIt) {
    // One point: gnuplot warns of an empty x range.
    const std::string one = sweep(std::string("[[axis]]\nname = \"motor.J\"\nvalues = [1e-3]\n") + kSpinMetrics);
    const std::vector<std::string> mine = {"p.pdf.gp", "p.pdf.dat", "p.svg.gp", "p.svg.dat", "q.png.gp", "q.png.dat"};
    for (const auto& name : mine) write(dir_ / name, "mine\n");
    // Both plots use the same sweep and output folder. The second command finds its single run
    // already recorded and has just the plot left to draw.
    for (const auto& [image, magic] : {std::pair{"p.pdf", "%PDF"}, {"p.svg", "<?xml"}}) {
        const CommandResult r = run(one + " --plot " + (dir_ / image).string());
        ASSERT_EQ(r.exit, 0) << r.output;
        EXPECT_EQ(read(dir_ / image).substr(0, std::string(magic).size()), magic) << image;
        std::istringstream lines(r.output);
        std::size_t warnings = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("empty x range") != std::string::npos) {
                // rfind with position 0 tests whether the line starts with this text. A gnuplot
                // warning passed straight through, without the sweep's prefix, fails here; the
                // count below makes sure that a warning was seen at all.
                EXPECT_EQ(line.rfind("zelhost sweep: plot: gnuplot: ", 0), 0u) << line;
                ++warnings;
            }
        EXPECT_GT(warnings, 0u) << r.output;
    }
    // This PATH leads to no folder, so gnuplot cannot be found. The run is already recorded, which
    // leaves the plot as the step that fails.
    CommandResult r = run(one + " --plot " + (dir_ / "q.png").string(), "PATH=/nonexistent");
    EXPECT_EQ(r.exit, 7) << r.output;
    EXPECT_NE(r.output.find("gnuplot is not installed"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "q.png"));
    // Checked after all three plots, the failed one included, so neither drawing nor cleaning up
    // after a failure may touch these files.
    for (const auto& name : mine) EXPECT_EQ(read(dir_ / name), "mine\n") << name;

    const std::string other = sweep(std::string("[[axis]]\nname = \"motor.J\"\nvalues = [1e-3]\n") + kSpinMetrics,
                                    "spin_up.toml", "other.toml");
    // The new output folder makes the order visible: had the extension been checked after the
    // runs, the folder would exist.
    r = run(other + " --output " + (dir_ / "other").string() + " --plot " + (dir_ / "p.jpg").string());
    EXPECT_EQ(r.exit, 7) << r.output;
    EXPECT_NE(r.output.find("--plot '" + (dir_ / "p.jpg").string() + "': a plot is drawn as .png, .svg or .pdf, not .jpg"),
              std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "p.jpg"));
    EXPECT_FALSE(fs::exists(dir_ / "other")) << "refused before any run";
}

// Every bad input: a message with file, line and name, its exit code, nothing run, nothing overwritten.
TEST_F(Sweep, BadInputIsRefusedBeforeAnyRun) {
    struct Case {
        std::string body;
        int exit;
        std::string fragment;
        std::string base = "spin_up.toml";
    };
    const std::string axis = "[[axis]]\nname = \"motor.J\"\nvalues = [1e-3]\n";
    const std::string metric = "[[metric]]\nname = \"m\"\nkind = \"final\"\nvar = \"motor.w\"\n";
    // Some limits sit just past an edge. Two axes of 1000 and 1001 values give 1001000 runs, above
    // the limit of 1000000 though each axis alone is allowed. Elements count from zero, so
    // shift_3ph[3] is outside a vector of 3. Exit code 6 marks bad input; a base netlist naming an
    // unknown plug-in gives 3.
    const Case cases[] = {
        {"[[axis]]\nname = \"motor.Jx\"\nvalues = [1.0]\n", 6,
         "s.toml:4: 'motor.Jx': pmsm_1_0_load_plugin has no parameter 'Jx'; expected one of: "},
        {"[[axis]]\nname = \"motr.J\"\nvalues = [1.0]\n", 6,
         "s.toml:4: 'motr.J': the base netlist has no instance 'motr'; expected one of: motor, src"},
        {"[[axis]]\nname = \"J\"\nvalues = [1.0]\n", 6,
         "s.toml:4: 'J': expected instance.parameter, a simulation setting (stop_time, relative_tolerance, "
         "absolute_tolerance, output_interval, max_step), input.<var>.<field> or initial.<var>"},
        {"[[axis]]\nname = \"simulation.max_steps\"\nvalues = [1.0]\n", 6,
         "s.toml:4: 'simulation.max_steps': a sweep does not vary this [simulation] setting; expected one of: "
         "stop_time, relative_tolerance, absolute_tolerance, output_interval, max_step"},
        {"[[axis]]\nname = \"motor.J\"\nvalues = []\n", 6, "s.toml:6: 'motor.J.values': expected at least one value"},
        {"[[axis]]\nname = \"motor.J\"\nlinspace = { from = 1.0, to = 2.0, count = -3 }\n", 6,
         "s.toml:6: 'motor.J.linspace.count': expected a positive whole number"},
        {"[[axis]]\nname = \"motor.J\"\nlogspace = { from = 0.0, to = 2.0, count = 3 }\n", 6,
         "s.toml:6: 'motor.J.logspace': expected from > 0 and to > 0 for a logspace"},
        {"[[axis]]\nname = \"motor.J\"\nlinspace = { from = 1.0, to = 2.0, count = 2000000 }\n", 6,
         "'motor.J.linspace.count': expected at most 1000000"},
        {"[[axis]]\nname = \"motor.J\"\nlinspace = { from = 1.0, to = 2.0, count = 1000 }\n[[axis]]\nname = \"motor.Rs\"\n"
         "linspace = { from = 1.0, to = 2.0, count = 1001 }\n", 6, "s.toml:7: 'motor.Rs': the grid exceeds 1000000 runs"},
        {"runs = 0\n" + axis, 6, "s.toml:4: 'sweep.runs': expected a positive whole number"},
        {"[[axis]]\nname = \"motor.J\"\n", 6,
         "s.toml:4: 'motor.J': expected exactly one of values, linspace, logspace, uniform, normal, lognormal"},
        {"[[axis]]\nname = \"motor.J\"\nnormal = { mean = 1.0, std = 0.1 }\n", 6,
         "s.toml:1: 'sweep.runs': missing; random axes need runs = N"},
        {"[[axis]]\nname = \"motor.shift_3ph\"\nvalues = [1.0]\n", 6,
         "'motor.shift_3ph': a vector of 3; name one element as motor.shift_3ph[k]"},
        {"[[axis]]\nname = \"motor.shift_3ph[3]\"\nvalues = [1.0]\n", 6,
         "'motor.shift_3ph[3]': element 3 of a parameter with 3 element(s)"},
        {"[[axis]]\nname = \"input.src.freq.too\"\nvalues = [1.0]\n", 6,
         "s.toml:4: 'input.src.freq.too': the input of src.freq is a ramp with no number 'too'; expected one of: from, start, stop, to"},
        {"[[axis]]\nname = \"input.motor.w.to\"\nvalues = [1.0]\n", 6,
         "'input.motor.w.to': the base netlist has no [[input]] driving motor.w"},
        {"[[axis]]\nname = \"initial.motor.omega\"\nvalues = [1.0]\n", 6,
         "s.toml:4: 'motor.omega': pmsm_1_0_load_plugin has no variable 'omega'; expected one of: "},
        {"combine = \"zip\"\n" + axis + "[[axis]]\nname = \"motor.Rs\"\nvalues = [1.0, 2.0]\n", 6,
         "s.toml:8: 'motor.Rs': combine = \"zip\" needs axes of one length: 1 before, 2 here"},
        {axis + "[[metric]]\nname = \"m\"\nkind = \"final\"\nvar = \"motor.omega\"\n", 6,
         "s.toml:10: 'motor.omega': pmsm_1_0_load_plugin has no variable 'omega'"},
        {axis + "[[metric]]\nname = \"m\"\nkind = \"mean\"\nvar = \"motor.w\"\nfrom = 0.2\nto = 0.1\n", 6,
         "s.toml:7: 'm': an empty time window [0.2, 0.1] (the runs cover [0, 0.3])"},
        {axis + "[[metric]]\nname = \"m\"\nkind = \"mean\"\nvar = \"motor.w\"\nfrom = 0.5\n", 6,
         "'m': an empty time window [0.5, inf] (the runs cover [0, 0.3])"},
        {axis + "[[metric]]\nname = \"m\"\nkind = \"median\"\nvar = \"motor.w\"\n", 6, "s.toml:9: 'm.kind': unknown metric 'median'"},
        {axis + "[[metric]]\nname = \"m\"\nkind = \"crossing\"\nvar = \"motor.w\"\n", 6,
         "'m.level': missing; a crossing metric needs it"},
        {axis + "[[metric]]\nname = \"m\"\nkind = \"settling_time\"\nvar = \"motor.w\"\n", 6,
         "'m': a settling_time metric needs exactly one of band, relative_band"},
        {axis + metric + metric, 6, "s.toml:11: 'm': named twice"},
        {"[[axis]]\nnmae = \"motor.J\"\n", 6, "s.toml:5: 'axis.nmae': unknown key"},
        {"time_limit = -1\n" + axis, 6, "s.toml:4: 'sweep.time_limit': expected a positive number of seconds"},
        {axis + "[[axis]\n", 6, "s.toml:7: "},
        {axis, 6, "the base netlist does not load: ", "malformed.toml"},
        {axis, 6, "malformed.toml:3:", "malformed.toml"},
        {axis, 3, "the base netlist does not load: ", "unknown_plugin.toml"},
        {axis, 6, "'sweep.base': cannot open the base netlist ", "no_such_netlist.toml"},
        {axis, 6, "s.toml:2: 'sweep.base': cannot open the base netlist /dev/zero (a regular file)", "/dev/zero"},
    };
    for (const Case& c : cases) {
        fs::remove_all(out());
        fs::create_directories(out());
        // This text is no summary of any sweep, yet each case expects the message about its own
        // bad input. The input therefore has to be checked before the summary is judged.
        write(out() / "summary.csv", "sentinel\n");
        // A base that starts with a slash, here /dev/zero, is used as it is; other names are
        // looked up in the sweep tests' netlist folder, except for the one taken from the
        // simulation tests below.
        std::string base = c.base[0] == '/' ? c.base : std::string(ZEL_SWEEP_NETLISTS) + "/" + c.base;
        if (c.base == "unknown_plugin.toml") base = std::string(ZEL_SIM_NETLISTS) + "/" + c.base;
        write(dir_ / "s.toml", "[sweep]\nbase = \"" + base + "\"\noutput = \"out\"\n" + c.body);
        const CommandResult r = run((dir_ / "s.toml").string());
        EXPECT_EQ(r.exit, c.exit) << c.body << "\n" << r.output;
        EXPECT_NE(r.output.find(c.fragment), std::string::npos) << c.body << "\n" << r.output;
        EXPECT_EQ(r.output.find("runs recorded"), std::string::npos) << r.output;
        EXPECT_EQ(read(out() / "summary.csv"), "sentinel\n");
        // The sentinel must be the sole entry, so a refused sweep may leave no run folder, scratch
        // folder or lock behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1) << "ran something";
    }
    // A device as the sweep file is refused, not read.
    const CommandResult r = run("/dev/zero");
    EXPECT_EQ(r.exit, 6) << r.output;
    EXPECT_NE(r.output.find("/dev/zero: the sweep file is not a regular file"), std::string::npos) << r.output;
}

// The user guide's example (docs/user-guide.md, "Sweeps"): a fast frequency ramp leaves a heavy rotor behind; a slow one brings every rotor into step.
TEST_F(Sweep, FlagshipExampleLosesStepOnlyForFastRampsAndHeavyRotors) {
    const CommandResult r = run(std::string(ZEL_EXAMPLES_DIR) + "/pmsm_spin_up/sweep.toml --quiet --output " + out().string() +
                                " --plot " + (dir_ / "spin_up_time.png").string());
    ASSERT_EQ(r.exit, 0) << r.output;
    const auto rs = rows(out() / "summary.csv");
    ASSERT_EQ(rs.size(), 30u);
    // Source frequency 20 gives a speed of about 31.4, and the tolerance of 2 percent below is
    // then about 0.63.
    const double synchronous = 2 * M_PI * 20 / 4;
    for (const auto& row : rs) {
        const double J = std::stod(row.at("motor.J")), ramp = std::stod(row.at("input.src.freq.stop"));
        // A run that never settles is still a successful run. Its metric is written as nan, which
        // is why the command exits with 0 even though some rotors stay behind.
        const bool settled = row.at("spin_up_time") != "nan";
        // The two conditions cannot both hold, and the cases between them are left open: J = 4e-3
        // with ramp 0.3 may settle or not. Comparing with 0.6 exactly works because the summary's
        // text reads back to the same double.
        const bool must_follow = ramp == 0.6 || J <= 2e-3, cannot_follow = J >= 8e-3 && ramp <= 0.3;
        // Written as an implication: a row for which must_follow is false passes whatever its
        // result, and the next check works in the same way.
        EXPECT_TRUE(!must_follow || settled) << "J = " << J << ", ramp " << ramp;
        EXPECT_TRUE(!cannot_follow || !settled) << "J = " << J << ", ramp " << ramp;
        if (settled) {
            EXPECT_NEAR(std::stod(row.at("final_speed")), synchronous, 0.02 * synchronous);
            // The rotor follows the source, so it may not settle much before the ramp ends. For a
            // ramp of 0.6 anything below 0.42 is rejected.
            EXPECT_GE(std::stod(row.at("spin_up_time")), ramp * 0.7) << "faster than the source";
        }
    }
}

// A base netlist every run would fail to assemble: said once, the sweep stopped, no row and no scratch left.
TEST_F(Sweep, BaseNetlistThatCannotRunStopsTheSweepOnce) {
    write(dir_ / "s.toml", "[sweep]\nbase = \"" + std::string(ZEL_SIM_NETLISTS) +
                               "/not_square.toml\"\noutput = \"out\"\n[[axis]]\nname = \"d.alpha\"\n"
                               "linspace = { from = 1.0, to = 2.0, count = 50 }\n");
    // With four workers and 50 runs several could meet the same failure at once, which is what
    // puts the single message below to the test.
    const CommandResult r = run((dir_ / "s.toml").string() + " --jobs 4");
    EXPECT_EQ(r.exit, 6) << r.output;
    const std::string said = "the base netlist does not run: ";
    const std::size_t at = r.output.find(said);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not square: 3 equations, 4 unknowns", at), std::string::npos) << r.output;
    // The search resumes one character after the first hit, so any second copy of the message
    // would be found.
    EXPECT_EQ(r.output.find(said, at + 1), std::string::npos) << "said twice:\n" << r.output;
    EXPECT_EQ(recorded(out() / "summary.csv"), 0u);
    EXPECT_FALSE(fs::exists(out() / ".work"));
}

// sbatch missing or failing: its own message quoted, the exit code of Slurm trouble.
TEST_F(Sweep, SlurmSubmissionFailuresAreReported) {
    const std::string s = sweep("[[axis]]\nname = \"motor.J\"\nvalues = [1e-3, 2e-3]\n");
    fs::create_directories(dir_ / "bin");
    // The bin folder is still empty and is the whole PATH, so sbatch cannot be found even on a
    // machine that has Slurm.
    CommandResult r = run(s + " --slurm", "PATH=" + (dir_ / "bin").string());
    EXPECT_EQ(r.exit, 9) << r.output;
    EXPECT_NE(r.output.find("sbatch not found"), std::string::npos) << r.output;
    write(dir_ / "bin" / "sbatch", "#!/bin/sh\necho 'sbatch: error: Batch job submission failed: Invalid partition name specified' >&2\nexit 1\n");
    fs::permissions(dir_ / "bin" / "sbatch", fs::perms::owner_all);
    r = run(s + " --slurm --partition nope", "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.exit, 9) << r.output;
    EXPECT_NE(r.output.find("sbatch failed (exit 1): \"sbatch: error: Batch job submission failed: Invalid partition name "
                            "specified\""),
              std::string::npos)
        << r.output;
    // Either there is no summary or it has no rows. The existence test comes first, so rows() is
    // not asked to read a missing file.
    EXPECT_FALSE(fs::exists(out() / "summary.csv") && rows(out() / "summary.csv").size() > 0);
    // --emit writes the array script only.
    r = run(s + " --slurm --emit --array-size 2 --partition debug");
    EXPECT_EQ(r.exit, 0) << r.output;
    const std::string script = read(out() / "slurm" / "sweep.sbatch");
    EXPECT_NE(script.find("#SBATCH --array=0-1\n"), std::string::npos) << script;
    EXPECT_NE(script.find("#SBATCH --partition=debug\n"), std::string::npos) << script;
    // The variable must stay unexpanded in the script, since Slurm sets it separately for each
    // array task. Two runs with array size 2 give the tasks 0 and 1, and the size is passed on
    // beside the task number.
    EXPECT_NE(script.find("--array-size 2 --task \"$SLURM_ARRAY_TASK_ID\""), std::string::npos) << script;
}

// A base that plots more than the metrics read: the runs (which draw nothing)
// drop the plot, and with traces keep it beside everything the base records.
TEST_F(Sweep, RunsOfABaseThatPlotsWhatNoMetricReadsComplete) {
    std::string base = read(std::string(ZEL_SWEEP_NETLISTS) + "/spin_up.toml");
    const std::string record = "record = [\"motor.w\", \"motor.tau\"]\n";
    // If the fixture's record line ever changes, the test stops here; replace() would throw when
    // given the npos of a failed search. The plot line is inserted directly after record, so it
    // lands in the same table.
    ASSERT_NE(base.find(record), std::string::npos);
    base.replace(base.find(record), record.size(), record + "plot = [\"motor.w\", \"motor.tau\"]\n");
    write(dir_ / "plotted.toml", base);
    const std::string body = "base = \"plotted.toml\"\noutput = \"out\"\n[[axis]]\nname = \"motor.J\"\nvalues = [1e-3, 2e-3]\n"
                             "[[metric]]\nname = \"w_final\"\nkind = \"final\"\nvar = \"motor.w\"\n";
    // The loop ends with traces switched on, and the check after it reads the netlist kept by that
    // last sweep.
    for (const std::string traces : {"false", "true"}) {
        fs::remove_all(out());
        write(dir_ / "s.toml", "[sweep]\ntraces = " + traces + "\n" + body);
        const CommandResult r = run((dir_ / "s.toml").string());
        EXPECT_EQ(r.exit, 0) << traces << "\n" << r.output;
        const auto rs = rows(out() / "summary.csv");
        ASSERT_EQ(rs.size(), 2u) << r.output;
        for (const auto& row : rs) {
            EXPECT_EQ(row.at("status"), "ok") << row.at("message");
            EXPECT_NEAR(std::stod(row.at("w_final")), 2 * M_PI * 10 / 4, 0.02);
        }
    }
    EXPECT_NE(read(out() / "runs" / "run-0001" / "netlist.toml").find("plot = [ 'motor.w', 'motor.tau' ]"), std::string::npos)
        << read(out() / "runs" / "run-0001" / "netlist.toml");
}

// An output never replaces an input or another output: refused before any
// run (exit 7, the path named), every file as it was.
TEST_F(Sweep, OutputsThatWouldOverwriteAnInputAreRefused) {
    const std::string base = read(std::string(ZEL_SWEEP_NETLISTS) + "/spin_up.toml");
    const std::string axis = "[[axis]]\nname = \"motor.J\"\nvalues = [1e-3]\n[[metric]]\nname = \"w\"\nkind = \"final\"\nvar = \"motor.w\"\n";
    // head holds extra lines for the [sweep] table, an empty plot means that no --plot is given,
    // and fragment must name the path in conflict.
    struct Case {
        std::string sweep_file, base_file, head, plot, fragment;
    };
    const std::string in = (dir_ / "in").string(), o = out().string();
    // The first four cases aim the plot at something it may not replace, the last two aim the
    // output folder's own files at an input. The first sweep file is called s.png so that the
    // extension is accepted and the conflict itself is refused. The fifth needs traces = true,
    // because that keeps each run's netlist under runs.
    const Case cases[] = {
        {in + "/s.png", in + "/base.toml", "", in + "/s.png", "--plot " + in + "/s.png: is the sweep file"},
        {in + "/s.toml", in + "/base.svg", "", in + "/base.svg", "--plot " + in + "/base.svg: is the base netlist"},
        {in + "/s.toml", in + "/base.toml", "", in + "/fifo.png", "--plot '" + in + "/fifo.png': is not a regular file"},
        {in + "/s.toml", in + "/base.toml", "", in + "/folder.png", "--plot '" + in + "/folder.png': is a folder"},
        {in + "/s.toml", o + "/runs/run-0000/netlist.toml", "traces = true\n", "",
         "the output folder " + o + " would overwrite the base netlist " + o + "/runs/run-0000/netlist.toml"},
        {o + "/summary.csv", in + "/base.toml", "", "", "would overwrite the sweep file " + o + "/summary.csv (the sweep's summary)"},
    };
    for (const Case& c : cases) {
        // Every case starts from emptied folders, as a base or sweep file may lie inside out. The
        // parents are created before anything is written, and in has to exist before the fifo is
        // made in it.
        fs::remove_all(out());
        fs::remove_all(in);
        fs::create_directories(in);
        fs::create_directories(fs::path(c.base_file).parent_path());
        fs::create_directories(fs::path(c.sweep_file).parent_path());
        ASSERT_EQ(mkfifo((in + "/fifo.png").c_str(), 0600), 0);
        fs::create_directories(in + "/folder.png");
        write(c.base_file, base);
        const std::string sweep_text = "[sweep]\nbase = \"" + c.base_file + "\"\noutput = \"" + o + "\"\n" + c.head + axis;
        write(c.sweep_file, sweep_text);
        const CommandResult r = run(c.sweep_file + (c.plot.empty() ? "" : " --plot " + c.plot));
        EXPECT_EQ(r.exit, 7) << c.fragment << "\n" << r.output;
        EXPECT_NE(r.output.find(c.fragment), std::string::npos) << c.fragment << "\n" << r.output;
        EXPECT_TRUE(read(c.base_file) == base) << "overwritten: " << c.fragment;
        EXPECT_TRUE(read(c.sweep_file) == sweep_text) << "overwritten: " << c.fragment;
        EXPECT_TRUE(fs::is_fifo(in + "/fifo.png")) << c.fragment;
        EXPECT_TRUE(fs::is_empty(in + "/folder.png")) << c.fragment;
        EXPECT_EQ(r.output.find("runs recorded"), std::string::npos) << "ran: " << r.output;
        // The check for conflicts has to come before the sweep claims the folder, so not even a
        // lock file may appear.
        EXPECT_FALSE(fs::exists(out() / ".lock")) << "refused after taking the folder: " << c.fragment;
    }
}

// While one sweep has the output folder, a second is refused with the first's
// process id and changes nothing; the folder is free again once the first has
// died, even with a process it started still alive. The first is held inside
// its plot by a gnuplot that waits for the test, so no step depends on timing.
TEST_F(Sweep, ASecondSweepOnTheSameFolderIsRefusedNamingTheFirst) {
    const std::string s = sweep("[[axis]]\nname = \"motor.J\"\nvalues = [1e-3]\n" + std::string(kSpinMetrics));
    fs::create_directories(dir_ / "bin");
    const fs::path started = dir_ / "started", release = dir_ / "release";
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    write(dir_ / "bin" / "gnuplot", "#!/bin/sh\n: > '" + started.string() + "'\nread line < '" + release.string() + "'\nexit 1\n");
    fs::permissions(dir_ / "bin" / "gnuplot", fs::perms::owner_all);
    const pid_t first = fork();
    if (first == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        // Set in the child alone, so the later sweeps started by the parent keep the normal PATH.
        setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        execl(ZELHOST, ZELHOST, "--manifest", ZEL_BUILD_MANIFEST, "sweep", s.c_str(), "--plot",
              (dir_ / "p.png").c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 12000 && !fs::exists(started); ++i) usleep(10'000);  // a bound against a hang, not a pace
    // If the first sweep never got this far the two others are skipped, but the test does not stop
    // yet: the child still has to be killed and waited for. All assertions therefore stand at the
    // end.
    const bool held = fs::exists(started);
    const std::string summary = read(out() / "summary.csv");
    const CommandResult second = held ? run(s) : CommandResult{};
    const std::string after_second = read(out() / "summary.csv");
    // SIGKILL cannot be caught, so the first sweep has no chance to give the folder back itself.
    // The claim has to end with the process.
    kill(first, SIGKILL);
    int status = 0;
    // Waiting makes sure that the first sweep is really gone before the third one tries the
    // folder.
    waitpid(first, &status, 0);
    // The first is gone, its gnuplot still waits: the folder is free.
    const CommandResult third = held ? run(s) : CommandResult{};
    const int fd = open(release.c_str(), O_WRONLY | O_NONBLOCK);
    // The newline completes the script's read, and the waiting process then exits. The leading ::
    // picks the system call over this file's own write().
    if (fd >= 0) {
        (void)!::write(fd, "\n", 1);
        close(fd);
    }
    ASSERT_TRUE(held) << "the first sweep never reached its plot";
    EXPECT_EQ(second.exit, 7) << second.output;
    EXPECT_NE(second.output.find("the output folder " + out().string() + " is in use by another sweep (process " +
                                 std::to_string(first) + ","),
              std::string::npos)
        << second.output;
    // The refused sweep must leave the summary exactly as it was, and the third then finds the run
    // already recorded in it.
    EXPECT_EQ(after_second, summary);
    EXPECT_EQ(third.exit, 0) << third.output;
    EXPECT_NE(third.output.find("1 of 1 runs recorded: 1 ok"), std::string::npos) << third.output;
}
