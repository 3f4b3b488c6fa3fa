// Structural analysis of an equation system: which equation can determine
// which unknown, from the incidence alone (rows: equations, columns: unknowns).
//
// A maximum matching (Hopcroft–Karp) pairs equations with unknowns. When it is
// not perfect, the coarse Dulmage–Mendelsohn decomposition splits off the parts
// at fault, independent of the order in which the matching was found:
//   under-determined: every vertex an alternating path reaches from an
//     unmatched column (unknowns that too few equations constrain);
//   over-determined: every vertex an alternating path reaches from an
//     unmatched row (equations that constrain too few unknowns).
#pragma once

#include <cstdint>
#include <vector>

namespace zelsim {

struct Incidence {
    std::size_t columns = 0;
    std::vector<std::vector<int32_t>> rows;  // per row: the columns it reads (repeats allowed)
};

struct Matching {
    std::vector<int32_t> column_of_row;  // -1: unmatched
    std::vector<int32_t> row_of_column;  // -1: unmatched
    std::size_t size = 0;
    bool perfect() const { return size == column_of_row.size() && size == row_of_column.size(); }
};

Matching maximum_matching(const Incidence& inc);

struct CoarseDecomposition {
    std::vector<int32_t> under_rows, under_columns;  // ascending
    std::vector<int32_t> over_rows, over_columns;    // ascending
};

CoarseDecomposition coarse_decomposition(const Incidence& inc, const Matching& m);

}  // namespace zelsim
