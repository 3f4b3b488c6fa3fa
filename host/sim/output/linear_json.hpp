// A linearisation as JSON (`zelhost linearize --out`).
#pragma once

#include <iosfwd>

#include "linear.hpp"

namespace zelsim {

// The documented JSON form: dimensions, names, E and A as triplet lists
// [row, column, value] (zeros left out), B as [row, input, value], C as
// [output, column, value], D as [] (no direct feed-through); about a periodic
// orbit also "period", "monodromy_states" and "monodromy" (rows of numbers);
// of a network with clocks also "sample_period", "sampled_states",
// "sampled_point", "Phi" and "Gamma" (rows of numbers).
void write_json(const LinearSystem& sys, std::ostream& out);

}  // namespace zelsim
