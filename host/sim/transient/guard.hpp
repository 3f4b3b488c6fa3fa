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
// kind ends the process at once (the default action).
#pragma once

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
    static const volatile std::sig_atomic_t* stop_signal();
};

}  // namespace zelsim
