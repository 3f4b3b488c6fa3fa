// Cost of a netlist equation (host/sim/lang/expr.hpp) against the same arithmetic
// written in C++ and, where a plug-in has an equation of that arithmetic,
// against its residual and Jacobian methods called through the host's
// recorded pointers (what the simulator does).
//
// Per case, ns per evaluation of
//   hand        a C++ function (called through a pointer) giving value and gradient
//   expr        Program::gradient: value and gradient
//   expr value  Program::value
//   host        EQN_RESIDUAL + EQN_JAC_VALUES of the plug-in (value and gradient)
//   host value  EQN_RESIDUAL alone
// Before timing, every case checks that the four agree at the point timed.
// Options: --min-time=S (default 0.1 s), --repetitions=N (default 3, best
// taken), plus the usual --benchmark_* flags.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "expr.hpp"
#include "loader.hpp"

namespace {

using namespace zelsim::expr;

using HandFn = double (*)(const double* x, double t, double* gradient);

// The equation texts in make_cases() repeat these values as literals (0.7, 4 and the shift), so a
// change here needs the same change there, or prepare() reports a difference.
constexpr double kAlpha = 0.7, kPolePairs = 4, kShift = 2.0943951023931953;

// x[5] = -alpha (x[4] - x[3])^2, as the pump load's torque equation.
double pump_torque(const double* x, double, double* g) {
    // With the timed point x[3] = 0.4 and x[4] = 1.3, w is 0.9, so the gradient is -1.26, 1.26, 1
    // and with x[5] = -0.5 the residual is -0.5 + 0.7 * 0.81 = 0.067.
    const double w = x[4] - x[3];
    // Gradient entries go in ascending index of x (3, 4, 5), not in the order the equation names
    // them, because prepare() compares them position by position with the program's and the
    // plug-in's.
    g[0] = -2 * kAlpha * w;
    g[1] = 2 * kAlpha * w;
    g[2] = 1;
    return x[5] + kAlpha * w * w;
}

// x[9] = 2/3 (sin(p x[17]) x[12] + sin(p x[17] - s) x[13] + sin(p x[17] + s) x[14]), the d current.
double d_current(const double* x, double, double* g) {
    const double th = kPolePairs * x[17];
    const double k = 2.0 / 3.0;
    const double sa = std::sin(th), sb = std::sin(th - kShift), sc = std::sin(th + kShift);
    const double ca = std::cos(th), cb = std::cos(th - kShift), cc = std::cos(th + kShift);
    g[0] = 1;
    g[1] = -k * sa;
    g[2] = -k * sb;
    g[3] = -k * sc;
    // The angle enters as th = p x[17], so the chain rule brings in the extra factor kPolePairs.
    g[4] = -k * kPolePairs * (ca * x[12] + cb * x[13] + cc * x[14]);
    return x[9] - k * (sa * x[12] + sb * x[13] + sc * x[14]);
}

// v_ref = 0.5 (u + w) + sin(2 pi 50 t) with v_ref, u, w at x[0], x[1], x[2].
double reference(const double* x, double t, double* g) {
    // The function returns left side minus right side, hence 1 for v_ref and -0.5 for each input;
    // time has no gradient entry.
    g[0] = 1;
    g[1] = -0.5;
    g[2] = -0.5;
    return x[0] - (0.5 * (x[1] + x[2]) + std::sin(2 * std::numbers::pi * 50 * t));
}

struct Case {
    std::string name, equation;
    std::map<std::string, int32_t> variables;  // name -> index in x
    std::vector<double> x;
    HandFn hand;
    std::string deliverable;  // "" : no plug-in counterpart
    std::size_t plugin_equation = 0;
    std::map<std::string, std::vector<double>> parameters;  // the rest are 1

    // Set up by prepare().
    std::unique_ptr<Program> program{};
    std::unique_ptr<zelhost::Plugin> plugin{};
    // Built from *plugin and declared after it, so that it is destroyed first.
    std::unique_ptr<zelhost::Instance> instance{};
    // Holds pointers into x and the instance's block, so x must not be resized once prepare() has
    // filled this.
    EvalInputs in{};
    // A null residual marks a case without plug-in timing; main() tests it before adding the host
    // benchmarks.
    MethodFn residual = nullptr, jacobian = nullptr;
};

// Builds a vector of n zeros and overwrites the listed entries; each index must be below n, which
// is not checked. For the pump case the result is {0, 0, 0, 0.4, 1.3, -0.5}.
std::vector<double> x_with(std::size_t n, std::initializer_list<std::pair<int, double>> values) {
    std::vector<double> x(n, 0.0);
    for (const auto& [i, v] : values) x[static_cast<std::size_t>(i)] = v;
    return x;
}

// Registered benchmarks keep pointers to these elements, so nothing may be added or removed after
// main() starts registering.
std::vector<Case> g_cases;
constexpr double kTime = 0.0123;

void make_cases() {
    g_cases.push_back({"pump torque", "p.tau = -0.7 * (p.w2 - p.w1)^2", {{"p.w1", 3}, {"p.w2", 4}, {"p.tau", 5}},
                       x_with(6, {{3, 0.4}, {4, 1.3}, {5, -0.5}}), pump_torque, "pump_load_plugin", 0,
                       {{"alpha", {kAlpha}}}});
    // The shifts 0, -s, +s are listed in the order of the currents ia, ib, ic, matching sa, sb, sc
    // in d_current().
    g_cases.push_back({"d current",
                       "m.id = 2/3 * (sin(4*m.angle)*m.ia + sin(4*m.angle - 2.0943951023931953)*m.ib"
                       " + sin(4*m.angle + 2.0943951023931953)*m.ic)",
                       {{"m.id", 9}, {"m.ia", 12}, {"m.ib", 13}, {"m.ic", 14}, {"m.angle", 17}},
                       x_with(19, {{9, 0.2}, {12, 1.1}, {13, -0.3}, {14, -0.8}, {17, 0.37}}), d_current,
                       "pmsm_1_0_load_plugin", 5,
                       {{"nPolePairs", {kPolePairs}}, {"shift_3ph", {0.0, -kShift, kShift}}}});
    // The empty deliverable makes prepare() stop after the C++ comparison, and the host columns
    // show "-".
    g_cases.push_back({"reference", "v_ref = 0.5 * (ctl.u + ctl.w) + sin(2*pi*50*time)",
                       {{"v_ref", 0}, {"ctl.u", 1}, {"ctl.w", 2}}, {0.3, 0.9, -0.2}, reference, "", 0, {}});
}

// The tolerance is about 1e-12 absolute for small b and relative for large b: for b = 1000 it is
// about 1e-9. A NaN on either side compares false and so counts as a difference.
bool close(double a, double b) { return std::fabs(a - b) <= 1e-12 * (1 + std::fabs(b)); }

// Compiles the equation, loads the plug-in, and checks that all agree.
bool prepare(Case& c, const zelhost::Manifest* manifest) {
    // Maps a variable name to its index in x; an unknown name yields -1 with a message for the
    // compiler to report.
    auto resolve = [&](std::string_view name, SlotKind) -> Resolved {
        auto it = c.variables.find(std::string(name));
        return it == c.variables.end() ? Resolved{-1, "no such variable"} : Resolved{it->second, ""};
    };
    c.program = std::make_unique<Program>(compile_equation(c.equation, {"bench", 1}, Context::Continuous, resolve));
    // One gradient entry per slot of the program. The C++ function writes into g_hand unchecked,
    // so the equation must use as many variables as that function has entries.
    std::vector<double> g_hand(c.program->slots().size()), g_expr(c.program->slots().size());
    double v_expr = 0;
    const double v_hand = c.hand(c.x.data(), kTime, g_hand.data());
    if (!c.program->gradient({kTime, c.x.data(), nullptr, nullptr}, v_expr, g_expr.data()).ok()) return false;
    bool same = close(v_expr, v_hand);
    for (std::size_t k = 0; k < g_hand.size(); ++k) same = same && close(g_expr[k], g_hand[k]);
    // A mismatch is printed but does not return yet, so a plug-in mismatch of the same case can be
    // reported in the same run.
    if (!same) std::fprintf(stderr, "expr_bench: %s: the equation and the C++ function differ\n", c.name.c_str());
    // A plug-in that is not in the manifest is no failure: the host pointers stay null and only
    // the C++ comparison decides.
    if (c.deliverable.empty() || !manifest || !manifest->by_name(c.deliverable)) return same;

    c.plugin = zelhost::Plugin::load(c.deliverable, manifest);
    zelhost::ParamSet params;
    for (const auto& p : c.plugin->manifest()->parameters)
        params.set(p.name, std::vector<double>(static_cast<std::size_t>(p.count), 1.0));
    // Must follow the loop that sets everything to 1, so that the case's own values, such as
    // nPolePairs = 4, replace the defaults.
    for (const auto& [name, v] : c.parameters) params.set(name, v);
    c.instance = std::make_unique<zelhost::Instance>(*c.plugin, params);
    c.in = zelhost::make_inputs(*c.plugin, c.x.data(), nullptr, c.instance->block());
    const zelhost::EquationDecl& e = c.plugin->group().equations.at(c.plugin_equation);
    c.residual = e.method(3);
    c.jacobian = e.method(8);
    double v_host = 0;
    // The 8 spare entries leave room for a Jacobian with more values than the C++ gradient; the
    // comparison below does not look at them.
    std::vector<double> g_host(g_hand.size() + 8);
    c.residual(&c.in, &v_host);
    c.jacobian(&c.in, g_host.data());
    bool host_same = close(v_host, v_hand);
    for (std::size_t k = 0; k < g_hand.size(); ++k) host_same = host_same && close(g_host[k], g_hand[k]);
    if (!host_same) std::fprintf(stderr, "expr_bench: %s: the plug-in and the C++ function differ\n", c.name.c_str());
    return same && host_same;
}

struct alignas(64) Out {
    // The gradient fills the array from d[0] and the value goes to d[63], so the two do not
    // overlap for gradients of up to 63 entries.
    double d[64];
};

void hand(benchmark::State& st, Case* c) {
    Out out{};
    double* o = out.d;
    const double* x = c->x.data();
    const HandFn fn = c->hand;  // an indirect call, as a method is
    for (auto _ : st) {
        // Makes the compiler treat x as used in each pass, while ClobberMemory() below forces the
        // results to be written, so the work cannot be dropped or moved out of the loop.
        benchmark::DoNotOptimize(x);
        o[63] = fn(x, kTime, o);
        benchmark::ClobberMemory();
    }
}
void expr_gradient(benchmark::State& st, Case* c) {
    Out out{};
    double* o = out.d;
    const Point p{kTime, c->x.data(), nullptr, nullptr};
    for (auto _ : st) {
        // The value is written to o[63] by reference; what reaches DoNotOptimize is the returned
        // status.
        benchmark::DoNotOptimize(c->program->gradient(p, o[63], o));
        benchmark::ClobberMemory();
    }
}
void expr_value(benchmark::State& st, Case* c) {
    Out out{};
    double* o = out.d;
    const Point p{kTime, c->x.data(), nullptr, nullptr};
    for (auto _ : st) {
        benchmark::DoNotOptimize(c->program->value(p, o[0]));
        benchmark::ClobberMemory();
    }
}
void host_gradient(benchmark::State& st, Case* c) {
    Out out{};
    double* o = out.d;
    for (auto _ : st) {
        // The interface splits value and gradient into two methods, so this loop pays for two
        // indirect calls where hand() makes one.
        c->residual(&c->in, o + 63);
        c->jacobian(&c->in, o);
        benchmark::ClobberMemory();
    }
}
void host_value(benchmark::State& st, Case* c) {
    Out out{};
    double* o = out.d;
    for (auto _ : st) {
        c->residual(&c->in, o);
        benchmark::ClobberMemory();
    }
}

class Collector : public benchmark::BenchmarkReporter {
public:
    std::map<std::string, double> ns;  // benchmark name -> best ns per evaluation
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Skips failed runs and aggregate rows such as means, which are not timings of their
            // own.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            // The bare registered name, without suffixes such as the minimum time, so that
            // repetitions share one key and match the names main() looks up.
            const std::string& name = r.run_name.function_name;
            const double t = r.GetAdjustedRealTime();
            // The count test comes first because ns[name] on a missing key would insert 0, which
            // no time could beat.
            if (!ns.count(name) || t < ns[name]) ns[name] = t;
        }
    }
};

// A key is missing when the case has no plug-in or a benchmark filter left it out.
std::string cell(const std::map<std::string, double>& ns, const std::string& key) {
    auto it = ns.find(key);
    if (it == ns.end()) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", it->second);
    return b;
}
// Time of a over time of b: 12 ns against 8 ns gives "1.50", so above 1 means a is slower.
std::string ratio(const std::map<std::string, double>& ns, const std::string& a, const std::string& b) {
    if (!ns.count(a) || !ns.count(b)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ns.at(a) / ns.at(b));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    double min_time = 0.1;
    int repetitions = 3;
    // Collects the program name and the arguments not recognised here, for the benchmark library
    // to parse.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--min-time=", 0) == 0) min_time = std::stod(a.substr(11));
        else if (a.rfind("--repetitions=", 0) == 0) repetitions = std::max(1, std::stoi(a.substr(14)));
        else rest.push_back(argv[i]);
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());

    std::unique_ptr<zelhost::Manifest> manifest;
    try {
        manifest = std::make_unique<zelhost::Manifest>(zelhost::Manifest::load_default());
    } catch (const std::exception& e) {
        // Not fatal: manifest stays null, and prepare() then compares only the equation and the
        // C++ function.
        std::fprintf(stderr, "expr_bench: %s (no plug-in columns)\n", e.what());
    }
    make_cases();
    // All cases are checked before any is registered, so a disagreement ends the program with
    // status 1 and no timings.
    for (Case& c : g_cases)
        if (!prepare(c, manifest.get())) return 1;

    // Registers the same name once per repetition instead of using the library's repetitions;
    // Collector then keeps the smallest time.
    auto add = [&](const std::string& name, void (*fn)(benchmark::State&, Case*), Case* c) {
        for (int r = 0; r < repetitions; ++r)
            benchmark::RegisterBenchmark(name.c_str(), fn, c)->MinTime(min_time)->Unit(benchmark::kNanosecond);
    };
    for (Case& c : g_cases) {
        // These prefixes are also the lookup keys of the table below, so both places must change
        // together.
        add("hand/" + c.name, hand, &c);
        add("expr/" + c.name, expr_gradient, &c);
        add("expr value/" + c.name, expr_value, &c);
        if (c.residual) {
            add("host/" + c.name, host_gradient, &c);
            add("host value/" + c.name, host_value, &c);
        }
    }
    Collector col;
    benchmark::RunSpecifiedBenchmarks(&col);

    std::printf("ns per evaluation (best of %d); value and gradient unless marked 'value'\n\n", repetitions);
    std::printf("%-12s %6s %8s %8s %11s %8s %11s %10s %10s\n", "equation", "instr", "hand", "expr", "expr value",
                "host", "host value", "expr/hand", "expr/host");
    for (const Case& c : g_cases) {
        const auto& ns = col.ns;
        std::printf("%-12s %6zu %8s %8s %11s %8s %11s %10s %10s\n", c.name.c_str(), c.program->instructions(),
                    cell(ns, "hand/" + c.name).c_str(), cell(ns, "expr/" + c.name).c_str(),
                    cell(ns, "expr value/" + c.name).c_str(), cell(ns, "host/" + c.name).c_str(),
                    cell(ns, "host value/" + c.name).c_str(), ratio(ns, "expr/" + c.name, "hand/" + c.name).c_str(),
                    ratio(ns, "expr/" + c.name, "host/" + c.name).c_str());
    }
    return 0;
}
