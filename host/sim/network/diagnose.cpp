// The network's diagnostics: what is wrong with its structure, why the solver
// failed, what a failed check reads, and the warnings found at assembly.
// Everything here runs at assembly or on the error path; it may allocate.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "network.hpp"
#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

// A null range, a null file and an empty file name all give the same placeholder, so a caller can
// append the result without testing it. A real range reads like model.x:3:5-3:20, begin before
// end.
std::string range_text(const SourceRange* r) {
    if (r == nullptr || r->file == nullptr || r->file[0] == '\0') return "(no source location)";
    std::ostringstream s;
    s << r->file << ":" << r->begin_line << ":" << r->begin_col << "-" << r->end_line << ":" << r->end_col;
    return s.str();
}

// File names are compared by content, since equal names may sit at different addresses. Two ranges
// without a file are never the same, so one missing location cannot be matched to another.
bool same_range(const SourceRange& a, const SourceRange& b) {
    return a.file && b.file && std::string(a.file) == b.file && a.begin_line == b.begin_line &&
           a.begin_col == b.begin_col && a.end_line == b.end_line && a.end_col == b.end_col;
}

// The separator goes in only once there is text before it: a, b gives "a, b", and an empty list
// gives an empty string, which callers replace with their own wording.
std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

// A shared description with one instance's parameter block (a copy: slow paths only).
Model with_params(const Model& m, const double* params) {
    // Only the pointer is replaced. The parameter block itself is not copied, so it has to outlive
    // the returned Model.
    Model c = m;
    c.params = params;
    return c;
}

const char* form_of(const ModelEquation& e) {
    if (e.linear) return e.differential ? "linear differential" : "linear algebraic";
    return e.differential ? "nonlinear differential" : "nonlinear algebraic";
}

// A basis of the null space of the dense rows x columns matrix a (row-major),
// by Gauss-Jordan elimination with partial pivoting.
std::vector<std::vector<double>> null_space(std::vector<double> a, std::size_t rows, std::size_t cols) {
    double scale = 0;
    for (double v : a) scale = std::max(scale, std::fabs(v));
    // The pivot threshold follows the largest entry but never drops below 1e-10: a largest entry
    // of 1e4 gives 1e-6, while one of 0.01 still gives 1e-10.
    const double tiny = 1e-10 * std::max(scale, 1.0);
    std::vector<int> pivot_row_of(cols, -1);
    std::size_t r = 0;
    for (std::size_t c = 0; c < cols && r < rows; ++c) {
        std::size_t best = r;
        for (std::size_t i = r; i < rows; ++i)
            if (std::fabs(a[i * cols + c]) > std::fabs(a[best * cols + c])) best = i;
        // A column without a usable pivot stays at -1 and becomes a free direction below. r is not
        // advanced, so the next column looks for its pivot from the same row on.
        if (std::fabs(a[best * cols + c]) <= tiny) continue;
        for (std::size_t j = 0; j < cols; ++j) std::swap(a[r * cols + j], a[best * cols + j]);
        // The pivot is copied first because the division loop overwrites it on reaching column c;
        // f below is copied for the same reason.
        const double p = a[r * cols + c];
        for (std::size_t j = 0; j < cols; ++j) a[r * cols + j] /= p;
        // Rows above the pivot are cleared as well as those below, so each pivot column ends up
        // with a single 1. That is what allows the basis to be read off without back substitution.
        for (std::size_t i = 0; i < rows; ++i) {
            if (i == r || a[i * cols + c] == 0) continue;
            const double f = a[i * cols + c];
            for (std::size_t j = 0; j < cols; ++j) a[i * cols + j] -= f * a[r * cols + j];
        }
        pivot_row_of[c] = static_cast<int>(r++);
    }
    std::vector<std::vector<double>> basis;
    // Each free column gives one vector: 1 in its own place, 0 in the other free places, and the
    // negated reduced entry in each pivot place. The single row (1, -1) has its pivot in column 0
    // and column 1 free, giving (1, 1). With no rows at all, every column is free and the basis is
    // the identity.
    for (std::size_t f = 0; f < cols; ++f) {
        if (pivot_row_of[f] >= 0) continue;
        std::vector<double> v(cols, 0.0);
        v[f] = 1.0;
        for (std::size_t c = 0; c < cols; ++c)
            if (pivot_row_of[c] >= 0) v[c] = -a[static_cast<std::size_t>(pivot_row_of[c]) * cols + f];
        basis.push_back(std::move(v));
    }
    return basis;
}

using SparseRows = std::vector<std::vector<std::pair<int32_t, double>>>;

// Groups of unknowns that only ever occur as differences: the largest set S of
// candidates whose indicator vector every row maps to zero, found by dropping
// the candidates all of whose rows S still violates, split into the groups
// the rows connect.
std::vector<std::vector<int32_t>> level_sets(const SparseRows& rows, std::vector<char> in) {
    // Lists, per unknown, the rows that read it with a nonzero coefficient. Entries of 0.0, which
    // row_entries adds for unknowns read through their derivative, do not count as reads here.
    std::vector<std::vector<std::size_t>> rows_of(in.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const auto& [u, v] : rows[r])
            if (v != 0) rows_of[static_cast<std::size_t>(u)].push_back(r);
    // Sums the row's coefficients over the current set, measured against the largest of them.
    // Coefficients 1 and -1 cancel when both unknowns are in the set; with one of them gone the
    // sum is 1 and the row is violated. A row with no member holds (0 <= 0), and the negated
    // comparison makes a NaN sum count as violated.
    auto violated = [&](std::size_t r) {
        double sum = 0, size = 0;
        for (const auto& [u, v] : rows[r])
            if (in[static_cast<std::size_t>(u)]) sum += v, size = std::max(size, std::fabs(v));
        return !(std::fabs(sum) <= 1e-9 * size);
    };
    for (bool changed = true; changed;) {
        changed = false;
        // The rows are judged once per sweep, so every candidate is tested against the same set
        // whatever its index. A sweep that asks for another has removed at least one candidate, so
        // the loop ends.
        std::vector<char> bad(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) bad[r] = violated(r);
        for (std::size_t u = 0; u < in.size(); ++u) {
            if (!in[u]) continue;
            const auto& mine = rows_of[u];
            // A candidate that no row reads is dropped too: shifting it changes nothing, but it is
            // no difference either. One that still has a satisfied row stays, because removing it
            // would break that row.
            if (mine.empty() || std::all_of(mine.begin(), mine.end(), [&](std::size_t r) { return bad[r] != 0; }))
                in[u] = 0, changed = true;
        }
    }
    // Shifting the set is harmless only if every row cancels, so one row still violated means no
    // group is claimed. With x - y = 0 and y = 0, both unknowns survive the sweeps thanks to the
    // first row, the second is violated, and the result is empty.
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (violated(r)) return {};
    std::vector<std::size_t> group(in.size());
    for (std::size_t u = 0; u < in.size(); ++u) group[u] = u;
    // Finds the representative of u's group, pointing each unknown passed on the way at its
    // grandparent so that later walks are shorter.
    auto root = [&](std::size_t u) {
        while (group[u] != u) u = group[u] = group[group[u]];
        return u;
    };
    for (const auto& row : rows) {
        // in.size() is no valid index and stands for "no member seen yet". Each later member of
        // the row is merged with the first, so unknowns linked through a chain of rows end up in
        // one group.
        std::size_t first = in.size();
        for (const auto& [u, v] : row) {
            const auto c = static_cast<std::size_t>(u);
            if (!in[c] || v == 0) continue;
            if (first == in.size())
                first = c;
            else
                group[root(c)] = root(first);
        }
    }
    // The ordered map and the ascending loop make the output repeatable: groups come by the index
    // of their representative, members in ascending order.
    std::map<std::size_t, std::vector<int32_t>> by_root;
    for (std::size_t u = 0; u < in.size(); ++u)
        if (in[u]) by_root[root(u)].push_back(static_cast<int32_t>(u));
    std::vector<std::vector<int32_t>> out;
    // A group of one has no partner to be differenced with, so it is left out.
    for (auto& [r, g] : by_root)
        if (g.size() >= 2) out.push_back(std::move(g));
    return out;
}

}  // namespace

std::string Network::instance_label(std::size_t i) const {
    return netlist_.instances[i].name + " (" + inst_[i].model->deliverable + ")";
}

// Component equations occupy the first comp_.size() rows and can be described by instance, form
// and source range. The later rows come from the netlist and have just their row_name.
std::string Network::equation_label(std::size_t row) const {
    if (row >= comp_.size()) return row_name(row);
    const CompRow& ce = comp_[row];
    const ModelEquation& e = equation(ce);
    return instance_label(static_cast<std::size_t>(ce.instance)) + ": equation " + std::to_string(ce.equation) + ", " +
           form_of(e) + ", " + range_text(e.range);
}

Network::Entries Network::row_entries(std::size_t row, const double* y, bool with_held) {
    Entries out;
    // Unknowns at size() and beyond pass only when with_held asks for them; a negative index
    // stands for no unknown and never passes.
    auto kept = [&](int32_t u) { return u >= 0 && (with_held || static_cast<std::size_t>(u) < size()); };
    // Rows are numbered in three stretches: component equations, netlist expressions, then linear
    // rows. With 10 component rows and 2 expressions, row 11 is the second expression and row 12
    // the first linear row.
    if (row >= comp_.size() && row < comp_.size() + cont_expr_.size()) {  // a netlist equation: its gradient
        ExprEq& x = cont_expr_[row - comp_.size()];
        // The gradient is taken with time and rates at zero, so y alone sets the point. The extra
        // element keeps data() pointing at real storage even when there are no unknowns.
        std::vector<double> yp(size() + 1, 0.0);
        double f = 0;
        (void)x.program.gradient({0.0, sampled(y), yp.data(), nullptr}, f, x.gradient.data());
        for (std::size_t k = 0; k < x.slots.size(); ++k) {
            const expr::Slot& sl = x.program.slots()[k];
            if (x.slots[k] >= 0 || (sl.kind == expr::SlotKind::Variable && kept(sl.index)))
                out.emplace_back(sl.index, x.gradient[k]);
        }
        return out;
    }
    if (row >= comp_.size()) {
        // Subtracting both earlier stretches gives the index into lin_. The row's n terms lie
        // consecutively from l.terms on in two parallel arrays, unknowns and coefficients.
        const LinRow& l = lin_[row - comp_.size() - cont_expr_.size()];
        Entries held;
        for (int32_t k = 0; k < l.n; ++k)
            held.emplace_back(lin_unknown_[static_cast<std::size_t>(l.terms + k)], lin_coef_[static_cast<std::size_t>(l.terms + k)]);
        std::erase_if(held, [&](const auto& e) { return !kept(e.first); });
        return held;
    }
    const CompRow& ce = comp_[row];
    Inst& in = inst_[static_cast<std::size_t>(ce.instance)];
    const ModelEquation& e = equation(ce);
    const double* d = entry_coef_.data() + ce.entries;
    // A linear equation's coefficients do not depend on the point, so the stored ones serve. A
    // nonlinear one has its Jacobian evaluated into scratch_, which the next nonlinear row
    // overwrites; the values are therefore copied into out before returning.
    if (!e.linear) {
        gather(in, sampled(y));
        call(e.jacobian, Method::Jacobian, in, scratch_.data());
        d = scratch_.data();
    }
    for (std::size_t k = 0; k < e.pattern.size(); ++k)
        out.emplace_back(in.global[static_cast<std::size_t>(e.pattern[k])], d[k]);
    std::erase_if(out, [&](const auto& p) { return !kept(p.first); });
    // The 0.0 entry lets reads() name the unknown, while level_sets and zero_jacobian_lines pass
    // over it as a zero coefficient. none_of keeps an unknown already read by value from being
    // listed again.
    for (std::size_t k = 0; k < n_rates(row); ++k)
        if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == rate_unknown(row, k); }))
            out.emplace_back(rate_unknown(row, k), 0.0);  // read through its derivative only
    return out;
}

// y is indexed by the unknowns in entries, so it must reach as far as the highest of them: entries
// taken with held unknowns need a vector longer than size().
std::string Network::reads(const Entries& entries, const double* y) const {
    std::vector<std::string> items;
    for (const auto& [u, v] : entries)
        items.push_back(unknown_names_[static_cast<std::size_t>(u)] + " = " + general_text(y[u], 6));
    return items.empty() ? "reads no variable" : "reads " + joined(items);
}

// ---- structure ------------------------------------------------------------------------

namespace {

// The plural is formed with a plain s, so the noun must allow it: "1 unknown", "3 unknowns".
std::string counted(std::size_t k, const char* one) { return std::to_string(k) + " " + one + (k == 1 ? "" : "s"); }

}  // namespace

std::string Network::structure_report(const Incidence& inc, const Matching& m, const std::vector<std::string>& notes) {
    const CoarseDecomposition d = coarse_decomposition(inc, m);
    std::ostringstream s;
    s << netlist_.file << ": the network is "
      << (inc.rows.size() == inc.columns ? "structurally singular" : "not square") << ": " << inc.rows.size()
      << " equations, " << inc.columns << " unknowns";
    // The likely causes and their fixes first, then the parts they were found in.
    std::string hints;
    // Both reports append to hints as a side effect, so the order of these two calls is the order
    // of the hints in the message.
    const std::string under = d.under_columns.empty() ? "" : under_determined_report(d, hints);
    const std::string over = d.over_rows.empty() ? "" : over_determined_report(d, notes, hints);
    // The hints are written for a place inside a part, with four spaces before them. Here they
    // move to the top level, so two are erased: "\n    hint: " becomes "\n  hint: ". A shortened
    // hint no longer matches the search text, so none is shortened twice.
    for (std::size_t at = hints.find("\n    hint: "); at != std::string::npos; at = hints.find("\n    hint: ", at + 1))
        hints.erase(at + 1, 2);
    s << hints << under << over;
    return s.str();
}

std::string Network::part_listing(const std::vector<int32_t>& unknowns, const std::vector<int32_t>& rows) const {
    // Each unknown with the other names [[connect]] gave it.
    std::vector<std::string> names;
    for (int32_t u : unknowns) names.push_back(unknown_names_[static_cast<std::size_t>(u)]);
    // Maps an unknown to its place in names, -1 when it is outside the part, so the pass over all
    // instance variables below needs no search.
    std::vector<int32_t> position(n_unknowns(), -1);
    for (std::size_t k = 0; k < unknowns.size(); ++k)
        position[static_cast<std::size_t>(unknowns[k])] = static_cast<int32_t>(k);
    for (std::size_t i = 0; i < inst_.size(); ++i)
        for (std::size_t j = 0; j < inst_[i].global.size(); ++j) {
            const int32_t u = inst_[i].global[j];
            if (u < 0 || position[static_cast<std::size_t>(u)] < 0) continue;
            const std::string& short_name = inst_[i].model->names[j];
            const std::string name =
                netlist_.instances[i].name + "." + (short_name.empty() ? "x[" + std::to_string(j) + "]" : short_name);
            // The unknown's own name already heads the entry, so only differing names are
            // appended: an unknown a.v that is also b.v reads "a.v = b.v".
            if (name != unknown_names_[static_cast<std::size_t>(u)])
                names[static_cast<std::size_t>(position[static_cast<std::size_t>(u)])] += " = " + name;
        }
    // A part of thousands is shown by its first kListed unknowns and equations.
    constexpr std::size_t kListed = 100;
    const auto more = [](std::size_t n) { return n > kListed ? " … and " + std::to_string(n - kListed) + " more" : std::string(); };
    // The count is taken before names is cut, or nothing would be reported as omitted. The cut
    // itself has to follow the loop above, which writes to names at any position in the part.
    const std::size_t omitted = names.size();
    if (names.size() > kListed) names.resize(kListed);
    std::string s = "\n    unknowns: " + (names.empty() ? std::string("none") : joined(names)) + more(omitted) + "\n    equations:";
    if (rows.empty()) s += " none";
    for (std::size_t k = 0; k < rows.size() && k < kListed; ++k)
        s += "\n      " + equation_label(static_cast<std::size_t>(rows[k]));  // an instance's rows are consecutive
    if (rows.size() > kListed) s += "\n      …" + more(rows.size()).substr(2);
    return s;
}

std::string Network::under_determined_report(const CoarseDecomposition& d, std::string& hints) {
    // The point serves only to linearise the rows for the hints. If start_values throws, the
    // report goes on with what y holds by then, which began as zeros.
    std::vector<double> y(size(), 0.0);
    try {
        std::vector<bool> fixed;
        start_values(y, fixed);
    } catch (const AssemblyError&) {
        // an [initial] that names no unknown is reported on its own once the structure is right
    }
    hints += under_determined_hints(d, y);
    return "\n  under-determined: " + counted(d.under_columns.size(), "unknown") + " with only " +
           counted(d.under_rows.size(), "equation") + " among them" + part_listing(d.under_columns, d.under_rows);
}

std::string Network::over_determined_report(const CoarseDecomposition& d, const std::vector<std::string>& notes,
                                            std::string& hints) const {
    std::string s = "\n  over-determined: " + counted(d.over_rows.size(), "equation") + " constraining only " +
                    counted(d.over_columns.size(), "unknown") + part_listing(d.over_columns, d.over_rows);
    std::vector<std::string> imposed;
    // References and inputs come after the component, expression and node rows: with 10, 2 and 3
    // of those, row 15 is the first one imposed.
    const std::size_t first_imposed = comp_.size() + cont_expr_.size() + netlist_.nodes.size();  // references, then inputs
    for (int32_t r : d.over_rows) {
        const auto row = static_cast<std::size_t>(r);
        if (row >= first_imposed) imposed.push_back(row_name(row));
        // notes is indexed by row number, so it must reach every over-determined row; an empty
        // string means there is nothing to add.
        if (!notes[row].empty()) hints += "\n    hint: " + row_name(row) + ": " + notes[row];
    }
    if (!imposed.empty())
        hints += "\n    hint: among the over-determined equations the netlist imposes " + joined(imposed) +
                 ": one of these too many?";
    return s;
}

std::string Network::under_determined_hints(const CoarseDecomposition& d, const std::vector<double>& y) {
    SparseRows rows;
    // The rows are linearised once and used twice, for the floating groups and for the unknowns
    // free to move, so both hints speak of the same point.
    for (int32_t r : d.under_rows) rows.push_back(row_entries(static_cast<std::size_t>(r), y.data()));
    std::vector<char> candidates(size(), 0);
    for (int32_t u : d.under_columns) candidates[static_cast<std::size_t>(u)] = 1;
    std::string s = floating_hints(rows, std::move(candidates));

    // Ports the netlist names nowhere: by the manifest's kinds, else the
    // unknowns the part leaves free to move.
    const std::set<int32_t> named = named_unknowns();
    const std::set<int32_t> moving = free_unknowns(d, rows);
    const std::vector<std::string> kind = unknown_kinds();
    // One known kind anywhere is enough to rely on kinds for the whole network. An unknown without
    // a kind is then not taken for a port, even if it is free to move.
    const bool kinds_known = std::any_of(kind.begin(), kind.end(), [](const std::string& k) { return !k.empty(); });
    std::vector<std::string> loose;
    for (int32_t u : d.under_columns) {
        const std::string& k = kind[static_cast<std::size_t>(u)];
        const bool port = kinds_known ? (k == "across" || k == "through" || k == "input") : moving.count(u) > 0;
        if (port && !named.count(u)) loose.push_back(unknown_names_[static_cast<std::size_t>(u)]);
    }
    if (!loose.empty())
        s += "\n    hint: no [[connect]], [[node]], [[reference]] or [[input]] names " + joined(loose) + ": " +
             (loose.size() == 1 ? "this port is" : "these ports are") + " connected to nothing?";
    return s;
}

// Resolves the names in connections, node terms, references and inputs. Start values are left out
// on purpose of the result: naming a variable there ties it to nothing. Each name has its own try,
// so one that fails to resolve does not lose those after it.
std::set<int32_t> Network::named_unknowns() const {
    std::set<int32_t> named;
    auto name = [&](const VarRef& r) {
        try {
            named.insert(unknown_of(r));
        } catch (const AssemblyError&) {
            // not an unknown: nothing to mark
        }
    };
    for (const auto& c : netlist_.connections)
        for (const auto& v : c.vars) name(v);
    for (const auto& nb : netlist_.nodes)
        for (const auto& t : nb.terms) name(t.second);
    for (const auto& r : netlist_.references) name(r.var);
    for (const auto& r : netlist_.inputs) name(r.var);
    return named;
}

// The unknowns of the part that some direction moves with every equation of
// the part still holding (linearised at the point rows were taken at).
std::set<int32_t> Network::free_unknowns(const CoarseDecomposition& d, const std::vector<Entries>& rows) const {
    std::set<int32_t> moving;
    const std::size_t cols = d.under_columns.size();
    if (cols > 2000) return moving;  // dense elimination; a part this large is listed without this hint
    // The elimination works on the part's own columns, numbered 0, 1, 2 and so on in the order of
    // under_columns; entries for other unknowns are dropped below.
    std::map<int32_t, std::size_t> col_of;
    for (std::size_t c = 0; c < cols; ++c) col_of[d.under_columns[c]] = c;
    // Entries are added up because a row may list one unknown twice when two of its variables are
    // connected: 2 and -2 leave 0, no dependence. Non-finite entries count as 0, since one NaN
    // would spread through the elimination.
    std::vector<double> a(rows.size() * cols, 0.0);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const auto& [u, v] : rows[r])
            if (col_of.count(u) && std::isfinite(v)) a[r * cols + col_of[u]] += v;
    // An unknown can move exactly when some basis vector has a nonzero component for it. For a - b
    // = 0 the vector is (1, 1) and both move; if the part also holds a = 0, no vector is left and
    // neither does.
    for (const auto& v : null_space(std::move(a), rows.size(), cols))
        for (std::size_t c = 0; c < cols; ++c)
            if (std::fabs(v[c]) > 1e-9) moving.insert(d.under_columns[c]);
    return moving;
}

// Connected variables share one unknown, so several instances may offer a kind for it. The first
// non-empty one in instance order is kept, and later instances fill only what is still blank.
std::vector<std::string> Network::unknown_kinds() const {
    std::vector<std::string> kind(n_unknowns());
    for (const Inst& in : inst_)
        for (std::size_t j = 0; j < in.global.size(); ++j)
            if (in.global[j] >= 0 && kind[static_cast<std::size_t>(in.global[j])].empty())
                kind[static_cast<std::size_t>(in.global[j])] = in.model->kind(static_cast<int32_t>(j));
    return kind;
}

// Unknowns among the candidates that only ever occur as differences in rows:
// with the manifest's kinds, the across variables among them.
std::string Network::floating_hints(const SparseRows& rows, std::vector<char> candidates) const {
    const std::vector<std::string> kind = unknown_kinds();
    const bool kinds_known = std::any_of(kind.begin(), kind.end(), [](const std::string& k) { return !k.empty(); });
    // Other kinds can cancel in the same way, such as two flows in i1 - i2 = 0, without any
    // reference being absent. When kinds are known the search is therefore narrowed to across
    // variables.
    if (kinds_known)
        for (std::size_t u = 0; u < size(); ++u) candidates[u] = candidates[u] && kind[u] == "across";
    std::ostringstream s;
    for (const auto& group : level_sets(rows, std::move(candidates))) {
        std::vector<std::string> names;
        for (int32_t u : group) names.push_back(unknown_names_[static_cast<std::size_t>(u)]);
        s << "\n    hint: " << (kinds_known ? "these across variables" : "these unknowns")
          << " are only ever differenced (shifting all of them by one value changes no equation): "
             "a node without a [[reference]]? "
          << joined(names);
    }
    return s.str();
}

// ---- solver failures --------------------------------------------------------------------

std::string Network::explain_failure(double t, const double* y, const double* yp) {
    // The point is evaluated once, and each section of the message reads that same result, so
    // residuals, Jacobian entries and printed values agree with one another.
    const Evaluated p = evaluate_held(t, y, yp);
    std::string s = "\n  at t = " + general_text(t, 6) + largest_residuals(p) + non_finite_values(p) + zero_jacobian_lines(p);
    if (const std::string floating = floating_hints(p.jacobian, std::vector<char>(size(), 1)); !floating.empty())
        s += "\n  the Jacobian is singular:" + floating;
    return s + forced_state_hints(p);
}

// The solver's point with every reference and input holding (never the cause,
// and at a first guess they hide the equations that are), and the rates that
// make each differential equation of one derivative hold (an initialisation
// is not to be blamed on the rates it solves for).
Network::Evaluated Network::evaluate_held(double t, const double* y_solver, const double* yp_solver) {
    Evaluated p{std::vector<double>(y_solver, y_solver + size()),
                std::vector<double>(size(), 0.0),
                std::vector<double>(n_rows(), 0.0),
                {}};
    // Node balances come first in lin_ and are passed over. Each row after them fixes the unknown
    // of its first term, so the value is the right-hand side divided by the coefficient:
    // coefficient 2 and constant 10 set it to 5. A row with a function takes its value at t
    // instead.
    for (std::size_t k = netlist_.nodes.size(); k < lin_.size(); ++k) {
        const LinRow& l = lin_[k];
        const int32_t u = lin_unknown_[static_cast<std::size_t>(l.terms)];
        const double c = lin_coef_[static_cast<std::size_t>(l.terms)];
        p.y[static_cast<std::size_t>(u)] = (l.f ? (*l.f)(t) : l.constant) / c;
    }
    residual(t, p.y.data(), p.yp.data(), p.residual.data());  // F alone
    // The solver's rates go in only after the evaluation above, which needs yp at zero to leave
    // the derivative terms out.
    p.yp.assign(yp_solver, yp_solver + size());
    // The residual has the form F - m y', so y' = F / m makes the row hold: F = 6 and m = 2 give
    // 3. Rows with several derivatives, or with m at zero, leave the solver's rates alone.
    // p.residual still holds F throughout this loop, which is why the second evaluation must wait
    // until it is done.
    for (std::size_t r = 0; r < comp_.size(); ++r)
        if (n_rates(r) == 1 && rate_m(r, 0) != 0)
            p.yp[static_cast<std::size_t>(rate_unknown(r, 0))] = p.residual[r] / rate_m(r, 0);
    residual(t, p.y.data(), p.yp.data(), p.residual.data());
    for (std::size_t r = 0; r < n_rows(); ++r) p.jacobian.push_back(row_entries(r, p.y.data()));
    return p;
}

// The five equations furthest from holding: |G| against 1 + its largest term |dG/dy_j * y_j|.
std::string Network::largest_residuals(const Evaluated& p) const {
    std::vector<std::pair<double, std::size_t>> scaled;
    for (std::size_t r = 0; r < p.residual.size(); ++r) {
        // Non-finite residuals are left to non_finite_values. Skipping them also keeps NaN out of
        // the sort, whose comparison needs values that can be ordered.
        if (!std::isfinite(p.residual[r])) continue;
        double terms = 0;
        for (const auto& [u, v] : p.jacobian[r])
            if (std::isfinite(v)) terms = std::max(terms, std::fabs(v * p.y[static_cast<std::size_t>(u)]));
        // The scaling lets equations of different magnitude be compared: a residual of 0.5 whose
        // largest term is 4 scores 0.1. The added 1 avoids a division by zero in a row whose terms
        // all vanish.
        const double e = std::fabs(p.residual[r]) / (1.0 + terms);
        if (e > 1e-12) scaled.emplace_back(e, r);
    }
    std::sort(scaled.begin(), scaled.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Cutting after the descending sort keeps the worst five; min leaves a shorter list as it is
    // instead of padding it.
    scaled.resize(std::min<std::size_t>(scaled.size(), 5));
    std::string s =
        " the equations furthest from holding, with the references, inputs and rates applied"
        " (|residual| / (1 + its largest term)):";
    if (scaled.empty()) s += " none; every finite residual is below 1e-12 of its terms";
    for (const auto& [e, r] : scaled)
        s += "\n    " + equation_label(r) + ": residual " + general_text(p.residual[r], 6) + " (scaled " + general_text(e, 6) +
             ")\n      " + reads(p.jacobian[r], p.y.data());
    return s;
}

std::string Network::non_finite_values(const Evaluated& p) const {
    std::string s;
    // A row is listed for a bad residual, a bad derivative, or both, so an equation with a finite
    // value but an infinite slope shows up too. The values it reads are printed beside it to show
    // where it was evaluated.
    for (std::size_t r = 0; r < p.residual.size(); ++r) {
        std::vector<std::string> bad;
        if (!std::isfinite(p.residual[r])) bad.push_back("residual " + general_text(p.residual[r], 6));
        for (const auto& [u, v] : p.jacobian[r])
            if (!std::isfinite(v))
                bad.push_back("dG/d" + unknown_names_[static_cast<std::size_t>(u)] + " = " + general_text(v, 6));
        if (!bad.empty())
            s += "\n    " + equation_label(r) + ": " + joined(bad) + "\n      " + reads(p.jacobian[r], p.y.data());
    }
    return s.empty() ? s : "\n  non-finite values:" + s;
}

// Rows and columns of the iteration matrix dG/dy + cj dG/dy' that are zero
// for every cj: numerically singular, whatever the structure says.
std::string Network::zero_jacobian_lines(const Evaluated& p) const {
    std::vector<char> live_column(size(), 0);
    std::string s;
    for (std::size_t r = 0; r < p.jacobian.size(); ++r) {
        bool live_row = false;
        // One nonzero entry proves both its row and its column alive. A row can be judged as soon
        // as it is scanned, a column only after the last row, hence the second loop. NaN differs
        // from 0 and so counts as alive.
        auto mark = [&](int32_t u) {
            live_row = true;
            live_column[static_cast<std::size_t>(u)] = 1;
        };
        for (const auto& [u, v] : p.jacobian[r])
            if (v != 0) mark(u);
        // Only component rows are asked for derivative coefficients. A nonzero one keeps an
        // unknown alive even if its value is read nowhere, because it enters the iteration matrix
        // through cj.
        if (r < comp_.size())
            for (std::size_t k = 0; k < n_rates(r); ++k)
                if (rate_m(r, k) != 0) mark(rate_unknown(r, k));
        if (!live_row) s += "\n  depends on no unknown here (all its Jacobian entries are 0): " + equation_label(r);
    }
    std::vector<std::string> dead;
    for (std::size_t u = 0; u < size(); ++u)
        if (!live_column[u]) dead.push_back(unknown_names_[u]);
    if (!dead.empty())
        s = "\n  unknowns no equation depends on here (all their Jacobian entries are 0): " + joined(dead) + s;
    return s;
}

// ---- failed checks ------------------------------------------------------------------------

// The variables and parameters whose change moves the check: its
// zero-crossing signal (the one declared with the check's range) or its
// result. Probed by perturbing one value at a time under fresh modes.
std::vector<std::string> Network::check_reads(const Failure& f) const {
    const Inst& in = inst_[f.instance];
    const Model& m = *in.model;
    const SourceRange& range = m.assert_ranges[m.assert_infos[f.index].diag.first_range];
    std::vector<int64_t> signals;
    // A signal belongs to the check if any of its source ranges equals the check's first range.
    // With none found, only a change in the check's own result counts below.
    for (int32_t z = 0; z < m.zc.size && m.zc_infos && m.zc_ranges; ++z) {
        const DiagInfo& info = m.zc_infos[z];
        for (int64_t k = 0; k < info.range_count; ++k)
            if (same_range(m.zc_ranges[info.first_range + k], range)) signals.push_back(z);
    }
    // The block has no stored length, so it is taken as the furthest slot any parameter reaches:
    // slots 0 to 2 and a parameter of 4 at slot 3 give 7.
    std::size_t block = 0;
    for (const auto& p : m.parameters) block = std::max(block, static_cast<std::size_t>(p.slot + p.count));
    // Variables and parameters are copied because the probing writes to them; the instance's own
    // values stay untouched.
    std::vector<double> x(in.x.begin(), in.x.end()), params(in.params, in.params ? in.params + block : nullptr);
    std::vector<int32_t> modes(in.modes.size()), results(in.results.size());
    std::vector<double> zc(static_cast<std::size_t>(std::max(m.zc.size, 0)));
    // Without the block's layout the parameters are passed as they are, unprobed.
    EvalInputs ev{x.data(), modes.empty() ? nullptr : modes.data(), nullptr, nullptr, block ? params.data() : in.params};
    // ev points into the local vectors, so a value changed in place is seen by the next call, and
    // none of them may be resized from here on. The modes are computed first because the checks
    // and signals that follow are handed them through ev.
    auto probe = [&](std::vector<double>& z) {
        if (m.modes.fn) m.modes.fn(&ev, modes.data());
        m.asserts.fn(&ev, results.data());
        if (m.zc.fn && !zc.empty()) m.zc.fn(&ev, zc.data());
        z = zc;
        return results[f.index];
    };
    std::vector<double> z0;
    const int32_t r0 = probe(z0);
    auto moves = [&](double& value) {
        const double keep = value;
        bool moved = false;
        // Both directions are tried because a check sitting on its limit may flip in just one. The
        // step is relative above 1 and absolute below: a value of 200 moves by 2e-4, a value of 0
        // by 1e-6.
        for (double step : {1e-6 * std::max(1.0, std::fabs(keep)), -1e-6 * std::max(1.0, std::fabs(keep))}) {
            value = keep + step;
            std::vector<double> z;
            // Once something has moved, probe is skipped and z stays empty. The loop below then
            // relies on its own short circuit to avoid indexing it.
            moved = moved || probe(z) != r0;
            for (int64_t k : signals)
                moved = moved || z[static_cast<std::size_t>(k)] != z0[static_cast<std::size_t>(k)];
        }
        // Restored before returning, so that each value is probed from the same base point and the
        // text built afterwards prints the original value.
        value = keep;
        return moved;
    };
    std::vector<std::string> out;
    const std::string& inst = netlist_.instances[f.instance].name;
    for (std::size_t j = 0; j < x.size(); ++j)
        if (moves(x[j])) {
            const std::string& nm = m.names[j];
            out.push_back(inst + "." + (nm.empty() ? "x[" + std::to_string(j) + "]" : nm) + " = " + general_text(x[j], 6));
        }
    for (const auto& p : m.parameters)
        for (int32_t k = 0; k < p.count && block; ++k)
            if (moves(params[static_cast<std::size_t>(p.slot + k)]))
                out.push_back("parameter " + p.name + (p.count > 1 ? "[" + std::to_string(k) + "]" : "") + " = " +
                              general_text(params[static_cast<std::size_t>(p.slot + k)], 6));
    return out;
}

// ---- warnings -------------------------------------------------------------------------------

void Network::warn_about_parameters() {
    // A parameter left out of the netlist is worth a warning only if it has an effect, so
    // methods_read tries it on the instance's own block; the other parameters' values can decide
    // whether it matters.
    for (std::size_t i = 0; i < inst_.size(); ++i)
        for (const auto& p : inst_[i].unsupplied)
            if (methods_read(with_params(*inst_[i].model, inst_[i].params), p))
                warnings_.push_back("warning: " + netlist_.file + ":" + std::to_string(netlist_.instances[i].line) +
                                    ": '" + netlist_.instances[i].name + ".parameters." + p + "': " +
                                    inst_[i].model->deliverable + " reads it and the netlist leaves it out; it is 0.0");
}

void Network::warn_about_start_values() {
    // References are entered after inputs, so an unknown named by both is reported as set by the
    // reference.
    std::map<int32_t, std::string> driven;
    for (const auto& r : netlist_.inputs)
        driven[unknown_of(r.var)] = "[[input]] at " + netlist_.file + ":" + std::to_string(r.var.line);
    for (const auto& r : netlist_.references)
        driven[unknown_of(r.var)] = "[[reference]] at " + netlist_.file + ":" + std::to_string(r.var.line);
    for (const auto& sv : netlist_.start_values) {
        const int32_t u = unknown_of(sv.var);  // every name resolved before anything runs
        if (!sv.fixed) continue;
        const std::string where =
            "warning: " + netlist_.file + ":" + std::to_string(sv.var.line) + ": [initial] '" + sv.var.text() + "': ";
        // Being driven is tested first, since it makes the start value irrelevant whether or not
        // the unknown is a state. The size() test comes before differential_ is indexed and leaves
        // held unknowns outside this warning.
        if (driven.count(u))
            warnings_.push_back(where + "set by the " + driven[u] + "; the initial value is ignored");
        else if (static_cast<std::size_t>(u) < size() && !differential_[static_cast<std::size_t>(u)] &&
                 !is_dummy_state(static_cast<std::size_t>(u)))
            warnings_.push_back(where + "not a state (no equation carries its derivative); used as a guess");
    }
}

}  // namespace zelsim

namespace zelsim {

namespace {

// Every output of every method of m at one point, the parameter block given.
std::vector<double> method_outputs(const Model& m, const std::vector<double>& x, const std::vector<double>& block,
                                   int modes_forced) {
    // A negative modes_forced keeps the modes the model computes; 0 or more overwrites every mode
    // with that number. The computed modes are recorded before the overwrite, so a parameter that
    // affects nothing but them still shows.
    std::vector<int32_t> modes(static_cast<std::size_t>(std::max(m.modes.size, 0)), 0);
    const EvalInputs in{x.data(), modes.empty() ? nullptr : modes.data(), nullptr, nullptr, block.data()};
    std::vector<double> out, buffer(x.size() + 1, 0.0);
    if (m.modes.fn && !modes.empty()) {
        m.modes.fn(&in, modes.data());
        out.insert(out.end(), modes.begin(), modes.end());
        if (modes_forced >= 0) std::fill(modes.begin(), modes.end(), modes_forced);
    }
    if (m.zc.fn && m.zc.size > 0) {
        std::vector<double> z(static_cast<std::size_t>(m.zc.size));
        m.zc.fn(&in, z.data());
        out.insert(out.end(), z.begin(), z.end());
    }
    for (const ModelEquation& e : m.equations) {
        // One buffer serves all methods, so its contents must be taken straight after each call;
        // the comma in the lines below ties the two together under one condition.
        auto take = [&](std::size_t count) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(count));
        };
        if (e.linear && e.coefficients) e.coefficients(block.data(), buffer.data()), take(x.size());
        if (!e.linear && e.residual) e.residual(&in, buffer.data()), take(1);
        if (!e.linear && e.jacobian) e.jacobian(&in, buffer.data()), take(e.pattern.size());
        if (e.differential && e.derivative_values) e.derivative_values(&in, buffer.data()), take(e.derivatives.size());
    }
    return out;
}

// The comparison is exact, as any difference shows that the parameter was read. NaN against NaN
// counts as equal, so a method undefined at the probe point does not look like a change. Both
// lists come from the same model and so have the same layout.
bool same_outputs(const std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k] && !(std::isnan(a[k]) && std::isnan(b[k]))) return false;
    return true;
}

}  // namespace

bool methods_read(const Model& m, const std::string& parameter) {
    const auto p = std::find_if(m.parameters.begin(), m.parameters.end(),
                                [&](const ModelParameter& q) { return q.name == parameter; });
    if (p == m.parameters.end() || m.params == nullptr) return true;  // cannot tell: assume it is read
    std::size_t length = 0;
    for (const auto& q : m.parameters) length = std::max(length, static_cast<std::size_t>(q.slot + q.count));
    std::vector<double> x(static_cast<std::size_t>(m.n));
    // The values 0.3, 0.4, 0.5 and so on are nonzero and differ from one another, so a parameter
    // multiplying a variable or a difference of two variables is not hidden by a zero factor.
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = 0.3 + 0.1 * static_cast<double>(j);
    const std::vector<double> block(m.params, m.params + length);
    // The first pass uses the model's own modes, the others force them all to 0 and then to 1, so
    // that a parameter read in just one branch of a mode can show up.
    for (int modes_forced : {-1, 0, 1}) {
        const std::vector<double> base = method_outputs(m, x, block, modes_forced);
        for (int32_t k = 0; k < p->count; ++k) {
            // Each element of the parameter is changed alone, in a fresh copy of the block. The
            // step is at least 0.5, so a value of 0 becomes 0.5, 4 becomes 6 and -4 becomes -2.
            std::vector<double> changed = block;
            double& v = changed[static_cast<std::size_t>(p->slot + k)];
            v += 0.5 * std::max(1.0, std::fabs(v));
            if (!same_outputs(base, method_outputs(m, x, changed, modes_forced))) return true;
        }
    }
    return false;
}

}  // namespace zelsim
