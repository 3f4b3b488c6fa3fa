// Cost of every plug-in method as the host calls it.
//
// For every deliverable of the build's manifest: load it, run setup with
// random non-zero parameters, evaluate GRP_MODES at a random moderate x, then
// time each distinct method function through the pointer the builder
// recorded (one indirect call with an EvalInputs record, exactly what a
// simulator does). A few formulas are also timed called directly from the
// component's own header (inlined into the loop), so the cost of the
// interface shows as the difference and the ratio of the two.
//
// Before timing, every method is called in an audit window that counts heap
// allocations and lock acquisitions (audit.h); setup and cleanup are audited
// for their vql_calloc / vql_free calls.
//
// Output: a summary table per plug-in, the interface table and the audit.
// Options: --all (one row per method as well), --min-time=S (per benchmark,
// default 0.05 s), --filter=TEXT (plug-ins whose name contains TEXT),
// --pair-repetitions=N (inline/host pairs, default 5, best taken), plus the
// usual --benchmark_* flags (e.g. --benchmark_out=FILE for every raw number).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audit.h"
#include "zel/component.hpp"
#include "allocator.hpp"
#include "loader.hpp"

#if ZEL_BENCH_HAS_damping_plugin
#include "damping_plugin/damping.hpp"
#endif
#if ZEL_BENCH_HAS_rotational_friction_plugin
#include "rotational_friction_plugin/friction.hpp"
#endif
#if ZEL_BENCH_HAS_pmsm_1_0_load_plugin
#include "pmsm_1_0_load_plugin/pmsm_1_0_load.hpp"
#endif
#if ZEL_BENCH_HAS_controlled_voltage_plugin
#include "controlled_voltage_plugin/controlled_voltage.hpp"
#endif
#if ZEL_BENCH_HAS_sync_machine_plugin
#include "sync_machine_plugin/sm.hpp"
#endif

namespace {

using zelhost::Plugin;

// ---- one set-up plug-in with its inputs ----------------------------------------------
struct Subject {
    std::unique_ptr<Plugin> plugin;
    zelhost::ParamSet params;
    std::unique_ptr<zelhost::Instance> inst;
    std::vector<double> x;
    std::vector<int32_t> modes;
    EvalInputs in{};
    // Setup audit: vql_calloc and vql_free calls of one setup + cleanup.
    long setup_callocs = 0, cleanup_frees = 0;
};

// Output buffer large enough for any slot (rows of N doubles, lists of N+1 int32).
struct alignas(64) Out {
    double d[512];
};

struct Method {
    Subject* s = nullptr;
    std::string label;  // "eq 2 EQN_RESIDUAL", "GRP_MODES", ... (first slot using the function)
    int slots = 1;      // slots of the plug-in served by this function
    MethodFn fn = nullptr;
    ParamMethodFn row = nullptr;
    zel_audit_counts audit{};
    double ns = 0;
};

std::vector<std::unique_ptr<Subject>> g_subjects;
std::vector<Method> g_methods;  // stable once benchmarks are registered
std::mt19937_64 g_rng(20240611);

double moderate() {
    std::uniform_real_distribution<double> mag(0.1, 1.0);
    return (g_rng() & 1 ? 1.0 : -1.0) * mag(g_rng);
}

std::unique_ptr<Subject> make_subject(const zelhost::Manifest& m, const zelhost::ManifestEntry& e) {
    auto s = std::make_unique<Subject>();
    s->plugin = Plugin::load(e.name, &m);
    std::uniform_real_distribution<double> pv(0.5, 1.5);
    for (const auto& p : e.parameters) {
        std::vector<double> v(static_cast<std::size_t>(p.count));
        for (double& d : v) d = pv(g_rng);
        s->params.set(p.name, v);
    }
    zelhost::alloc::reset();
    s->inst = std::make_unique<zelhost::Instance>(*s->plugin, s->params);
    for (const auto& c : zelhost::alloc::calls()) s->setup_callocs += c.kind == zelhost::alloc::Call::Calloc;
    s->x.assign(static_cast<std::size_t>(s->plugin->n_variables()) + 8, 0.0);
    for (std::size_t j = 2; j < static_cast<std::size_t>(s->plugin->n_variables()); ++j) s->x[j] = moderate();
    s->modes = zelhost::modes_at(*s->inst, s->x.data());
    s->in = zelhost::make_inputs(*s->plugin, s->x.data(), s->modes.empty() ? nullptr : s->modes.data(),
                                 s->inst->block());
    return s;
}

// Every distinct method function of a plug-in, labelled by its first slot.
void collect(Subject& s) {
    const zelhost::GroupModel& g = s.plugin->group();
    std::map<const void*, std::size_t> seen;
    auto add = [&](const void* key, std::string label, MethodFn fn, ParamMethodFn row) {
        if (auto it = seen.find(key); it != seen.end()) {
            ++g_methods[it->second].slots;
            return;
        }
        seen[key] = g_methods.size();
        Method m;
        m.s = &s;
        m.label = std::move(label);
        m.fn = fn;
        m.row = row;
        g_methods.push_back(std::move(m));
    };
    for (const auto& e : g.equations) {
        const std::string eq = "eq " + std::to_string(e.number) + " ";
        if (e.coefficients)
            add(reinterpret_cast<const void*>(e.coefficients), eq + "EQN_PARAM_LINEAR_COEFFS", nullptr, e.coefficients);
        for (int32_t slot = 0; slot < zelhost::kEqnSlotCount; ++slot)
            if (e.has(slot))
                add(reinterpret_cast<const void*>(e.method(slot)), eq + zelhost::eqn_slot_name(slot), e.method(slot),
                    nullptr);
    }
    for (const auto& gm : g.group_methods)
        if (gm.fn) add(reinterpret_cast<const void*>(gm.fn), zelhost::group_slot_name(gm.slot), gm.fn, nullptr);
}

void audit(Method& m) {
    Out out{};
    zel_audit_begin();
    for (int k = 0; k < 16; ++k) {
        if (m.row) m.row(m.s->inst->block(), out.d);
        else m.fn(&m.s->in, out.d);
    }
    m.audit = zel_audit_end();
}

void audit_setup(Subject& s) {
    // One more setup + cleanup of its own, counted through the host allocator.
    zelhost::alloc::reset();
    {
        zelhost::Instance again(*s.plugin, s.params);
        s.setup_callocs = 0;
        for (const auto& c : zelhost::alloc::calls()) s.setup_callocs += c.kind == zelhost::alloc::Call::Calloc;
        zelhost::alloc::reset();
    }
    for (const auto& c : zelhost::alloc::calls()) s.cleanup_frees += c.kind == zelhost::alloc::Call::Free;
}

// ---- the timed loops ----------------------------------------------------------------------
void via_host(benchmark::State& st, const Method* m) {
    Out out{};
    double* o = out.d;
    benchmark::DoNotOptimize(o);
    const EvalInputs* in = &m->s->in;
    MethodFn fn = m->fn;
    for (auto _ : st) {
        fn(in, o);
        benchmark::ClobberMemory();
    }
}
void via_host_row(benchmark::State& st, const Method* m) {
    Out out{};
    double* o = out.d;
    benchmark::DoNotOptimize(o);
    const double* block = m->s->inst->block();
    ParamMethodFn fn = m->row;
    for (auto _ : st) {
        fn(block, o);
        benchmark::ClobberMemory();
    }
}

void setup_cleanup(benchmark::State& st, Subject* s) {
    const zelhost::GroupModel& g = s->plugin->group();
    ParamSource src = s->params.source();
    long k = 0;
    for (auto _ : st) {
        double* b = g.setup(src);
        g.cleanup(b);
        if ((++k & 1023) == 0) {  // the stand-ins keep an account of every call
            s->params.clear_lookups();
            zelhost::alloc::reset();
        }
    }
    s->params.clear_lookups();
    zelhost::alloc::reset();
}

// The floor: one indirect call to a function of this executable that writes
// one double, through a pointer the compiler cannot see through.
__attribute__((noinline)) void write_one(const EvalInputs*, void* out) { *static_cast<double*>(out) = 1.0; }
MethodFn volatile g_write_one = &write_one;
void indirect_floor(benchmark::State& st) {
    Out out{};
    double* o = out.d;
    benchmark::DoNotOptimize(o);
    EvalInputs in{};
    MethodFn fn = g_write_one;
    for (auto _ : st) {
        fn(&in, o);
        benchmark::ClobberMemory();
    }
}

// ---- the same formulas called directly ------------------------------------------------------
// F is a formula of a component header: double F(const Args&), void F(const
// Args&, double*) / (int32_t*), or a coefficient row void F(const double*, double*).
// The inputs are re-read every iteration (DoNotOptimize with a memory clobber).
template <auto F>
void inlined(benchmark::State& st, const Method* m) {
    Out out{};
    double* o = out.d;
    benchmark::DoNotOptimize(o);  // the output escapes: its stores are observable
    const double* x = m->s->x.data();
    const int32_t* modes = m->s->modes.empty() ? nullptr : m->s->modes.data();
    const double* p = m->s->inst->block();
    for (auto _ : st) {
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(p);
        if constexpr (std::is_invocable_v<decltype(F), const double*, double*>) {
            F(p, o);
        } else {
            const zel::Args a{x, modes, p};
            if constexpr (std::is_invocable_r_v<double, decltype(F), const zel::Args&>) {
                *o = F(a);
            } else if constexpr (std::is_invocable_v<decltype(F), const zel::Args&, double*>) {
                F(a, o);
            } else {
                F(a, reinterpret_cast<int32_t*>(o));
            }
        }
        benchmark::ClobberMemory();
    }
}

// Compares one direct output with the host call's output (bit for bit).
template <auto F>
bool same_output(const Method* m, std::size_t n_out) {
    Out a{}, b{};
    const double* x = m->s->x.data();
    const int32_t* modes = m->s->modes.empty() ? nullptr : m->s->modes.data();
    const double* p = m->s->inst->block();
    if constexpr (std::is_invocable_v<decltype(F), const double*, double*>) {
        F(p, a.d);
        m->row(p, b.d);
    } else {
        const zel::Args args{x, modes, p};
        if constexpr (std::is_invocable_r_v<double, decltype(F), const zel::Args&>) a.d[0] = F(args);
        else if constexpr (std::is_invocable_v<decltype(F), const zel::Args&, double*>) F(args, a.d);
        else F(args, reinterpret_cast<int32_t*>(a.d));
        m->fn(&m->s->in, b.d);
    }
    return std::memcmp(a.d, b.d, n_out * sizeof(double)) == 0;
}

struct Pair {
    std::string deliverable, label, formula;
    std::size_t out_doubles;  // how much output to compare
    void (*direct)(benchmark::State&, const Method*);
    bool (*same)(const Method*, std::size_t);
    const Method* host = nullptr;
    double direct_ns = 0;
    bool equal = false;
};

#define ZEL_PAIR(deliv, label, formula, nout) \
    Pair { deliv, label, #formula, nout, &inlined<formula>, &same_output<formula> }

std::vector<Pair> g_pairs = {
#if ZEL_BENCH_HAS_damping_plugin
    ZEL_PAIR("damping_plugin", "eq 0 EQN_PARAM_LINEAR_COEFFS", damping::torque_row, damping::N),
#endif
#if ZEL_BENCH_HAS_rotational_friction_plugin
    ZEL_PAIR("rotational_friction_plugin", "eq 0 EQN_RESIDUAL", friction::torque_residual, 1),
    ZEL_PAIR("rotational_friction_plugin", "eq 0 EQN_JAC_VALUES", friction::torque_jacobian, 3),
    ZEL_PAIR("rotational_friction_plugin", "GRP_ZC", friction::signals, 4),
#endif
#if ZEL_BENCH_HAS_pmsm_1_0_load_plugin
    ZEL_PAIR("pmsm_1_0_load_plugin", "eq 2 EQN_RESIDUAL", pmsm_1_0_load::d_stator_residual, 1),
    ZEL_PAIR("pmsm_1_0_load_plugin", "eq 2 EQN_JAC_VALUES", pmsm_1_0_load::d_stator_jacobian, 7),
    ZEL_PAIR("pmsm_1_0_load_plugin", "eq 2 EQN_DERIV_VALUES", pmsm_1_0_load::d_inductance, 1),
#endif
#if ZEL_BENCH_HAS_controlled_voltage_plugin
    ZEL_PAIR("controlled_voltage_plugin", "eq 4 EQN_RESIDUAL", controlled_voltage::phase_residual<0>, 1),
#endif
#if ZEL_BENCH_HAS_sync_machine_plugin
    ZEL_PAIR("sync_machine_plugin", "eq 1 EQN_RESIDUAL", sm::stator_d, 1),
    ZEL_PAIR("sync_machine_plugin", "eq 7 EQN_JAC_VALUES", sm::flux_d_jacobian, 7),
    ZEL_PAIR("sync_machine_plugin", "GRP_MODES", sm::modes, 3),
#endif
};

// ---- collecting the results -------------------------------------------------------------------
class Collector : public benchmark::BenchmarkReporter {
public:
    std::map<std::string, double> ns;  // benchmark name -> ns per call
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            // The best of the repetitions: other load on the machine only ever adds time.
            const std::string& name = r.run_name.function_name;
            const double t = r.GetAdjustedRealTime();  // time unit: ns
            if (!ns.count(name) || t < ns[name]) ns[name] = t;
        }
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false;
    double min_time = 0.05;
    std::string filter;
    int pair_repetitions = 5;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--all") all = true;
        else if (a.rfind("--min-time=", 0) == 0) min_time = std::stod(a.substr(11));
        else if (a.rfind("--filter=", 0) == 0) filter = a.substr(9);
        else if (a.rfind("--pair-repetitions=", 0) == 0) pair_repetitions = std::max(1, std::stoi(a.substr(19)));
        else rest.push_back(argv[i]);
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());

    zelhost::Manifest manifest;
    try {
        manifest = zelhost::Manifest::load_default();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "methods_bench: %s\n", e.what());
        return 2;
    }
    for (const auto& e : manifest.entries) {
        if (!filter.empty() && e.name.find(filter) == std::string::npos) continue;
        try {
            g_subjects.push_back(make_subject(manifest, e));
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "methods_bench: %s: %s (skipped)\n", e.name.c_str(), ex.what());
        }
    }
    for (auto& s : g_subjects) collect(*s);
    for (auto& m : g_methods) audit(m);
    for (auto& s : g_subjects) audit_setup(*s);

    // Register: every method through the host, setup + cleanup, the inlined pairs.
    for (const auto& m : g_methods) {
        const std::string name = "host/" + m.s->plugin->name() + "/" + m.label;
        auto* b = m.row ? benchmark::RegisterBenchmark(name.c_str(), via_host_row, &m)
                        : benchmark::RegisterBenchmark(name.c_str(), via_host, &m);
        b->MinTime(min_time)->Unit(benchmark::kNanosecond);
    }
    for (auto& s : g_subjects)
        if (s->plugin->group().setup)
            benchmark::RegisterBenchmark(("setup/" + s->plugin->name()).c_str(), setup_cleanup, s.get())
                ->MinTime(min_time)
                ->Unit(benchmark::kNanosecond);
    for (auto& p : g_pairs) {
        for (const auto& m : g_methods)
            if (m.s->plugin->name() == p.deliverable && m.label == p.label) p.host = &m;
        if (!p.host) continue;
        p.equal = p.same(p.host, p.out_doubles);
        // Timed again beside the host call, alternating, best of several repetitions each.
        for (int rep = 0; rep < pair_repetitions; ++rep) {
            benchmark::RegisterBenchmark(("inline/" + p.deliverable + "/" + p.label).c_str(), p.direct, p.host)
                ->MinTime(min_time)
                ->Unit(benchmark::kNanosecond);
            benchmark::RegisterBenchmark(("pair/" + p.deliverable + "/" + p.label).c_str(),
                                         p.host->row ? via_host_row : via_host, p.host)
                ->MinTime(min_time)
                ->Unit(benchmark::kNanosecond);
        }
    }

    benchmark::RegisterBenchmark("floor", indirect_floor)->MinTime(min_time)->Unit(benchmark::kNanosecond);

    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);

    for (auto& m : g_methods) m.ns = c.ns["host/" + m.s->plugin->name() + "/" + m.label];

    // ---- per plug-in summary ----
    std::printf("\nMethod cost through the host's recorded pointers (ns per call)\n");
    std::printf("%-30s %5s %5s %7s %7s %7s  %-34s %6s %5s\n", "plug-in", "fns", "slots", "min", "median", "max",
                "slowest method", "allocs", "locks");
    long total_allocs = 0, total_locks = 0;
    std::size_t n_methods = 0;
    for (auto& s : g_subjects) {
        std::vector<double> v;
        const Method* slowest = nullptr;
        int slots = 0;
        long allocs = 0, locks = 0;
        for (const auto& m : g_methods) {
            if (m.s != s.get()) continue;
            v.push_back(m.ns);
            slots += m.slots;
            allocs += m.audit.allocations + m.audit.frees;
            locks += m.audit.locks;
            if (!slowest || m.ns > slowest->ns) slowest = &m;
        }
        if (v.empty()) continue;
        n_methods += v.size();
        total_allocs += allocs;
        total_locks += locks;
        std::printf("%-30s %5zu %5d %7.2f %7.2f %7.2f  %-34s %6ld %5ld\n", s->plugin->name().c_str(), v.size(), slots,
                    *std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end()),
                    slowest->label.c_str(), allocs, locks);
    }
    std::printf("%zu distinct method functions in %zu plug-ins; heap calls in methods: %ld, lock acquisitions: %ld\n",
                n_methods, g_subjects.size(), total_allocs, total_locks);

    if (all) {
        std::printf("\nEvery method (ns per call)\n");
        for (const auto& m : g_methods)
            std::printf("  %-30s %-34s %7.2f%s\n", m.s->plugin->name().c_str(), m.label.c_str(), m.ns,
                        m.slots > 1 ? ("  (serves " + std::to_string(m.slots) + " slots)").c_str() : "");
    }

    // ---- interface cost ----
    std::printf("\nInterface cost: the same formula inlined from the component header vs. through the host\n");
    std::printf("%-28s %-28s %8s %8s %8s %6s %5s\n", "plug-in", "method", "inline", "host", "diff", "ratio", "same");
    double worst_diff = 0;
    for (auto& p : g_pairs) {
        if (!p.host) continue;
        p.direct_ns = c.ns["inline/" + p.deliverable + "/" + p.label];
        const double host_ns = std::min(p.host->ns, c.ns["pair/" + p.deliverable + "/" + p.label]);
        const double diff = host_ns - p.direct_ns;
        worst_diff = std::max(worst_diff, diff);
        std::printf("%-28s %-28s %8.2f %8.2f %8.2f %6.2f %5s\n", p.deliverable.c_str(), p.label.c_str(), p.direct_ns,
                    host_ns, diff, p.direct_ns > 0 ? host_ns / p.direct_ns : 0.0, p.equal ? "yes" : "NO");
    }
    std::printf("largest interface overhead: %.2f ns per call (target: within about 2 ns); one indirect call to a\n"
                "function writing one double costs %.2f ns on this machine (loop included)\n",
                worst_diff, c.ns["floor"]);

    // ---- setup ----
    std::printf("\nSetup + cleanup through the stand-in host (ns, host lookups and accounting included)\n");
    std::printf("%-30s %6s %9s %9s %10s\n", "plug-in", "block", "callocs", "frees", "ns");
    for (auto& s : g_subjects) {
        if (!s->plugin->group().setup) continue;
        std::printf("%-30s %6d %9ld %9ld %10.1f\n", s->plugin->name().c_str(), s->inst->block_length(),
                    s->setup_callocs, s->cleanup_frees, c.ns["setup/" + s->plugin->name()]);
    }
    std::printf("(target: one vql_calloc per setup, one vql_free per cleanup)\n");
    std::fflush(stdout);
    benchmark::Shutdown();
    // Release the instances and plug-ins while the host libraries' registries still exist.
    g_pairs.clear();
    g_methods.clear();
    g_subjects.clear();
    return 0;
}
