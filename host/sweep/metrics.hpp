// Figures of merit of one run, from its trace.
#pragma once

#include <string>
#include <vector>

#include "sweep.hpp"

namespace zelsweep {

struct Series {
    std::vector<double> t, v;
};

// NaN when the metric has no value for this run (a level never crossed, a
// band never settled into, a window the trace does not reach).
double evaluate(const Metric& m, const Series& s);

// Reads the columns of a `zelhost simulate` trace (comment lines skipped) and
// evaluates every metric; error says what went wrong, values then empty.
std::vector<double> evaluate_trace(const std::string& csv_path, const std::vector<Metric>& metrics, std::string& error);

}  // namespace zelsweep
