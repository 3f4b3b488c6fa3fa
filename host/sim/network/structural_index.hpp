// The structural index of a DAE from its incidence with derivative
// information: which equations must be differentiated, and how often, before
// every highest derivative can be solved for (Pantelides' algorithm).
//
// Each equation reads unknowns, some of them through their time derivative.
// An unknown whose derivative appears anywhere is a state: the equations
// determine its derivative, not its value. An equation that reads only states
// (and other equations have taken the algebraic unknowns) can determine none
// of its unknowns' highest derivatives: it is a hidden constraint and must be
// differentiated. Pantelides' augmenting paths find such equations in sets
// (with the equations paired to the unknowns they reach), differentiate the
// whole set and repeat until every equation is paired with a highest
// derivative.
//
// The algorithm ends when equations and unknowns (each unknown with its
// derivatives counted as one) have a perfect matching, which the network's
// own check asks for before this runs; `max_differentiations` bounds it all
// the same.
#pragma once

#include <cstdint>
#include <vector>

namespace zelsim {

// Rows in compressed form: row r's entries are [start[r], start[r + 1]);
// an entry is unknown u, read as its value (derivative 0) or its derivative (1).
struct DerivativeIncidence {
    std::size_t unknowns = 0;
    std::vector<int64_t> start{0};
    std::vector<int32_t> unknown;
    std::vector<char> derivative;

    void add(int32_t u, bool is_derivative) {
        unknown.push_back(u);
        derivative.push_back(is_derivative ? 1 : 0);
    }
    void end_row() { start.push_back(static_cast<int64_t>(unknown.size())); }
    std::size_t rows() const { return start.size() - 1; }
};

struct StructuralIndex {
    std::vector<int32_t> differentiations;  // per equation
    // 0: an ODE (every equation determines a derivative); 1: index 1; else
    // 1 + the largest differentiation count. -1: not found within the bound.
    int index = 0;
    bool complete = true;
};

StructuralIndex structural_index(const DerivativeIncidence& inc, int32_t max_differentiations = 64);

}  // namespace zelsim
