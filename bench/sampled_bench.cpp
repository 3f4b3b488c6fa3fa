// Cost of sampled-data partitions (the tick solve: host/sim/transient/discrete.hpp), K = 1, 10, 100
// estimator chains. One chain is flux_pred_plugin on a 10 kHz clock, its
// present fluxes fed back from its predictions through [[previous]], its
// currents and voltages sampled from continuous sine inputs (4 continuous
// and 4 discrete unknowns a chain).
//
//   tick       one tick of the partition: sampling, Newton (two iterations,
//              one factorisation for these linear equations), the
//              previous-value slots moved on
//   tick run   a whole simulated run, per tick: the tick, its rows and the
//              integrator's consistent restart with the new held values
//   (tick run and step: three runs each, manual time per tick or step)
//   step       one continuous step of a network of the same size (the same
//              instances unclocked, their present fluxes as inputs: 8
//              algebraic unknowns a chain), integrated by IDA at max_step =
//              the clock's period
//
// The cost of a netlist equation against a plug-in method of the same
// arithmetic is expr_bench's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "discrete.hpp"
#include "network_loader.hpp"
#include "simulate.hpp"

namespace fs = std::filesystem;
using namespace zelsim;

namespace {

constexpr double kPeriod = 1e-4, kStop = 0.05;

std::string chains(int k, bool clocked) {
    std::ostringstream t;
    t.precision(17);
    t << "[simulation]\nstop_time = " << kStop << "\nrecord = [\"fp0.psi1_next\"]\n";
    if (!clocked) t << "max_step = " << kPeriod << "\n";
    if (clocked) t << "[clocks.ctrl]\nperiod = " << kPeriod << "\n";
    for (int i = 0; i < k; ++i) {
        t << "[components.fp" << i << "]\nplugin = \"flux_pred_plugin\"\n" << (clocked ? "clock = \"ctrl\"\n" : "")
          << "parameters = { R = 0.5, T = " << kPeriod << " }\n";
        const char* inputs[] = {"i1", "i2", "u1", "u2", "psi1", "psi2"};
        for (int j = 0; j < (clocked ? 4 : 6); ++j)
            t << "[[input]]\nvar = \"fp" << i << "." << inputs[j] << "\"\nsine = { amplitude = " << (j < 2 ? 10 : 100)
              << ", frequency = 50, phase = " << 0.1 * i + 1.5707963 * j << " }\n";
        if (clocked)
            for (const char* c : {"1", "2"})
                t << "[[previous]]\nvar = \"fp" << i << ".psi" << c << "\"\nof = \"fp" << i << ".psi" << c << "_next\"\n";
    }
    return t.str();
}

// The netlist of k chains, written beside the binaries.
std::string netlist_file(int k, bool clocked) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path dir = (ec ? fs::current_path() : exe.parent_path()) / "sampled_bench_netlists";  // beside the binaries
    fs::create_directories(dir);
    const fs::path file = dir / ("chains_" + std::to_string(k) + (clocked ? "_clocked" : "") + ".toml");
    std::ofstream(file) << chains(k, clocked);
    return file.string();
}

void Tick(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const auto loaded = load_network(netlist_file(k, true), "");
    Network& net = *loaded->network;
    DiscreteSolver solver(net, loaded->netlist);
    std::vector<double> y(net.size(), 1.0);
    std::vector<std::string> warnings;
    std::string error;
    double t = 0;
    const long before = solver.iterations();
    for (auto _ : state) {
        if (!solver.tick(t, 1, y.data(), error, warnings)) state.SkipWithError(error.c_str());
        t += kPeriod;
    }
    state.counters["unknowns"] = static_cast<double>(net.n_unknowns());
    state.counters["newton/tick"] =
        static_cast<double>(solver.iterations() - before) / static_cast<double>(state.iterations());
}

void TickRun(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const auto loaded = load_network(netlist_file(k, true), "");
    for (auto _ : state) {
        const SimResult r = simulate(*loaded->network, loaded->netlist, {});
        if (!r.ok) state.SkipWithError(r.error.c_str());
        state.SetIterationTime(r.stats.wall_seconds / static_cast<double>(std::max(1L, r.stats.ticks.at(0))));
    }
    state.counters["unknowns"] = static_cast<double>(loaded->network->n_unknowns());
}

void Step(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const auto loaded = load_network(netlist_file(k, false), "");
    for (auto _ : state) {
        const SimResult r = simulate(*loaded->network, loaded->netlist, {});
        if (!r.ok) state.SkipWithError(r.error.c_str());
        state.SetIterationTime(r.stats.wall_seconds / static_cast<double>(std::max(1L, r.stats.steps)));
    }
    state.counters["unknowns"] = static_cast<double>(loaded->network->n_unknowns());
}

BENCHMARK(Tick)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(TickRun)->Arg(1)->Arg(10)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Step)->Arg(1)->Arg(10)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
