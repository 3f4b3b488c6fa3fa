#include "guard.hpp"

#include <time.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cmath>
#include <charconv>
#include <cstring>

#include "call_site.hpp"
#include "trace.hpp"
#include "exit_codes.hpp"

namespace zelsim {

namespace {

#if defined(_WIN32)
// The C runtime raises these for the matching exceptions; no alarm, so no backstop.
constexpr int kCrashSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT};
constexpr int kBackstopSignal = -1;
#else
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM};
constexpr int kBackstopSignal = SIGALRM;
#endif
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Written by a handler that may run on any thread of the process.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
TraceSink* volatile g_trace = nullptr;
// Labels as fixed storage the handler can read without touching the heap's
// bookkeeping: each NUL-terminated in one buffer (at most kLabelChars
// characters), found by its offset. A new set is published by one pointer
// store; the one it replaces lives until the next.
constexpr std::size_t kLabelChars = 255;
struct Labels {
    std::vector<char> text;
    std::vector<uint32_t> start;  // by instance
};
std::atomic<const Labels*> g_labels{nullptr};
std::unique_ptr<Labels> g_labels_owned, g_labels_retired;

// A message in fixed storage; appending is pure, no allocation.
struct Report {
    char text[512] = "";
    std::size_t n = 0;
    void add(const char* s) {
        while (*s && n + 1 < sizeof text) text[n++] = *s++;
        text[n] = '\0';
    }
};

const char* signal_text(int sig) {
    switch (sig) {
        case SIGSEGV: return "crashed (SIGSEGV)";
#if defined(SIGBUS)
        case SIGBUS: return "crashed (SIGBUS)";
#endif
        case SIGFPE: return "crashed (SIGFPE)";
        case SIGILL: return "crashed (SIGILL)";
        case SIGABRT: return "crashed (SIGABRT)";
    }
    return "crashed";
}

// "<instance> (<deliverable>): crashed (SIGSEGV) in <method> at t = …", or for
// the backstop "<instance> (<deliverable>): still in <method> past the
// wall-time limit at t = …".
void compose(int sig, Report& r) {
    const bool late = sig == kBackstopSignal;
    const int32_t inst = g_call_site.instance;
    const char* method = method_name(static_cast<Method>(g_call_site.method));
    const Labels* labels = g_labels.load();
    if (inst >= 0 && labels != nullptr && static_cast<std::size_t>(inst) < labels->start.size()) {
        r.add(labels->text.data() + labels->start[static_cast<std::size_t>(inst)]);
        r.add(late ? ": still in " : ": ");
        if (!late) {
            r.add(signal_text(sig));
            r.add(" in ");
        }
        r.add(method);
        if (late) r.add(" past the wall-time limit");
    } else {
        r.add(late ? "the run did not stop within the wall-time limit" : signal_text(sig));
        if (!late) r.add(" in the simulator itself");
    }
    if (g_call_site.timed) {
        // to_chars is pure computation: no allocation, no locks.
        char t[32];
        const auto end = std::to_chars(t, t + sizeof t - 1, static_cast<double>(g_call_site.time),
                                       std::chars_format::general, 9);
        *end.ptr = '\0';
        r.add(" at t = ");
        r.add(t);
    }
}

void on_crash(int sig) {
    static Report report;
    compose(sig, report);
    static const char head[] = "zelhost simulate: ";
    ssize_t w = ::write(2, head, sizeof head - 1);
    w = ::write(2, report.text, report.n);
    w = ::write(2, "\n", 1);
    (void)w;
    if (TraceSink* trace = g_trace) trace->finish_from_signal(report.text);
    ::_exit(sig == kBackstopSignal ? zelhost::exit_code::kFailed : zelhost::exit_code::kCrashed);
}

void on_stop(int sig) { g_stop.store(sig); }



// Installing and restoring the handlers.
#if defined(_WIN32)
using Previous = void (*)(int);
Previous g_previous[std::size(kCrashSignals) + std::size(kStopSignals)];
// The C runtime restores the default before calling a handler: a second stop signal ends the process.
void install(int sig, void (*handler)(int), bool, Previous& previous) { previous = std::signal(sig, handler); }
void restore(int sig, const Previous& previous) { std::signal(sig, previous); }
void set_alarm(unsigned) {}
void arm_backstop_timer() {}
void disarm_backstop_timer() {}
#else
using Previous = struct sigaction;
Previous g_previous[std::size(kCrashSignals) + std::size(kStopSignals)];
alignas(16) char g_alt_stack[1 << 16];
void install(int sig, void (*handler)(int), bool once, Previous& previous) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sa.sa_flags = once ? SA_RESETHAND : SA_ONSTACK;  // a crash handler runs on its own stack (stack overflows)
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &previous);
}
void restore(int sig, const Previous& previous) { ::sigaction(sig, &previous, nullptr); }
#if defined(__linux__)
// The backstop's SIGALRM goes to the thread that runs the simulation (the one
// stuck in a plug-in call), not to any thread a library started.
timer_t g_timer{};
bool g_timer_armed = false;
void arm_backstop_timer() {
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = static_cast<pid_t>(::gettid());  // glibc names no macro for it
    g_timer_armed = ::timer_create(CLOCK_MONOTONIC, &ev, &g_timer) == 0;
}
void disarm_backstop_timer() {
    if (g_timer_armed) ::timer_delete(g_timer);
    g_timer_armed = false;
}
void set_alarm(unsigned seconds) {
    if (!g_timer_armed) {
        ::alarm(seconds);
        return;
    }
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(seconds);
    ::timer_settime(g_timer, 0, &at, nullptr);
}
#else
void arm_backstop_timer() {}
void disarm_backstop_timer() {}
void set_alarm(unsigned seconds) { ::alarm(seconds); }
#endif
#endif

// StopAtOnce: its message and the file being written, in fixed storage.
char g_stop_prefix[64] = "";
char g_writing[4096] = "";
std::atomic<bool> g_writing_set{false};
Previous g_previous_at_once[std::size(kStopSignals)];

void on_stop_at_once(int sig) {
    if (g_writing_set.load(std::memory_order_acquire)) ::unlink(g_writing);
    Report r;
    r.add(g_stop_prefix);
    r.add(sig == SIGINT ? "interrupted by SIGINT\n" : "interrupted by SIGTERM\n");
    const ssize_t w = ::write(2, r.text, r.n);
    (void)w;
    ::_exit(zelhost::exit_code::kSignalBase + sig);
}

}  // namespace

RunGuard::RunGuard() {
    g_stop.store(0);
    arm_backstop_timer();
#if !defined(_WIN32)
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&ss, nullptr);
#endif
    std::size_t k = 0;
    for (int s : kCrashSignals) install(s, on_crash, false, g_previous[k++]);
    for (int s : kStopSignals) install(s, on_stop, true, g_previous[k++]);
}

RunGuard::~RunGuard() {
    set_alarm(0);
    disarm_backstop_timer();
    g_trace = nullptr;
    std::size_t k = 0;
    for (int s : kCrashSignals) restore(s, g_previous[k++]);
    for (int s : kStopSignals) restore(s, g_previous[k++]);
}

void RunGuard::set_labels(const std::vector<std::string>& labels) {
    auto fixed = std::make_unique<Labels>();
    std::size_t total = 0;
    for (const std::string& l : labels) total += std::min(l.size(), kLabelChars) + 1;
    fixed->text.reserve(total);
    fixed->start.reserve(labels.size());
    for (const std::string& l : labels) {
        fixed->start.push_back(static_cast<uint32_t>(fixed->text.size()));
        const std::size_t n = std::min(l.size(), kLabelChars);
        fixed->text.insert(fixed->text.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
        fixed->text.push_back('\0');
    }
    g_labels.store(fixed.get());
    g_labels_retired = std::move(g_labels_owned);
    g_labels_owned = std::move(fixed);
}

void RunGuard::watch(TraceSink* trace) { g_trace = trace; }

void RunGuard::backstop(double seconds) {
    set_alarm(seconds > 0 ? static_cast<unsigned>(std::min(std::ceil(seconds), 1e6)) + kBackstopGraceSeconds : 0);
}

const std::atomic<int>* RunGuard::stop_signal() { return &g_stop; }

StopAtOnce::StopAtOnce(const char* command) {
    Report r;
    r.add("zelhost ");
    r.add(command);
    r.add(": ");
    std::memcpy(g_stop_prefix, r.text, std::min(sizeof g_stop_prefix - 1, r.n + 1));
    g_stop_prefix[sizeof g_stop_prefix - 1] = '\0';
    g_writing[0] = '\0';
    g_writing_set.store(false);
    std::size_t k = 0;
    for (int s : kStopSignals) install(s, on_stop_at_once, false, g_previous_at_once[k++]);
}

StopAtOnce::~StopAtOnce() {
    std::size_t k = 0;
    for (int s : kStopSignals) restore(s, g_previous_at_once[k++]);
    g_writing_set.store(false);
}

void StopAtOnce::writing(const std::string& path) {
    g_writing_set.store(false);  // the handler never sees a half-copied name
    if (path.empty() || path.size() >= sizeof g_writing) return;
    std::memcpy(g_writing, path.c_str(), path.size() + 1);
    g_writing_set.store(true, std::memory_order_release);
}

}  // namespace zelsim
