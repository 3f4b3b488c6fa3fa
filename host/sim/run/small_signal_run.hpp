// `zelhost steady`, `linearize`, `modes` and `bode`: small-signal analysis of
// a netlist of plug-ins. Exit codes as `zelhost simulate`: 0 success, 1 the
// analysis failed (no operating point, no finite modes, a singular sE - A),
// 3/4/5 a load error, 6 a bad netlist or argument, 7 an output not written,
// 130/143 stopped by SIGINT/SIGTERM (at once; guard.hpp, StopAtOnce).
#pragma once

#include <string>
#include <vector>

namespace zelsim {

struct SmallSignalOptions {
    std::string netlist;
    std::string manifest;  // "" : the build's
    // The operating point: the equilibrium (default), or the simulated state at `at`.
    std::string at;               // a time, as written (checked here)
    bool from_simulation = false;  // start from the simulated state at the netlist's stop_time
    // The periodic steady state instead of the equilibrium (modes: Floquet modes).
    bool periodic = false;
    std::string period;                 // "" : 1 / the frequency of the netlist's sine inputs
    std::vector<std::string> advances;  // VAR=RADIANS: what an angle turns by over the period
    // modes of the linearisation: those nearest a real shift by a sparse
    // eigensolver (always above the dense bound); shift and count as written.
    bool sparse = false;
    std::string shift, count;  // "" : 0 and 10
    std::string out;              // linearize: the JSON (default stdout); bode: the CSV (default <netlist>_bode.csv)
    // bode
    std::string input, output, from, to, points = "200", plot;
};

int run_steady(const SmallSignalOptions& opt);
int run_linearize(const SmallSignalOptions& opt);
int run_modes(const SmallSignalOptions& opt);
int run_bode(const SmallSignalOptions& opt);

}  // namespace zelsim
