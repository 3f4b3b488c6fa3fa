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
// The same matching splits a sampled-data network into its partitions: the
// continuous DAE and one per clock (assign_partitions).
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

// The partition of each unknown: -1 the continuous DAE, else a clock. Rows
// (by unknown index) with their partitions; a clocked row can take no
// derivative unknown (`rate`). An unknown belongs to the partition of the
// row a maximum matching pairs it with; one left unpaired (the structural
// check reports it) to the continuous DAE when a continuous row reads it.
std::vector<int32_t> assign_partitions(const std::vector<std::vector<int32_t>>& rows,
                                       const std::vector<int32_t>& row_clock, const std::vector<char>& rate);

}  // namespace zelsim
