// Throughput of `zelhost sweep` on the local backend: a 1,000-run sweep of a
// small netlist (the spin-up drive, shortened) with 1, 2, 4, ... up to every
// core, all in one run of this program. Reported: wall time, runs per second
// and parallel efficiency (runs/s at J jobs over J times runs/s at 1 job); then
// the overhead of a run (process start, plug-in loading, netlist and trace
// files) against its simulation time, from 50 runs that keep their output.
//
// Options: --runs=N (default 1000)  --jobs=1,2,4 (default powers of two and
//          the core count)  --stop=T (simulated seconds, default 0.3)  --dir=DIR
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Measures sweep throughput from outside, by starting the zelhost program as a child process and
// timing it. main writes one base netlist and two sweep files into a working directory, then runs
// the first sweep once per job count, each into its own output directory. A second, single-job
// sweep keeps its traces, and its summary and per-run output are parsed to split a run's wall time
// into simulation and overhead. The whole program exits on the first child that fails, so the
// printed figures rest only on sweeps that exited with status 0.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Sibling paths such as the zelhost binary and the plug-in manifest are derived from this
// directory. If the link cannot be read, the current directory stands in, so the program must then
// be started from the binaries' directory.
fs::path exe_dir() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : p.parent_path();
}

// A file that cannot be opened gives an empty string, not an error, so callers see it as having no
// lines or no match.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv with output discarded; returns the wall seconds.
double timed(const std::vector<std::string>& args) {
    // The pointers refer into the strings of args, which must outlive the spawn; the closing null
    // marks the end of the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn and is read after the wait, so the result includes process
    // creation and exit as well as the child's work.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    // Death by a signal counts as failure too, because WIFEXITED is then false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ... failed (status %d)\n", argv[0], status);
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only the stop time varies. Both input ramps end at 0.2 s, so a shorter stop cuts the spin-up off
// before full frequency and amplitude.
std::string netlist(double stop) {
    char head[200];
    std::snprintf(head, sizeof head,
                  "[simulation]\nstop_time = %g\noutput_interval = 1e-3\nrelative_tolerance = 1e-6\n"
                  "absolute_tolerance = 1e-8\nrecord = [\"motor.w\"]\n",
                  stop);
    return std::string(head) + R"(
[components.src]
plugin = "controlled_voltage_plugin"
[components.motor]
plugin = "pmsm_1_0_load_plugin"
parameters = { nPolePairs = 4, pm_flux_linkage = 0.1, Ld = 2e-3, Lq = 3e-3, Rs = 0.5, J = 1e-3, shift_3ph = [0.0, -2.0943951023931953, 2.0943951023931953], mat = [1.0, 1.0, 1.0] }
[[connect]]
vars = ["src.v_a", "motor.va"]
[[connect]]
vars = ["src.v_b", "motor.vb"]
[[connect]]
vars = ["src.v_c", "motor.vc"]
[[reference]]
var = "src.n1_a"
[[reference]]
var = "src.n1_b"
[[reference]]
var = "src.n1_c"
[[input]]
var = "src.freq"
ramp = { start = 0.0, stop = 0.2, from = 0.0, to = 10.0 }
[[input]]
var = "src.amp"
ramp = { start = 0.0, stop = 0.2, from = 1.0, to = 11.0 }
[initial]
"motor.w" = 0.0
"motor.angle" = 0.0
"src.theta" = 0.0
"motor.id" = 0.0
"motor.iq" = 0.0
)";
}

// The axis spreads motor.J over as many values as there are runs, so the count alone sets the
// sweep's size. The base is named without a directory; main writes network.toml beside the sweep
// files.
std::string sweep(std::size_t runs, bool traces) {
    return "[sweep]\nbase = \"network.toml\"\ntraces = " + std::string(traces ? "true" : "false") +
           "\n[[axis]]\nname = \"motor.J\"\nlinspace = { from = 1e-3, to = 2e-3, count = " + std::to_string(runs) +
           " }\n[[metric]]\nname = \"w_final\"\nkind = \"final\"\nvar = \"motor.w\"\n";
}

// "1,2,4" gives {1, 2, 4}. An empty string gives an empty list, which makes main use its defaults;
// an item that is not a number throws.
std::vector<std::size_t> parse_list(const std::string& s) {
    std::vector<std::size_t> v;
    std::istringstream in(s);
    for (std::string x; std::getline(in, x, ',');) v.push_back(std::stoul(x));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path bin = exe_dir();
    const std::string zelhost = (bin / "zelhost").string(), manifest = (bin.parent_path() / "plugins" / "manifest.json").string();
    // sysconf returns -1 on failure; the max, taken before the cast to unsigned, turns that into
    // one core.
    const std::size_t cores = static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::size_t runs = 1000;
    double stop = 0.3;
    fs::path dir = bin.parent_path() / "sweep_bench";
    std::vector<std::size_t> jobs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) runs = std::stoul(a.substr(7));
        else if (a.rfind("--jobs=", 0) == 0) jobs = parse_list(a.substr(7));
        else if (a.rfind("--stop=", 0) == 0) stop = std::stod(a.substr(7));
        else if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
        else {
            std::fprintf(stderr, "usage: sweep_bench [--runs=N] [--jobs=1,2,4] [--stop=T] [--dir=DIR]\n");
            return 2;
        }
    }
    if (jobs.empty()) {
        // The strict comparison keeps the core count from appearing twice: 8 cores give 1, 2, 4, 8
        // and 6 cores give 1, 2, 4, 6.
        for (std::size_t j = 1; j < cores; j *= 2) jobs.push_back(j);
        jobs.push_back(cores);
    }
    fs::create_directories(dir);
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // child reads them.
    std::ofstream(dir / "network.toml") << netlist(stop);
    std::ofstream(dir / "sweep.toml") << sweep(runs, false);
    std::ofstream(dir / "traces.toml") << sweep(50, true);

    std::printf("%zu runs of a %g s spin-up, %zu cores\n%6s %10s %10s %11s\n", runs, stop, cores, "jobs", "wall s",
                "runs/s", "efficiency");
    double rate_1 = 0;
    for (std::size_t j : jobs) {
        const fs::path out = dir / ("out-" + std::to_string(j));
        // Clearing earlier output here keeps the deletion outside the timed span.
        fs::remove_all(out);
        const double wall = timed({zelhost, "--manifest", manifest, "sweep", (dir / "sweep.toml").string(), "--output",
                                   out.string(), "--jobs", std::to_string(j), "--quiet"});
        const double rate = static_cast<double>(runs) / wall;
        if (j == 1) rate_1 = rate;
        // Efficiency needs the 1-job rate first, so job counts listed before 1 print a dash. With
        // 100 runs/s at 1 job and 360 at 4, it is 360 / (100 * 4) = 0.90.
        if (rate_1 > 0) std::printf("%6zu %10.2f %10.1f %11.2f\n", j, wall, rate, rate / (rate_1 * static_cast<double>(j)));
        else std::printf("%6zu %10.2f %10.1f %11s\n", j, wall, rate, "-");
        std::fflush(stdout);
    }

    // Overhead of one run: its process's wall time against the simulation's own.
    const fs::path out = dir / "out-traces";
    fs::remove_all(out);
    // One job at a time keeps the runs from competing with each other for cores, which would
    // inflate their wall times.
    timed({zelhost, "--manifest", manifest, "sweep", (dir / "traces.toml").string(), "--output", out.string(), "--jobs", "1",
           "--quiet"});
    double process = 0, simulation = 0;
    std::size_t n = 0;
    std::istringstream summary(read(out / "summary.csv"));
    std::string line;
    // Two lines precede the data rows and are dropped.
    std::getline(summary, line);
    std::getline(summary, line);
    while (std::getline(summary, line)) {
        // run,motor.J,w_final,status,wall_time,...
        std::istringstream f(line);
        std::string run, field;
        std::getline(f, run, ',');
        // Skips motor.J, w_final and status, leaving wall_time for the next read.
        for (int k = 0; k < 3; ++k) std::getline(f, field, ',');
        std::getline(f, field, ',');
        process += std::stod(field);
        char name[32];
        // Run directories carry a number padded to four digits, so run 7 is read from run-0007.
        std::snprintf(name, sizeof name, "run-%04d", std::stoi(run));
        const std::string out_text = read(out / "runs" / name / "stdout.txt");
        const auto at = out_text.find("wall time ");
        if (at == std::string::npos) continue;
        // The offset 10 is the length of "wall time "; stod stops at the first character that is
        // not part of the number, so text after it is ignored.
        simulation += std::stod(out_text.substr(at + 10));
        ++n;
    }
    double bare = 0;
    for (int i = 0; i < 20; ++i) bare += timed({zelhost, "--help"}) / 20;
    if (n) {
        process /= static_cast<double>(n);
        simulation /= static_cast<double>(n);
        // With a process time of 20 ms, a simulation of 12 ms and a bare start of 3 ms, the
        // overhead is 8 ms, 40 % of the run, and 5 ms of it is left for loading and files.
        std::printf("\nper run (mean of %zu, 1 job): process %.2f ms = simulation %.2f ms + overhead %.2f ms "
                    "(%.0f %% of the run)\n  of the overhead: process start and exit %.2f ms (zelhost --help), "
                    "plug-in loading, netlist and trace files %.2f ms\n",
                    n, process * 1e3, simulation * 1e3, (process - simulation) * 1e3,
                    100 * (process - simulation) / process, bare * 1e3, (process - simulation - bare) * 1e3);
    }
    return 0;
}
