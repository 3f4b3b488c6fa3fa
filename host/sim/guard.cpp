/*
 * Turns fatal signals during a simulation into one readable line on stderr and a fixed exit code,
 * and turns SIGINT and SIGTERM into a flag that can be polled. Signal handlers receive no context
 * pointer, so the guard keeps its state in file-level globals, which its methods fill and the
 * handlers read. Constructing a guard installs the handlers; destroying it puts the previous ones
 * back.
 */
#include "guard.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

#include "call_site.hpp"
#include "trace.hpp"

namespace zelsim {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

volatile std::sig_atomic_t g_stop = 0;
CsvTrace* volatile g_trace = nullptr;
// Labels as fixed storage the handler can read without touching the heap's bookkeeping.
std::vector<std::array<char, 256>> g_labels;
// Seven slots: the crash signals fill 0 to 4 and the stop signals 5 and 6. Constructor and
// destructor must walk both lists in the same order, or a signal gets another's old action.
struct sigaction g_previous[sizeof kCrashSignals / sizeof(int) + sizeof kStopSignals / sizeof(int)];
alignas(16) char g_alt_stack[1 << 16];

// Appends s to buf at n, never past cap - 1; pure, no allocation.
void append(char* buf, std::size_t& n, std::size_t cap, const char* s) {
    while (*s && n + 1 < cap) buf[n++] = *s++;
    buf[n] = '\0';
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGSEGV: return "crashed (SIGSEGV)";
        case SIGBUS: return "crashed (SIGBUS)";
        case SIGFPE: return "crashed (SIGFPE)";
        case SIGILL: return "crashed (SIGILL)";
        case SIGABRT: return "crashed (SIGABRT)";
    }
    return "crashed";
}

void on_crash(int sig) {
    static char msg[512];
    std::size_t n = 0;
    const int32_t inst = g_call_site.instance;
    // A negative index, or one beyond the stored labels, means no labelled instance was being
    // called, so the simulator itself is named instead.
    if (inst >= 0 && static_cast<std::size_t>(inst) < g_labels.size()) {
        append(msg, n, sizeof msg, g_labels[static_cast<std::size_t>(inst)].data());
        append(msg, n, sizeof msg, ": ");
        append(msg, n, sizeof msg, signal_text(sig));
        append(msg, n, sizeof msg, " in ");
        append(msg, n, sizeof msg, method_name(static_cast<Method>(g_call_site.method)));
    } else {
        append(msg, n, sizeof msg, signal_text(sig));
        append(msg, n, sizeof msg, " in the simulator itself");
    }
    if (g_call_site.timed) {
        // to_chars is pure computation: no allocation, no locks.
        char t[32];
        // Nine significant digits, so 0.25 prints as 0.25 and one third as 0.333333333. The last
        // byte of t is held back for the terminator.
        const auto r = std::to_chars(t, t + sizeof t - 1, static_cast<double>(g_call_site.time),
                                     std::chars_format::general, 9);
        *r.ptr = '\0';
        append(msg, n, sizeof msg, " at t = ");
        append(msg, n, sizeof msg, t);
    }
    static const char head[] = "zelhost simulate: ";
    ssize_t w = ::write(2, head, sizeof head - 1);
    w = ::write(2, msg, n);
    w = ::write(2, "\n", 1);
    (void)w;
    // Runs after the message is on stderr, so a failure while finishing the trace can't lose it.
    // _exit then skips destructors and atexit handlers, which may rely on corrupted state.
    if (CsvTrace* trace = g_trace) trace->finish_from_signal(msg);
    ::_exit(kCrashExitCode);
}

void on_stop(int sig) { g_stop = sig; }

}  // namespace

RunGuard::RunGuard() {
    // The flag outlives any one guard, so a stop left from an earlier run must be cleared.
    g_stop = 0;
    stack_t ss{};
    // After a stack overflow the normal stack has no room for a handler; SA_ONSTACK below moves
    // on_crash here.
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&ss, nullptr);
    std::size_t k = 0;
    struct sigaction crash{};
    crash.sa_handler = on_crash;
    crash.sa_flags = SA_ONSTACK;
    sigemptyset(&crash.sa_mask);
    for (int s : kCrashSignals) ::sigaction(s, &crash, &g_previous[k++]);
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    stop.sa_flags = SA_RESETHAND;  // a second signal takes the default action
    sigemptyset(&stop.sa_mask);
    for (int s : kStopSignals) ::sigaction(s, &stop, &g_previous[k++]);
}

RunGuard::~RunGuard() {
    g_trace = nullptr;
    std::size_t k = 0;
    for (int s : kCrashSignals) ::sigaction(s, &g_previous[k++], nullptr);
    for (int s : kStopSignals) ::sigaction(s, &g_previous[k++], nullptr);
}

void RunGuard::set_labels(const std::vector<std::string>& labels) {
    std::vector<std::array<char, 256>> fixed(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::size_t n = 0;
        // Labels are cut to 255 characters plus the terminator.
        append(fixed[i].data(), n, fixed[i].size(), labels[i].c_str());
    }
    g_labels.swap(fixed);
}

void RunGuard::watch(CsvTrace* trace) { g_trace = trace; }

const volatile std::sig_atomic_t* RunGuard::stop_signal() { return &g_stop; }

}  // namespace zelsim
