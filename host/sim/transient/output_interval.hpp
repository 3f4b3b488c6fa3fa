// The output interval of a run: simulation.output_interval when the netlist
// sets it, else a default from the stop time and the fastest frequency the
// netlist states.
#pragma once

#include <cstdint>
#include <string>

#include "netlist.hpp"
#include "network.hpp"

namespace zelsim {

// The fastest frequency the netlist states: the largest of every sine
// [[input]]'s frequency and, for an [[input]] driving a variable whose
// manifest unit is Hz, the largest magnitude its function takes over
// [0, stop_time]. hz is 0 when none states one.
struct StatedFrequency {
    double hz = 0;
    std::string source;  // "src.freq", or "the sine on src.v"
    int64_t line = 0;    // of the input
};
StatedFrequency fastest_stated_frequency(const Network& net, const Netlist& nl);

// Rows a period of the fastest stated frequency at the default interval.
inline constexpr double kRowsPerPeriod = 40;

struct OutputInterval {
    double seconds = 0;
    // hz > 0 when the default was chosen from it: 1 / (kRowsPerPeriod hz) < stop_time / 500.
    StatedFrequency from;
};
// The netlist's output_interval when it sets one (never changed), else
// min(stop_time / 500, 1 / (kRowsPerPeriod f)) for the fastest stated f.
OutputInterval output_interval(const Network& net, const Netlist& nl);

// Output times k * interval (k = 1, 2, ...) below stop_time, then stop_time:
// the number of rows besides the one at t = 0 and those at events.
double output_intervals(double interval, double stop_time);

}  // namespace zelsim
