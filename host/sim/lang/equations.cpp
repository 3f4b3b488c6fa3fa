/*
 * Turns a netlist's equations and its previous entries into one list of rows, then compiles each
 * row to a Program. equation_rows() settles each row's order and clock, and compile_rows() keeps
 * that order, so program r belongs to row r.
 */
#include "equations.hpp"

#include "excerpt.hpp"

namespace zelsim {

std::string EquationRow::label(const Netlist& nl) const {
    return std::string(start ? "[[previous]] at " : "equation at ") + nl.file + ":" + std::to_string(line) + ": " +
           zelhost::excerpt(text);
}

std::vector<EquationRow> equation_rows(const Netlist& nl, const std::function<int32_t(const VarRef&)>& instance_clock) {
    std::vector<EquationRow> rows;
    for (const auto& e : nl.equations) rows.push_back({e.text, e.clock, e.line, std::nullopt});
    for (const auto& p : nl.previous) {
        // With p.clock -1, the var's instance at -1 and the of's at 2, the row gets clock 2. Clock
        // 0 is valid, so only a negative result counts as none.
        const int32_t clock = p.clock >= 0                  ? p.clock
                              : instance_clock(p.var) >= 0 ? instance_clock(p.var)
                                                           : instance_clock(p.of);
        if (clock < 0)
            throw NetlistError(nl.file + ":" + std::to_string(p.line) + ": '" + p.var.text() +
                               "': [[previous]] on no clock: neither its var nor its of belongs to an instance on a "
                               "clock; give clock = \"...\"");
        // The row becomes ordinary text that the compiler parses, so error columns count in this
        // text.
        rows.push_back({p.var.text() + " = previous(" + p.of.text() + ")", clock, p.line, p.start});
    }
    return rows;
}

std::vector<expr::Program> compile_rows(const Netlist& nl, const std::vector<EquationRow>& rows, const RowResolver& resolve) {
    std::vector<expr::Program> programs;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const expr::Resolver in_row = [&](std::string_view name, expr::SlotKind kind) { return resolve(name, kind, r); };
        // Rows made from previous entries have a clock >= 0, hence the Clocked context that
        // previous() needs.
        const expr::Context context = rows[r].clock < 0 ? expr::Context::Continuous : expr::Context::Clocked;
        try {
            programs.push_back(expr::compile_equation(rows[r].text, {nl.file, rows[r].line}, context, in_row));
        } catch (const expr::ExprError& e) {
            throw NetlistError(e.what());
        }
    }
    return programs;
}

}  // namespace zelsim
