// Index reduction by dummy derivatives. A network of structural index 2
// (structural_index.hpp) has hidden constraints: equations that read only
// states, so that the states they tie are not free. Each such equation is
// differentiated once and added to the system; for every differentiated
// equation one unknown it reads gives up its derivative to a new algebraic
// unknown, its "dummy derivative" der(x), and is itself solved from the
// original equation. The result is a system of index 1 with the original
// equations kept, so the constraints hold at every step without drift.
//
// Which unknowns become dummies (static selection): the differentiated
// equations' partials by the unknowns they read must be non-singular on the
// dummies. Among the choices, the dummies are taken in this order, so that
// what stays a state is what a user would call one:
//   1. unknowns without a derivative of their own (algebraic before);
//   2. states whose derivative only netlist equations read;
//   3. states with derivative terms in plug-in equations;
//   4. states with an [initial] value;
// within a class, first the unknowns whose partials are constants (linear
// rows: never singular wherever the run goes), then the later unknown.
// The selection is made once, at the start; a dummy block that becomes
// singular during a run (which constant partials rule out) is not re-pivoted.
#pragma once

#include <cstdint>
#include <vector>

namespace zelsim {

// What the reduction adds to a network, in its base numbering (the rows and
// unknowns of the network before reduction).
struct ReductionPlan {
    int index = 0;                 // the base system's structural index
    std::vector<int32_t> rows;     // base continuous rows differentiated once, ascending
    std::vector<int32_t> dummies;  // base unknowns whose derivative becomes an unknown, ascending
    std::vector<int32_t> states;   // the other unknowns the differentiated rows read (states), ascending
    bool empty() const { return rows.empty(); }
};

enum class DummyClass : uint8_t { Algebraic, NetlistState, PluginState, InitialState };

struct DummyCandidate {
    int32_t unknown;
    DummyClass preference;
    bool constant;  // every partial of it among the rows is a constant
};

// One block of differentiated rows: `partials` holds its n_rows x candidates
// matrix by columns (candidate k's column at k * n_rows). Returns the
// positions of the candidates chosen as dummies: n_rows of them with a
// non-singular block, or fewer when the matrix's rank is short.
std::vector<int32_t> select_dummies(std::size_t n_rows, const std::vector<DummyCandidate>& candidates,
                                    const std::vector<double>& partials);

}  // namespace zelsim
