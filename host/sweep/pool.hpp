// The local backend: runs as child processes of `zelhost simulate`, at most
// `jobs` at a time, each killed when it exceeds the per-run wall-time limit.
#pragma once

#include <string>
#include <vector>

#include "summary.hpp"
#include "sweep.hpp"

namespace zelsweep {

struct PoolOptions {
    std::string zelhost;   // the executable the children run
    std::string manifest;  // passed to them
    std::size_t jobs = 1;
    bool progress = false;  // a progress bar on stderr
    std::string scratch = ".work";  // under the output folder: runs without traces, removed when done
};

struct PoolResult {
    std::size_t done = 0, failed = 0;
    int fatal_exit = 0;  // a load or netlist error (3-6) every run would share: the sweep stopped
    std::string fatal_message;
    bool interrupted = false;  // SIGINT or SIGTERM: children stopped, rows so far kept
};

// SIGINT, SIGTERM and SIGCHLD, caught while one lives: SIGINT and SIGTERM
// raise a flag, and each of the three writes a byte to a pipe that `wait`
// polls. Dispositions are the process's, so whichever thread the kernel hands
// a signal to (libraries start threads of their own, before main and with any
// mask), the waiter wakes and sees it. Watches nest: an inner one shares the
// outer one's handlers and flag, so no signal falls between two of them.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();  // the outermost one restores the previous handlers
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Sleeps until a signal came (since the last wait) or `seconds` passed;
    // true once SIGINT or SIGTERM came.
    bool wait(double seconds);
    static bool stop_requested();
};

// `zelhost simulate --check` on the base netlist, once, before any run:
// 0, else its exit code with `message` saying why (kSweepInterrupted: SIGINT
// or SIGTERM came, the check stopped).
int check_base(const Sweep& s, const PoolOptions& opt, std::string& message);

PoolResult run_pool(const Sweep& s, const std::vector<std::size_t>& runs, const PoolOptions& opt, SummaryWriter& out);

// The number of processors this process may use.
std::size_t available_cores();

}  // namespace zelsweep
