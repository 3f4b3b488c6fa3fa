/*
 * Runs simulations as child processes and turns the way each ended into a summary row. One thread
 * does it all in a loop: start children up to the job limit, sleep until a signal or a deadline,
 * reap what ended, kill what is overdue. Signal handlers only set a flag and write to a pipe,
 * which the sleeping loop polls, so the rest of the work happens outside them. The check of the
 * base netlist uses the same spawning and waiting for a single child, and is meant to come before
 * the pool.
 */
#include "pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "metrics.hpp"
#include "run_netlist.hpp"
#include "number_text.hpp"

extern char** environ;
namespace fs = std::filesystem;
namespace exit_code = zelhost::exit_code;
using Clock = std::chrono::steady_clock;

namespace zelsweep {

namespace {

// A started run that has not been reaped; the pool keeps it under its process id, which is also
// its process group id.
struct Child {
    std::size_t run;
    fs::path dir;
    Clock::time_point start;
    // Set just before the pool kills the run, so that finish can tell this SIGKILL from a crash.
    bool timed_out = false;
};

// Pads the number so that folders sort in run order: run 7 of 200 is run-0007, and run 7 of 20000
// is run-00007, because the last run, 19999, has five digits.
std::string run_dir_name(std::size_t run, std::size_t total) {
    const std::string id = std::to_string(run);
    const std::size_t width = std::max<std::size_t>(4, std::to_string(total - 1).size());
    return "run-" + std::string(width > id.size() ? width - id.size() : 0, '0') + id;
}

// A file that cannot be opened reads as empty text, which makes reason fall back to the exit code
// and steps_of to -1.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child's own account of why it stopped: its first "zelhost simulate:" line.
std::string reason(const std::string& stderr_text, int exit) {
    std::istringstream in(stderr_text);
    std::string line, last;
    const std::string prefix = "zelhost simulate: ";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        if (!line.empty()) last = line;
    }
    // Without a prefixed line the last non-empty line stands in, and with no output at all the
    // exit code.
    return last.empty() ? "zelhost simulate exited with " + std::to_string(exit) : last;
}

// Reads the number after ", steps ", which is 8 characters long. -1 means the text is absent, and
// the summary then leaves the field empty.
long steps_of(const std::string& stdout_text) {
    const auto at = stdout_text.find(", steps ");
    return at == std::string::npos ? -1 : std::atol(stdout_text.c_str() + at + 8);
}

// Starts args[0] by its path, without a PATH search, with its output going to two files in dir,
// which must exist already. Returns the process id, or -1 when the start failed.
pid_t spawn(const std::vector<std::string>& args, const fs::path& dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A blocked or ignored signal would stay so across exec, so the child gets an empty mask and
    // default actions whatever this process has set.
    for (int s : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group: a time-out kills all it started
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    // The argv type wants char*, though the strings are not modified; args outlives the call, so
    // the pointers stay valid.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Rounds to whole seconds and shows the two largest units: 3725 s gives 1h02m, 125 s gives 2m05s,
// 42 s gives 42s.
std::string duration_text(double seconds) {
    char buf[32];
    const long s = std::lround(seconds);
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else if (s >= 60) std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lds", s);
    return buf;
}

// Keeps references to the sweep, the options and the writer, so these must outlive it.
class Pool {
public:
    Pool(const Sweep& s, const PoolOptions& opt, SummaryWriter& out) : s_(s), opt_(opt), out_(out), netlists_(s) {}

    PoolResult run(const std::vector<std::size_t>& runs) {
        // Installed before the first child starts, so that no child's end goes unnoticed.
        SignalWatch signals;
        start_ = Clock::now();
        std::size_t next = 0;
        // After a stop nothing more is launched, but the loop goes on until the children already
        // started are reaped.
        while ((next < runs.size() && !stopping()) || !children_.empty()) {
            while (next < runs.size() && children_.size() < opt_.jobs && !stopping()) launch(runs[next++]);
            wait_for_event(signals);
            reap();
            kill_overdue();
            progress(runs.size());
        }
        if (opt_.progress) std::fputc('\n', stderr);
        std::error_code ec;
        fs::remove(fs::path(s_.output) / opt_.scratch, ec);  // only when empty
        return result_;
    }

private:
    // True after an interrupt or after an error that all runs would share.
    bool stopping() const { return result_.interrupted || result_.fatal_exit != 0; }

    void launch(std::size_t run) {
        // With traces the folder lies under runs and is kept; otherwise it lies in the scratch
        // folder and goes once its row is written.
        const fs::path dir = fs::path(s_.output) / (s_.traces ? "runs" : opt_.scratch) / run_dir_name(run, s_.total_runs);
        std::error_code ec;
        fs::create_directories(dir, ec);
        const fs::path netlist = dir / "netlist.toml";
        {
            std::ofstream n(netlist, std::ios::binary | std::ios::trunc);
            n << netlists_.text(s_.values_of(run));
            // Closed before the test, so that a write failing only at the flush is noticed too.
            n.close();
            if (!n)
                return record_failure(run, dir, "error",
                                      "cannot write the run's netlist" +
                                          (s_.traces ? " " + netlist.string() : std::string(" under ") + s_.output) +
                                          ": " + std::strerror(errno));
        }
        std::vector<std::string> args = {opt_.zelhost};
        if (!opt_.manifest.empty()) args.insert(args.end(), {"--manifest", opt_.manifest});
        args.insert(args.end(), {"simulate", netlist.string(), "--csv", (dir / "trace.csv").string()});
        // The run stops itself; the kill is the backstop.
        if (s_.time_limit > 0) args.insert(args.end(), {"--max-wall", zelhost::exact_text(s_.time_limit)});
        const pid_t pid = spawn(args, dir);
        if (pid < 0) return record_failure(run, dir, "error", "cannot start " + opt_.zelhost + ": " + std::strerror(errno));
        // A run that never got this far is recorded by record_failure instead and takes up no job
        // slot.
        children_[pid] = {run, dir, Clock::now()};
    }

    void wait_for_event(SignalWatch& signals) {
        // Sleeps at most 0.25 s, or less when a deadline is nearer: with a limit of 10 s and a
        // child 9.9 s old, 0.1 s. The upper bound also keeps the progress line moving.
        double wait = 0.25;
        const auto now = Clock::now();
        for (const auto& [pid, c] : children_)
            wait = std::min(wait, std::max(0.0, s_.time_limit - std::chrono::duration<double>(now - c.start).count()));
        if (signals.wait(wait) && !result_.interrupted) {
            // Set once, so the groups are killed only on the first report; the stop flag stays
            // raised and later waits return true again.
            result_.interrupted = true;
            for (const auto& [pid, c] : children_) ::kill(-pid, SIGKILL);
        }
    }

    void reap() {
        int status = 0;
        pid_t pid;
        // Several children may end before one wake-up is handled, so this collects until none is
        // left.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            const auto it = children_.find(pid);
            if (it == children_.end()) continue;
            ::kill(-pid, SIGKILL);  // anything it left behind in its group
            // Copied before the erase, which destroys the entry.
            Child c = it->second;
            children_.erase(it);
            // A child that ends after a stop gets no row, even if it succeeded, so the summary
            // still lacks its run. finish may itself find a fatal error, which is why stopping()
            // is asked again below.
            if (!stopping()) finish(c, status);
            if (stopping() && !s_.traces) {  // stopped or fatal: no row, no scratch
                std::error_code ec;
                fs::remove_all(c.dir, ec);
            }
        }
    }

    void kill_overdue() {
        const auto now = Clock::now();
        for (auto& [pid, c] : children_)
            if (!c.timed_out && std::chrono::duration<double>(now - c.start).count() >= s_.time_limit) {
                // The child stays in the map until reap collects it; the flag keeps it from being
                // killed again on the next pass.
                c.timed_out = true;
                ::kill(-pid, SIGKILL);
            }
    }

    // Chooses the row's status from how the child ended. The order matters: a timed-out child was
    // also killed by a signal and would otherwise count as crashed.
    void finish(const Child& c, int status) {
        Row r;
        r.run = c.run;
        r.values = s_.values_of(c.run);
        r.wall_seconds = std::chrono::duration<double>(Clock::now() - c.start).count();
        const std::string out = read_file(c.dir / "stdout.txt"), err = read_file(c.dir / "stderr.txt");
        r.steps = steps_of(out);
        // -1 for a child that did not exit by itself.
        const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (c.timed_out) {
            r.status = "timeout";
            r.message = "exceeded the per-run wall-time limit of " + zelhost::general_text(s_.time_limit, 6) + " s";
        } else if (WIFSIGNALED(status)) {
            r.status = "crashed";
            r.message = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                        strsignal(WTERMSIG(status)) + ")";
        } else if (exit == exit_code::kBadInput) {
            // The base netlist was checked before the sweep began: what this run's
            // values make of it (too many rows, an unreachable max_step) is its own.
            r.status = "invalid";
            r.message = reason(err, exit);
        } else if (exit >= exit_code::kNotFound && exit <= exit_code::kBadManifest) {
            // Every run shares the base netlist's plug-ins and manifest: stop the sweep.
            result_.fatal_exit = exit;
            // The scratch path is replaced because the run's folder is deleted after the stop.
            result_.fatal_message = s_.traces ? reason(err, exit) : without_scratch(reason(err, exit), c.dir);
            for (const auto& [pid, other] : children_) ::kill(-pid, SIGKILL);
            return;
        } else if (exit == exit_code::kOk) {
            std::string error;
            // Has to happen before write, which removes the trace along with the folder when
            // traces are off. A trace that cannot be evaluated makes the run an error although the
            // simulation succeeded.
            r.metrics = evaluate_trace((c.dir / "trace.csv").string(), s_.metrics, error);
            r.status = error.empty() ? "ok" : "error";
            r.message = error;
        } else {
            r.status = exit == exit_code::kCrashed ? "crashed" : (exit == exit_code::kFailed ? "failed" : "error");
            r.message = reason(err, exit);
            // A run that stopped itself at its wall-time limit ends with an ordinary exit code, so
            // it is recognised by the words of its message. Rewording that message in the
            // simulator would change the status recorded here.
            if (r.message.find("wall") != std::string::npos && r.message.find("limit") != std::string::npos)
                r.status = "timeout";
        }
        if (!s_.traces) r.message = without_scratch(r.message, c.dir);
        write(r, c.dir);
    }

    // A message about a run whose folder goes when the row is written: its
    // netlist is named as the base with the row's values (a line in the
    // rewritten netlist has no counterpart in the base), its other files as the run's.
    std::string without_scratch(std::string message, const fs::path& dir) const {
        const std::string netlist = (dir / "netlist.toml").string();
        for (std::size_t at; (at = message.find(netlist)) != std::string::npos;) {
            // Also swallows up to two numbers after the path, a line and a column: of
            // `netlist.toml:12:5: bad value` only `: bad value` remains behind the new text.
            std::size_t end = at + netlist.size();
            for (int part = 0; part < 2 && end + 1 < message.size() && message[end] == ':' &&
                               std::isdigit(static_cast<unsigned char>(message[end + 1]));
                 ++part)
                for (++end; end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]));) ++end;
            message.replace(at, end - at, s_.base + " with this row's values");
        }
        // Comes after the netlist, whose path starts with this folder; the other way round, the
        // search for the netlist would find nothing.
        const std::string folder = dir.string() + "/";
        for (std::size_t at; (at = message.find(folder)) != std::string::npos;) message.replace(at, folder.size(), "the run's ");
        return message;
    }

    // Records a run whose child never started, with no metrics.
    void record_failure(std::size_t run, const fs::path& dir, const char* status, const std::string& message) {
        Row r;
        r.run = run;
        r.values = s_.values_of(run);
        r.status = status;
        r.message = message;
        write(r, dir);
    }

    void write(const Row& r, const fs::path& dir) {
        // append flushes the row before the folder goes; if it throws, the run's files are still
        // there.
        out_.append(r);
        ++result_.done;
        if (r.status != "ok") ++result_.failed;
        if (!s_.traces) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }

    // Redraws one line on stderr. With 7 of 20 runs done, 7 * 30 / 20 = 10 of the 30 places are
    // filled; if that took 70 s, the other 13 runs are put at 130 s, shown as 2m10s. Elapsed time
    // is wall time, so runs in parallel are already accounted for.
    void progress(std::size_t total) {
        if (!opt_.progress) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        const std::size_t done = result_.done, width = 30;
        const std::size_t filled = total ? done * width / total : width;
        std::string bar(filled, '#');
        bar.resize(width, '.');
        const std::string left = done ? "about " + duration_text(elapsed / static_cast<double>(done) *
                                                                  static_cast<double>(total - done)) + " left"
                                      : "estimating the time left";
        // The carriage return goes back over the old line, and the trailing spaces cover the end
        // of a slightly longer one.
        std::fprintf(stderr, "\r[%s] %zu/%zu runs done, %zu failed, %s   ", bar.c_str(), done, total, result_.failed,
                     left.c_str());
        std::fflush(stderr);
    }

    const Sweep& s_;
    const PoolOptions& opt_;
    SummaryWriter& out_;
    RunNetlists netlists_;
    std::map<pid_t, Child> children_;
    PoolResult result_;
    Clock::time_point start_;
};

}  // namespace

namespace {

std::atomic<int> g_stop_signal{0};
// A signal handler may only touch atomics that need no lock: it could interrupt the very thread
// holding it.
static_assert(std::atomic<int>::is_always_lock_free);
// Read end, then write end; -1 while no watch lives.
int g_wake[2] = {-1, -1};
int g_watches = 0;  // nested watches share the outermost one's handlers
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGCHLD};
struct sigaction g_previous[std::size(kWatched)];

// Runs inside a signal handler, so it does no more than store and write. errno is put back because
// the interrupted code may be about to read it.
void on_watched_signal(int sig) {
    const int saved = errno;
    if (sig != SIGCHLD) g_stop_signal.store(sig);
    const char byte = 1;
    const ssize_t w = ::write(g_wake[1], &byte, 1);  // a full pipe already holds a wake-up
    (void)w;
    errno = saved;
}

}  // namespace

SignalWatch::SignalWatch() {
    if (g_watches++ > 0) return;
    // Clears a stop left from an earlier watch. Inner watches return before this line and so keep
    // a stop that has already come.
    g_stop_signal.store(0);
    // The pipe exists before the handlers that write to it. Both ends are non-blocking: a full
    // pipe must not hang the handler, nor an empty one the draining read. Without a pipe, poll
    // ignores the negative descriptor and wait is a plain sleep.
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction sa{};
    sa.sa_handler = on_watched_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t k = 0; k < std::size(kWatched); ++k) {
        // SA_RESTART spares other system calls from failing with EINTR; poll is interrupted all
        // the same. SA_NOCLDSTOP limits SIGCHLD to children that end, not those merely stopped.
        sa.sa_flags = SA_RESTART | (kWatched[k] == SIGCHLD ? SA_NOCLDSTOP : 0);
        ::sigaction(kWatched[k], &sa, &g_previous[k]);
    }
}

SignalWatch::~SignalWatch() {
    if (--g_watches > 0) return;
    // The handlers go before the pipe, so that none writes to a closed descriptor or to one reused
    // for another file.
    for (std::size_t k = 0; k < std::size(kWatched); ++k) ::sigaction(kWatched[k], &g_previous[k], nullptr);
    for (int& fd : g_wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Rounds up to whole milliseconds: 0.0004 s becomes 1 ms, where 0 would make the caller spin until
// its deadline.
bool SignalWatch::wait(double seconds) {
    pollfd p{g_wake[0], POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::ceil(seconds * 1000)));  // EINTR: a handler ran, as good as a wake-up
    char drain[64];
    // Empties the pipe, so that signals already seen do not end the next wait.
    while (g_wake[0] >= 0 && ::read(g_wake[0], drain, sizeof drain) > 0) {
    }
    return stop_requested();
}

bool SignalWatch::stop_requested() { return g_stop_signal.load() != 0; }

int check_base(const Sweep& s, const PoolOptions& opt, std::string& message) {
    std::error_code ec;
    const fs::path dir = fs::path(s.output) / ".work" / "base-check";
    fs::create_directories(dir, ec);
    if (ec) {
        message = "cannot make " + dir.string() + ": " + ec.message();
        return kSweepOutputFailed;
    }
    std::vector<std::string> args = {opt.zelhost};
    if (!opt.manifest.empty()) args.insert(args.end(), {"--manifest", opt.manifest});
    args.insert(args.end(), {"simulate", "--check", "--quiet", s.base});
    // Created before the child, so that its end or an early interrupt wakes the loop below.
    SignalWatch signals;
    const pid_t pid = spawn(args, dir);
    int status = 0;
    if (pid < 0) {
        message = "cannot start " + opt.zelhost + ": " + std::strerror(errno);
        fs::remove_all(dir, ec);
        return kSweepOutputFailed;
    }
    bool interrupted = false;
    for (pid_t done = 0; done != pid;) {
        done = ::waitpid(pid, &status, WNOHANG);
        // Sleeps only while the child still runs. After an interrupt the loop goes on until the
        // killed child is reaped.
        if (done == 0 && signals.wait(0.25) && !interrupted) {
            interrupted = true;
            ::kill(-pid, SIGKILL);
        }
        if (done < 0 && errno != EINTR) break;
    }
    // An interrupt outranks the child's own status, which would only show the kill; a child ended
    // by another signal counts as crashed.
    const int exit = interrupted ? kSweepInterrupted : WIFEXITED(status) ? WEXITSTATUS(status) : exit_code::kCrashed;
    message = exit == 0 ? "" : interrupted ? "interrupted" : reason(read_file(dir / "stderr.txt"), exit);
    fs::remove_all(dir, ec);
    fs::remove(dir.parent_path(), ec);  // the scratch folder, unless runs already left work there
    return exit;
}

PoolResult run_pool(const Sweep& s, const std::vector<std::size_t>& runs, const PoolOptions& opt, SummaryWriter& out) {
    return Pool(s, opt, out).run(runs);
}

// Counts the processors in the affinity mask, which taskset or a batch system may have narrowed.
// If the mask cannot be read, for instance because the machine has more processors than cpu_set_t
// holds, the number online is used, and at least 1.
std::size_t available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace zelsweep
