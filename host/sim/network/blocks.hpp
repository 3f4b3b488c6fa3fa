// Block-lower-triangular sorting of a continuous system matched to its
// unknowns, and tearing of its algebraic loops (analysis only: nothing here
// changes how a network is evaluated or integrated).
//
// An unknown whose derivative some row reads is a state: its value is known
// (the integrator's), its derivative is what a row determines. Every other
// unknown is algebraic: a row determines its value. Each row is paired with
// the one quantity it determines (determining_matching); row r depends on
// row s when r reads what s determines (an algebraic unknown's value or a
// state's derivative). The strongly connected components of that graph
// (Tarjan, iterative) are the blocks, in an order in which each block reads
// only states and what earlier blocks determine.
//
// A block of one row is linear when the row is linear in what it determines
// (`linear`, per entry: the row is affine in that entry with a coefficient
// that does not depend on it), else nonlinear. A block of several rows is an
// algebraic loop. Its tearing unknowns are chosen greedily: rows whose other
// in-loop reads are all known are taken in turn (each determines its
// unknown); when none is left, the unknown read most often by the rows not
// yet taken (ties: the lowest index) is torn: guessed, and the row that
// determined it becomes a residual. The rest is a sequence of rows of one
// unknown each; the residuals are evaluated last. Work: O(entries log entries).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "structural_index.hpp"
#include "structure.hpp"

namespace zelsim {

// Per row the column it determines: a state's column stands for its
// derivative, an algebraic unknown's for its value. A state's value is no
// candidate. Perfect when the system is of structural index 1 or less.
Matching determining_matching(const DerivativeIncidence& inc);

// Per unknown: whether some row reads its derivative.
std::vector<char> state_unknowns(const DerivativeIncidence& inc);

enum class BlockKind : uint8_t { Linear, Nonlinear, Loop };

struct Blocks {
    bool complete = false;      // every row matched; otherwise nothing below is filled in
    std::size_t states = 0;
    std::vector<int32_t> rows;  // the rows block by block; a loop's sequence first, its residual rows last
    std::vector<int32_t> start{0};  // block b: rows[start[b] .. start[b + 1])
    std::vector<BlockKind> kind;    // per block
    std::vector<int32_t> torn;      // the tearing unknowns, loop by loop, in the order chosen
    std::vector<int32_t> torn_start{0};  // per block: torn[torn_start[b] .. torn_start[b + 1])
    std::size_t size() const { return kind.size(); }
    std::size_t block_size(std::size_t b) const { return static_cast<std::size_t>(start[b + 1] - start[b]); }
    std::size_t tearing(std::size_t b) const { return static_cast<std::size_t>(torn_start[b + 1] - torn_start[b]); }
};

// linear: per entry of inc (parallel to inc.unknown); empty: every row nonlinear.
Blocks sort_blocks(const DerivativeIncidence& inc, const Matching& m, const std::vector<char>& linear = {});

// "blocks: 118 of size one (96 linear, 22 nonlinear), 3 loops (sizes 6, 6, 6;
// 2 tearing unknowns each); 14 states", for the check and the run summary.
std::string blocks_summary(const Blocks& b);

}  // namespace zelsim
