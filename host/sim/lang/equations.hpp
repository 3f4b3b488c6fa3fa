// The netlist's own equations as network rows: each [[equation]], and each
// [[previous]] as the clocked equation "var = previous(of)" with its start
// value. They are compiled through the expression engine (expr.hpp) twice
// during assembly: against the variable nodes, to learn what they read, and
// against the final unknowns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expr.hpp"
#include "netlist.hpp"

namespace zelsim {

struct EquationRow {
    std::string text;
    int32_t clock = -1;
    int64_t line = 0;
    std::optional<double> start;  // [[previous]]: the value at the first tick
    std::string label(const Netlist& nl) const;  // "equation at file:line: text" (its first line, cut)
};

// The rows in netlist order, [[equation]]s first. A [[previous]] without a
// clock takes its var's instance's, else its of's (instance_clock: -1 for a
// signal or a continuous instance); throws NetlistError when neither has one.
std::vector<EquationRow> equation_rows(const Netlist& nl, const std::function<int32_t(const VarRef&)>& instance_clock);

// A name's index: the caller's answer for (name, slot kind, row), or why there is none.
using RowResolver = std::function<expr::Resolved(std::string_view name, expr::SlotKind kind, std::size_t row)>;

// Every row compiled, in order. Throws NetlistError with file, line and column.
std::vector<expr::Program> compile_rows(const Netlist& nl, const std::vector<EquationRow>& rows, const RowResolver& resolve);

// A compiled row in the network: its program and, per program slot, the
// position of its Jacobian entry (-1: a constant in its partition).
struct NetlistEquation {
    expr::Program program;
    std::vector<int64_t> slots;
    std::vector<double> gradient;
    int32_t clock = -1;
    std::string label;
};

}  // namespace zelsim
