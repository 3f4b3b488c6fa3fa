#include "guard.hpp"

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

volatile std::sig_atomic_t g_stop = 0;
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

void on_stop(int sig) { g_stop = sig; }

// Installing and restoring the handlers.
#if defined(_WIN32)
using Previous = void (*)(int);
Previous g_previous[std::size(kCrashSignals) + std::size(kStopSignals)];
// The C runtime restores the default before calling a handler: a second stop signal ends the process.
void install(int sig, void (*handler)(int), bool, Previous& previous) { previous = std::signal(sig, handler); }
void restore(int sig, const Previous& previous) { std::signal(sig, previous); }
void set_alarm(unsigned) {}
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
void set_alarm(unsigned seconds) { ::alarm(seconds); }
#endif

}  // namespace

RunGuard::RunGuard() {
    g_stop = 0;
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

const volatile std::sig_atomic_t* RunGuard::stop_signal() { return &g_stop; }

}  // namespace zelsim
