// Independent subsystems of a netlist. Instances are coupled when a
// [[connect]] or a [[node]] names variables of both; the classes of coupled
// instances share no unknown and no row, so each is a DAE of its own that a
// solver of its own can integrate (simulate.hpp). A netlist with clocks,
// signals ([variables]), [[equation]]s or [[previous]] declarations is kept
// whole: their rows may couple anything.
//
// A class with a zero-crossing signal is a part of its own, so that its
// events restart it alone. The classes without one restart only at time
// events, and share one part: one solver over many small systems costs less
// a step than a solver each (1,000 independent drives: 4.2 s together, 5.1 s
// apart), and a network without events runs as it always has.
//
// A part is a netlist of its own: the whole one's settings, its instances in
// their order, and every connection, node, reference, input, start value,
// nominal, error-controlled and recorded variable that names them, in their
// order. Its unknowns are named, and ordered, as the whole network names and
// orders them.
#pragma once

#include <cstddef>
#include <vector>

#include "netlist.hpp"

namespace zelsim {

struct NetlistPart {
    Netlist netlist;
    std::vector<std::size_t> instances;  // per instance of the part: its index in the whole netlist
    std::vector<std::size_t> inputs;     // per input of the part: its index in the whole netlist
    std::vector<std::size_t> records;    // per record entry of the part: its position in the whole record
};

// The parts, in the order of their first instances; empty when the netlist is
// one part. crossings: per instance, whether it has zero-crossing signals.
std::vector<NetlistPart> independent_parts(const Netlist& nl, const std::vector<bool>& crossings);

}  // namespace zelsim
