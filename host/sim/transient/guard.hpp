// The guard around one `zelhost simulate` run in this process.
//
// A plug-in that faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) ends the
// run with "<instance> (<deliverable>): crashed (SIGSEGV) in <method> at t = …"
// on stderr, the trace so far kept and marked incomplete, and exit 70. The
// handler reads only what Network::call stored before the call (call_site.hpp)
// and labels prepared here, and uses only async-signal-safe calls.
//
// With a wall-time limit, a backstop alarm ends a run that a single call
// keeps past the limit and a grace (a plug-in that never returns) the same
// way, with exit 1 (POSIX; Windows has no alarm signal).
//
// SIGINT and SIGTERM only raise a flag, which the event loop reads after every
// step; the run then ends as an interrupted one. A second signal of the same
// kind ends the process at once (the default action). Handlers are the
// process's, so this holds whichever thread the kernel hands a signal to
// (libraries may start threads of their own before main, with any mask); the
// backstop's alarm goes to the thread that made the guard.
#pragma once

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

namespace zelsim {

class TraceSink;

class RunGuard {
public:
    RunGuard();
    ~RunGuard();  // restores the previous handlers
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    // labels[i] names netlist instance i in a crash report, "<instance> (<deliverable>)".
    void set_labels(const std::vector<std::string>& labels);
    void watch(TraceSink* trace);  // kept and marked on a crash; null: none
    // Arms the backstop for a limit of `seconds` (0: disarms it).
    void backstop(double seconds);
    static constexpr unsigned kBackstopGraceSeconds = 2;

    // The signal that asked the run to stop (SIGINT, SIGTERM), 0 while none.
    static const std::atomic<int>* stop_signal();
};

// For a command that keeps nothing of an unfinished analysis (steady,
// linearize, modes, bode): SIGINT and SIGTERM end the process at once, from
// whichever thread takes them, with "zelhost <command>: interrupted by SIGINT"
// on stderr and exit 130 (SIGTERM: 143). A file being written is removed
// first, so none is left half-written. One at a time.
class StopAtOnce {
public:
    explicit StopAtOnce(const char* command);
    ~StopAtOnce();  // restores the previous handlers
    StopAtOnce(const StopAtOnce&) = delete;
    StopAtOnce& operator=(const StopAtOnce&) = delete;

    // The file being written now ("": none), removed if a signal comes.
    static void writing(const std::string& path);
};

}  // namespace zelsim
