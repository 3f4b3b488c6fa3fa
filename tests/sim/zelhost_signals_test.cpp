// SIGINT and SIGTERM in a zelhost with threads of its own: a library loaded
// before main (the preloaded busy_threads_preload) starts four threads that
// block no signal, so the kernel may hand a signal to any thread. Each run is
// signalled once it is under way (synchronised on its own output, not on
// time), in turn to the process and, making the kernel's choice, to each of
// those threads, and must end as documented: simulate 130/143 with the trace
// kept and marked incomplete, sweep 130 (also during its base check),
// linearize 130/143 with no output left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command.hpp"

namespace fs = std::filesystem;
using zeltest::Folder;
using zeltest::slurp;

namespace {

// The shortened spin-up, made to run far longer than any signal takes to arrive.
std::string long_spin_up() {
    std::string text = slurp(std::string(ZEL_SWEEP_NETLISTS) + "/spin_up.toml");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"stop_time = 0.3", "stop_time = 1e4"},
                                   {"output_interval = 1e-3", "output_interval = 1.0"}}) {
        const auto at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

struct Child {
    pid_t pid = -1;
    int err = -1;  // its stderr
    std::string text;  // read so far
};

// zelhost ARGS with the preloaded threads, stderr into a pipe, stdout discarded.
Child start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(fds[1], 2);
        std::freopen("/dev/null", "w", stdout);
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        // The preloaded library comes ahead of an ASan runtime; that order is intended here.
        ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        ::setenv("LD_PRELOAD", ZEL_BUSY_THREADS, 1);
        std::vector<char*> argv{const_cast<char*>(ZELHOST), const_cast<char*>("--manifest"),
                                const_cast<char*>(ZEL_BUILD_MANIFEST)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(ZELHOST, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    c.err = fds[0];
    return c;
}

// Reads stderr until it holds `marker` (empty: to its end); false at its end without it.
bool read_until(Child& c, const std::string& marker) {
    char buf[4096];
    while (marker.empty() || c.text.find(marker) == std::string::npos) {
        const ssize_t n = ::read(c.err, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        c.text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Waits until the process catches both SIGINT and SIGTERM (its handlers are
// in place); false when it ended first, or never did in a minute.
bool catching_stop_signals(pid_t pid) {
    const unsigned long both = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1));
    for (int polls = 0; polls < 60'000; ++polls) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool alive = false;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos;
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoul(line.substr(7), nullptr, 16) & both) == both) return true;
        }
        if (!alive) return false;
        ::usleep(1000);
    }
    return false;
}

// The threads other than the main one, by id.
std::vector<pid_t> other_threads(pid_t pid) {
    std::vector<pid_t> tids;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        if (const pid_t tid = std::stoi(e.path().filename().string()); tid != pid) tids.push_back(tid);
    std::sort(tids.begin(), tids.end());
    return tids;
}

// Sends `sig` to the process (target 0: the kernel picks the thread), or
// makes the kernel's choice for it: thread `target` of the others (1 on),
// reads the rest of stderr and returns the exit status.
int stop(Child& c, int sig, std::size_t target) {
    const std::vector<pid_t> others = other_threads(c.pid);
    if (target == 0 || others.size() < target) ::kill(c.pid, sig);
    else ::syscall(SYS_tgkill, c.pid, others[target - 1], sig);
    read_until(c, "");
    ::close(c.err);
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

TEST(StopSignals, EndEveryCommandAsDocumentedWhicheverThreadTakesThem) {
    Folder dir;
    const std::string netlist = dir.write("long.toml", long_spin_up());
    const std::string sweep = dir.write("sweep.toml", "[sweep]\nbase = \"" + netlist + "\"\n[[axis]]\nname = \"motor.J\"\n"
                                                      "values = [1e-3, 2e-3, 3e-3, 4e-3]\n[[metric]]\nname = \"w\"\n"
                                                      "kind = \"final\"\nvar = \"motor.w\"\n");
    for (int i = 0; i < 100; ++i) {
        const int sig = i % 2 ? SIGTERM : SIGINT;
        const std::size_t target = static_cast<std::size_t>(i % 5);  // all pairings of command, signal and target by run 30
        const std::string tag = std::to_string(i);
        SCOPED_TRACE("run " + tag + ", " + signal_name(sig) + (target ? ", to thread " + std::to_string(target) : ""));
        switch (i / 2 % 3) {
            case 0: {  // simulate: the trace so far, marked
                const std::string csv = (dir / ("run-" + tag + ".csv")).string();
                Child c = start({"simulate", netlist, "--csv", csv, "--progress", "--quiet"});
                ASSERT_TRUE(read_until(c, "] t = ")) << c.text;
                const int status = stop(c, sig, target);
                ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << c.text;
                EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << c.text;
                const std::string trace = slurp(csv);
                EXPECT_NE(trace.find("\n# incomplete: interrupted by " + signal_name(sig) + " at t = "), std::string::npos)
                    << trace.substr(trace.size() > 300 ? trace.size() - 300 : 0);
                break;
            }
            case 1: {  // sweep, from its base check on or with its runs under way: stopped, resumable
                Child c = start({"sweep", sweep, "--jobs", "2", "--output", (dir / ("sweep-" + tag)).string(), "--progress"});
                if (i % 4 < 2) ASSERT_TRUE(catching_stop_signals(c.pid)) << c.text;
                else ASSERT_TRUE(read_until(c, "runs done")) << c.text;
                const int status = stop(c, sig, target);
                ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << c.text;
                EXPECT_EQ(WEXITSTATUS(status), 130) << c.text;
                EXPECT_NE(c.text.find("zelhost sweep: interrupted"), std::string::npos) << c.text;
                break;
            }
            default: {  // a small-signal command: ended at once, nothing written
                const std::string json = (dir / ("lin-" + tag + ".json")).string();
                Child c = start({"linearize", netlist, "--at", "9999", "--out", json});
                ASSERT_TRUE(catching_stop_signals(c.pid)) << c.text;
                const int status = stop(c, sig, target);
                ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << c.text;
                EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << c.text;
                EXPECT_NE(c.text.find("zelhost linearize: interrupted by " + signal_name(sig)), std::string::npos) << c.text;
                EXPECT_FALSE(fs::exists(json));
                break;
            }
        }
    }
}
