// Alias elimination: the continuous rows that fix an unknown outright (a
// reference, an input, a class tied to a constant) or tie two together
// (a copy, tau = -tau_opp, a two-term node balance) are solved at set-up, and
// the solver integrates the unknowns that are left. The Network and its
// unknown numbering stay as they are; the solver maps between the two
// (expand).
#pragma once

#include <cstdint>
#include <vector>

#include "netlist.hpp"

namespace zelsim {

// A linear algebraic row in continuous unknowns: sum c_k y[u_k] = constant,
// or = f(t). It is used once the classes it reads that are not tied to a
// constant are one or two (a reference, a copy, a two-term node balance; a
// row of more terms after others fixed some of them).
struct SimpleRow {
    int32_t row;  // in the network's continuous rows
    std::vector<std::pair<int32_t, double>> terms;
    double constant = 0;
    const TimeFunction* f = nullptr;
};

// Per continuous unknown, what the reduction starts from.
struct AliasUnknown {
    bool differential = false;  // its derivative is read
    bool fixed = false;         // its start value is an initial value ([initial], fixed)
    double start = 0;
};

struct Reduction {
    // y[u] = scale * y_r[rep] + offset (Kept: scale 1, offset 0);
    // Constant: y[u] = offset; Input: y[u] = scale * f(t) + offset;
    // Output: y[u] = scale * v + offset, v solved from outputs[rep].
    enum class Kind : uint8_t { Kept, Alias, Constant, Input, Output };
    struct Map {
        Kind kind = Kind::Kept;
        int32_t rep = 0;  // the reduced index (Kept, Alias)
        double scale = 1, offset = 0;
        const TimeFunction* f = nullptr;
        int32_t input = -1;  // Input: f's place in the values expand() reads (Network::input_values)
    };
    // An output-only class: its value v = rhs - sum c_k y[u_k] over the other
    // unknowns of the one row that reads it (none of them an output).
    struct Output {
        double rhs = 0;
        std::vector<std::pair<int32_t, double>> terms;  // full unknown, coefficient over the class's
    };
    std::vector<Map> unknown;          // per full continuous unknown
    std::vector<Output> outputs;
    std::vector<int32_t> output_members;  // the full unknowns of the output-only classes, ascending
    std::vector<int32_t> full_of;      // per reduced unknown: its representative
    std::vector<int32_t> kept_rows;    // per reduced row: the full row
    std::vector<double> start;         // per reduced unknown
    std::size_t n_full_rows = 0;
    bool identity() const { return full_of.size() == unknown.size(); }
};

// The identity over n unknowns and rows (nothing eliminated).
Reduction identity_reduction(const std::vector<AliasUnknown>& unknowns);
// Rows are used in the order given, in passes until none is left to use; a
// row closing a cycle, tying a class to a second constant or input, tying an
// input to a class whose derivative is read, or joining two disagreeing fixed
// starts is kept.
Reduction reduce(const std::vector<AliasUnknown>& unknowns, std::size_t n_rows, const std::vector<SimpleRow>& rows);

// Output-only classes after reduce(): an algebraic class whose unknowns the
// kept rows read in one row alone, a simple row without a time function in
// which the class's coefficient is not zero, is computed from that row after
// the others and leaves the solver with it. Classes with a fixed start or an
// unknown marked in `excluded` (read elsewhere than the rows) stay, and so does
// a tested class (`tested`) whose row reads an untested one. rows_of: per full
// unknown, the full rows reading it.
void solve_outputs(Reduction& red, const std::vector<AliasUnknown>& unknowns, const std::vector<SimpleRow>& rows,
                   const std::vector<std::vector<int32_t>>& rows_of, const std::vector<char>& excluded,
                   const std::vector<bool>& tested);

// One unknown's value by its map (any kind but Output) from the reduced yr and the inputs' values.
[[gnu::always_inline]] inline double mapped_value(const Reduction::Map& m, const double* inputs, const double* yr) {
    switch (m.kind) {
    case Reduction::Kind::Kept:
    case Reduction::Kind::Alias: return m.scale * yr[m.rep] + m.offset;
    case Reduction::Kind::Input: return m.scale * inputs[m.input] + m.offset;
    case Reduction::Kind::Constant:
    case Reduction::Kind::Output: break;
    }
    return m.offset;
}
// An output-only class's value from the unknowns of its row.
[[gnu::always_inline]] inline double output_value(const Reduction::Output& o, const double* y) {
    double v = o.rhs;
    for (const auto& [u, c] : o.terms) v -= c * y[u];
    return v;
}

// The full continuous unknowns y (and yp, when both are given) from the
// reduced yr (ypr) and the inputs' values at their time (`inputs`, by
// Map::input); outputs receives each output-only class's value.
// Inlined where it is called: the solver expands at every residual and
// Jacobian, with and without rates, and each call sheds the other's branches.
[[gnu::always_inline]] inline void expand(const Reduction& red, const double* inputs, const double* yr, const double* ypr,
                                          double* y, double* yp, double* outputs) {
    for (std::size_t u = 0; u < red.unknown.size(); ++u) {
        const Reduction::Map& m = red.unknown[u];
        if (m.kind == Reduction::Kind::Output) continue;  // from the others, below
        y[u] = mapped_value(m, inputs, yr);
        // A constant's or an input's derivative is never read: no derivative term reads such an unknown.
        if (yp) yp[u] = m.kind == Reduction::Kind::Kept || m.kind == Reduction::Kind::Alias ? m.scale * ypr[m.rep] : 0.0;
    }
    for (std::size_t j = 0; j < red.outputs.size(); ++j) outputs[j] = output_value(red.outputs[j], y);
    for (const int32_t u : red.output_members) {
        const Reduction::Map& m = red.unknown[static_cast<std::size_t>(u)];
        y[u] = m.scale * outputs[static_cast<std::size_t>(m.rep)] + m.offset;
        if (yp) yp[u] = 0.0;  // algebraic: no derivative term reads it
    }
}

// What expand() computes for some of the unknowns alone (the recorded ones):
// the reduced components they read, the unknowns set from their maps (the
// wanted ones and what their output-only classes read), those classes.
struct PartialExpansion {
    std::vector<int32_t> reduced;  // ascending
    std::vector<int32_t> direct;   // full unknowns, ascending; no output-only one
    std::vector<int32_t> outputs;  // output-only classes, ascending
    std::vector<int32_t> members;  // the wanted unknowns of those classes, ascending
    std::vector<std::pair<int32_t, const TimeFunction*>> inputs;  // the inputs read (Map::input, f), each once
};
// wanted: full continuous unknowns, in any order, repeats allowed.
PartialExpansion partial_expansion(const Reduction& red, const std::vector<int32_t>& wanted);

// y at the wanted unknowns (and at those they read) as expand() gives them,
// bit for bit; y's other entries are left as they were.
inline void expand_partial(const Reduction& red, const PartialExpansion& p, const double* inputs, const double* yr,
                           double* y, double* outputs) {
    for (const int32_t u : p.direct) y[u] = mapped_value(red.unknown[static_cast<std::size_t>(u)], inputs, yr);  // never Output
    for (const int32_t j : p.outputs) outputs[j] = output_value(red.outputs[static_cast<std::size_t>(j)], y);
    for (const int32_t u : p.members) {
        const Reduction::Map& m = red.unknown[static_cast<std::size_t>(u)];
        y[u] = m.scale * outputs[static_cast<std::size_t>(m.rep)] + m.offset;
    }
}

}  // namespace zelsim
