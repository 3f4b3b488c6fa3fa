// Words for a declared group that inspect and eval both print.
#pragma once

#include <string>

#include "loader.hpp"

namespace zelhost::tool {

// "linear differential", "nonlinear algebraic", or "(no linear flag)".
std::string form_of(const EquationDecl& e);
const char* zc_kind_text(int64_t kind);
// The source ranges of a zero-crossing, comma-separated (those in the tables only).
std::string zc_ranges_text(const GroupTables& t, const DiagInfo& d);
inline std::string safe(const char* s) { return s ? s : "(null)"; }

}  // namespace zelhost::tool
