/*
 * Turns an equation's flags, a zero-crossing's kind and its source ranges into the words printed
 * for a declared group.
 */
#include "group_text.hpp"

namespace zelhost::tool {

std::string form_of(const EquationDecl& e) {
    if (e.linear < 0) return "(no linear flag)";
    return std::string(e.linear == 1 ? "linear" : "nonlinear") + (e.is_differential() ? " differential" : " algebraic");
}

const char* zc_kind_text(int64_t kind) {
    switch (kind) {
        case 0: return "kind 0 (holds where signal >= 0)";
        case 1: return "kind 1 (holds where signal > 0)";
        case 2: return "kind 2 (max of strict and non-strict)";
    }
    return "unknown kind";
}

std::string zc_ranges_text(const GroupTables& t, const DiagInfo& d) {
    std::string rs;
    for (int64_t k = 0; k < d.range_count; ++k) {
        const int64_t r = d.first_range + k;
        // An index outside the range table is skipped: with three ranges, first_range 2 and
        // range_count 2, only range 2 is printed.
        if (t.zc_ranges && r >= 0 && static_cast<uint64_t>(r) < t.n_zc_ranges) rs += (rs.empty() ? "" : ", ") + format_range(t.zc_ranges[r]);
    }
    return rs;
}

}  // namespace zelhost::tool
