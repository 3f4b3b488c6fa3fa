/*
 * Shrinks a system by turning its simple linear rows into substitutions, so that the solver sees
 * fewer unknowns and rows. reduce keeps rewriting each simple row in terms of class roots and
 * offers it to fix or tie until a pass changes nothing, then numbers the roots that are left.
 * solve_outputs works on such a finished Reduction and takes out classes that a single remaining
 * row reads. partial_expansion comes last and lists what has to be computed to recover a chosen
 * set of full unknowns.
 */
#include "alias.hpp"

#include <algorithm>
#include <cmath>

namespace zelsim {

// Maps every unknown to itself and keeps every row. It takes the system as square, with as many
// rows as unknowns.
Reduction identity_reduction(const std::vector<AliasUnknown>& unknowns) {
    Reduction r;
    r.n_full_rows = unknowns.size();
    r.unknown.resize(unknowns.size());
    for (std::size_t u = 0; u < unknowns.size(); ++u) {
        r.unknown[u].rep = static_cast<int32_t>(u);
        r.full_of.push_back(static_cast<int32_t>(u));
        r.kept_rows.push_back(static_cast<int32_t>(u));
        r.start.push_back(unknowns[u].start);
    }
    return r;
}

namespace {

// Relative comparison; the equality test covers two zeros. For values near 1000 a difference of up
// to about 1e-9 passes.
bool agree(double a, double b) { return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b)); }

// Alias classes: u = scale * y[parent] + offset along the path to the class's
// root; the root carries what the class as a whole is tied to.
class Classes {
public:
    // Each unknown starts as the root of its own class. Once a root gets a parent, its root_ entry
    // is out of date and only the new root's entry counts.
    explicit Classes(const std::vector<AliasUnknown>& unknowns) : node_(unknowns.size()), root_(unknowns.size()) {
        for (std::size_t u = 0; u < unknowns.size(); ++u) {
            node_[u].parent = static_cast<int32_t>(u);
            root_[u].differential = unknowns[u].differential;
            root_[u].pinned = unknowns[u].fixed;
            root_[u].pin = unknowns[u].start;
        }
    }
    struct Path {
        int32_t root;
        double scale, offset;
    };
    // Compresses the path and composes the maps on the way back: u = 2 p + 1 with p = 3 r + 4
    // becomes u = 6 r + 9.
    Path find(int32_t u) {
        Node& n = node_[static_cast<std::size_t>(u)];
        if (n.parent == u) return {u, 1.0, 0.0};
        const Path p = find(n.parent);
        n.parent = p.root;
        // The offset goes first because it needs the old scale; in the other order the example
        // would give 6 * 4 + 1.
        n.offset = n.scale * p.offset + n.offset;
        n.scale *= p.scale;
        return {p.root, n.scale, n.offset};
    }
    // a x + b y = c; false (row kept) when it cannot be used.
    bool tie(int32_t x, int32_t y, double a, double b, double c) {
        const Path px = find(x), py = find(y);
        if (px.root == py.root) return false;  // closes a cycle
        Root& rx = root_[static_cast<std::size_t>(px.root)];
        Root& ry = root_[static_cast<std::size_t>(py.root)];
        // Both classes already have their value, so this row cannot remove another unknown.
        if (rx.anchor != Anchor::None && ry.anchor != Anchor::None) return false;
        // Tying these would make a differentiated unknown a function of an input, whose derivative
        // is not available.
        if ((rx.anchor == Anchor::Input && ry.differential) || (ry.anchor == Anchor::Input && rx.differential)) return false;
        // A rx + B ry = C; the child is solved for: prefer a differentiated
        // root as the representative, else pivot on the larger coefficient.
        double A = a * px.scale, B = b * py.scale;
        // Substituting x = scale * root + offset on both sides leaves an equation between the two
        // roots, with the offsets moved to the right.
        const double C = c - a * px.offset - b * py.offset;
        // With 2 x + 4 y = 8 and no derivative on either side, y has the larger coefficient and
        // becomes the child: y = -0.5 x + 2. Choosing the larger one keeps the scale at magnitude
        // 1 or less.
        bool x_child = rx.differential != ry.differential ? !rx.differential : std::fabs(A) >= std::fabs(B);
        if (!x_child) std::swap(A, B);
        const int32_t child = x_child ? px.root : py.root, parent = x_child ? py.root : px.root;
        Root& rc = root_[static_cast<std::size_t>(child)];
        Root& rp = root_[static_cast<std::size_t>(parent)];
        const double scale = -B / A, offset = C / A;  // child = scale * parent + offset
        // Fixed start values on both sides must satisfy the relation; otherwise the row is
        // refused. All refusals come before the first change below, so a refused row leaves the
        // classes as they were.
        if (rc.pinned && rp.pinned && !agree(rc.pin, scale * rp.pin + offset)) return false;
        if (rc.anchor == Anchor::Constant && rp.pinned && !agree(rc.m, scale * rp.pin + offset)) return false;
        if (rp.anchor == Anchor::Constant && rc.pinned && !agree(rc.pin, scale * rp.m + offset)) return false;
        Node& n = node_[static_cast<std::size_t>(child)];
        n.parent = parent;
        n.scale = scale;
        n.offset = offset;
        rp.differential = rp.differential || rc.differential;
        if (rc.pinned && !rp.pinned) {
            rp.pinned = true;
            // The child's relation is inverted to move its pin to the new root: with child = 2 *
            // parent + 1, a pin of 5 becomes 2.
            rp.pin = (rc.pin - offset) / scale;
        }
        // The parent has no anchor of its own in this case, since two anchored classes were
        // refused above, so nothing is overwritten.
        if (rc.anchor != Anchor::None) {
            rp.anchor = rc.anchor;
            rp.f = rc.f;
            rp.k = rc.k / scale;
            rp.m = (rc.m - offset) / scale;
        }
        return true;
    }
    // The row in class roots: the classes tied to a constant moved to the
    // right-hand side (rhs), coefficients of one class summed, those that
    // cancel dropped.
    double rhs = 0;
    // The result is split between roots and the member rhs, which the next call overwrites, so the
    // caller has to read it at once. A row x - y = 0 in a class where y = x + 3 ends with no roots
    // and rhs = 3.
    void collapse(const SimpleRow& r, std::vector<std::pair<int32_t, double>>& roots) {
        roots.clear();
        rhs = r.constant;
        double largest = 0;
        for (const auto& [u, c] : r.terms) {
            const Path p = find(u);
            const Root& root = root_[static_cast<std::size_t>(p.root)];
            // Recorded before summing, so that a remainder left by cancellation is measured
            // against the terms that produced it.
            largest = std::max(largest, std::fabs(c * p.scale));
            if (root.anchor == Anchor::Constant) {
                rhs -= c * (p.scale * root.m + p.offset);
                continue;
            }
            // A class driven by an input stays among the roots; just its offset moves to the
            // right-hand side.
            rhs -= c * p.offset;
            auto it = std::find_if(roots.begin(), roots.end(), [&](const auto& e) { return e.first == p.root; });
            if (it == roots.end()) roots.emplace_back(p.root, c * p.scale);
            else it->second += c * p.scale;
        }
        std::erase_if(roots, [&](const auto& e) { return !(std::fabs(e.second) > 1e-12 * largest); });
    }
    // a x = c, or a x = f(t).
    bool fix(int32_t x, double a, double c, const TimeFunction* f) {
        const Path p = find(x);
        Root& r = root_[static_cast<std::size_t>(p.root)];
        if (r.anchor != Anchor::None) return false;  // a second one-term row in the class
        if (f && r.differential) return false;        // der(f(t)) is not at hand
        // Solves a * (scale * root + offset) = c for the root. With a = 2, scale = 4, offset = 1
        // and c = 10, m = 10 / 8 - 1 / 4 = 1.
        const double k = 1.0 / (a * p.scale), m = c / (a * p.scale) - p.offset / p.scale;
        // A constant must match a fixed start value in its class, or the row is kept for the
        // solver.
        if (!f && r.pinned && !agree(r.pin, m)) return false;
        r.anchor = f ? Anchor::Input : Anchor::Constant;
        r.f = f;
        r.k = f ? k : 0.0;
        r.m = m;
        return true;
    }
    enum class Anchor : uint8_t { None, Constant, Input };
    struct Root {
        bool differential = false, pinned = false;
        double pin = 0;  // the root's start value implied by a fixed one in its class
        Anchor anchor = Anchor::None;
        const TimeFunction* f = nullptr;
        double k = 0, m = 0;  // root = k f(t) + m (a constant: m)
    };
    const Root& root(int32_t r) const { return root_[static_cast<std::size_t>(r)]; }

private:
    struct Node {
        // A node whose parent is its own index is a root.
        int32_t parent = 0;
        double scale = 1, offset = 0;
    };
    std::vector<Node> node_;
    std::vector<Root> root_;
};

}  // namespace

// Each row used up removes exactly one free class, either by merging two or by anchoring one, so a
// square system stays square.
Reduction reduce(const std::vector<AliasUnknown>& unknowns, std::size_t n_rows, const std::vector<SimpleRow>& rows) {
    Classes classes(unknowns);
    std::vector<char> used(n_rows, 0);
    std::vector<std::pair<int32_t, double>> roots;  // of one row: class root, coefficient
    // Passes repeat because one substitution can simplify another row: a + b + c = 0 is unusable
    // until c is known, and then ties a to b. A further pass needs a newly used row, which bounds
    // the loop.
    for (bool progress = true; progress;) {
        progress = false;
        for (const SimpleRow& r : rows) {
            if (used[static_cast<std::size_t>(r.row)]) continue;
            classes.collapse(r, roots);
            // A two-class row with a time function is left alone, because tie can express just a
            // constant offset.
            if (roots.empty() || roots.size() > 2 || (roots.size() == 2 && r.f)) continue;
            const double rhs = classes.rhs;
            const bool ok = roots.size() == 1 ? classes.fix(roots[0].first, roots[0].second, rhs, r.f)
                                              : classes.tie(roots[0].first, roots[1].first, roots[0].second, roots[1].second, rhs);
            if (ok) used[static_cast<std::size_t>(r.row)] = progress = true;
        }
    }
    Reduction red;
    red.n_full_rows = n_rows;
    red.unknown.resize(unknowns.size());
    std::vector<int32_t> reduced(unknowns.size(), -1);
    // Roots are numbered in a pass of their own, since a member may come before its root and the
    // next loop needs the root's number.
    for (std::size_t u = 0; u < unknowns.size(); ++u) {
        const auto p = classes.find(static_cast<int32_t>(u));
        const auto& root = classes.root(p.root);
        if (p.root != static_cast<int32_t>(u) || root.anchor != Classes::Anchor::None) continue;
        reduced[u] = static_cast<int32_t>(red.full_of.size());
        red.full_of.push_back(static_cast<int32_t>(u));
        // A fixed start anywhere in the class has reached the root as its pin and takes precedence
        // over the root's own start value.
        red.start.push_back(root.pinned ? root.pin : unknowns[u].start);
    }
    for (std::size_t u = 0; u < unknowns.size(); ++u) {
        const auto p = classes.find(static_cast<int32_t>(u));
        const auto& root = classes.root(p.root);
        Reduction::Map& m = red.unknown[u];
        m.scale = p.scale;
        m.offset = p.offset;
        if (root.anchor == Classes::Anchor::Constant) {
            m.kind = Reduction::Kind::Constant;
            m.offset = p.scale * root.m + p.offset;
        } else if (root.anchor == Classes::Anchor::Input) {
            m.kind = Reduction::Kind::Input;
            m.f = root.f;
            // Composes the member's map with the root's: root = 2 f + 3 and u = -root + 1 give u =
            // -2 f - 2.
            m.scale = p.scale * root.k;
            m.offset = p.scale * root.m + p.offset;
        } else {
            m.kind = p.root == static_cast<int32_t>(u) ? Reduction::Kind::Kept : Reduction::Kind::Alias;
            m.rep = reduced[static_cast<std::size_t>(p.root)];
        }
    }
    for (std::size_t r = 0; r < n_rows; ++r)
        if (!used[r]) red.kept_rows.push_back(static_cast<int32_t>(r));
    return red;
}

namespace {

// The class's members and what decides whether it is output-only.
struct ClassInfo {
    std::vector<int32_t> members;
    // One differentiated, fixed or excluded member rules out the whole class, while one tested
    // member is enough to mark it as tested.
    bool eligible = true, tested = false;
    int32_t row = -1;  // the one kept row reading it; -2 when more than one
};

// Indexed by reduced unknown. Unknowns given by a constant or an input belong to no class here and
// are skipped.
std::vector<ClassInfo> classes_of(const Reduction& red, const std::vector<AliasUnknown>& unknowns,
                                  const std::vector<std::vector<int32_t>>& rows_of, const std::vector<char>& excluded,
                                  const std::vector<bool>& tested, const std::vector<char>& kept_row) {
    std::vector<ClassInfo> info(red.full_of.size());
    for (std::size_t u = 0; u < red.unknown.size(); ++u) {
        const Reduction::Map& m = red.unknown[u];
        if (m.kind != Reduction::Kind::Kept && m.kind != Reduction::Kind::Alias) continue;
        ClassInfo& c = info[static_cast<std::size_t>(m.rep)];
        c.members.push_back(static_cast<int32_t>(u));
        c.tested = c.tested || tested[u];
        if (unknowns[u].differential || unknowns[u].fixed || excluded[u]) c.eligible = false;
        for (const int32_t r : rows_of[u]) {
            // Rows already used up by reduce do not count as readers. Kept rows 4, 4 and 7 take
            // c.row from -1 to 4, leave it there, and then set it to -2 for good.
            if (!kept_row[static_cast<std::size_t>(r)] || r == c.row) continue;
            c.row = c.row == -1 ? r : -2;
        }
    }
    return info;
}

}  // namespace

// Works in place and gives up one row for each class it takes out. Expects rows_of[u] to list the
// rows that read full unknown u.
void solve_outputs(Reduction& red, const std::vector<AliasUnknown>& unknowns, const std::vector<SimpleRow>& rows,
                   const std::vector<std::vector<int32_t>>& rows_of, const std::vector<char>& excluded,
                   const std::vector<bool>& tested) {
    std::vector<char> kept_row(red.n_full_rows, 0);
    for (const int32_t r : red.kept_rows) kept_row[static_cast<std::size_t>(r)] = 1;
    std::vector<const SimpleRow*> simple(red.n_full_rows, nullptr);
    for (const SimpleRow& r : rows) simple[static_cast<std::size_t>(r.row)] = &r;
    const std::vector<ClassInfo> info = classes_of(red, unknowns, rows_of, excluded, tested, kept_row);
    const auto class_of = [&](int32_t u) -> const ClassInfo* {
        const Reduction::Map& m = red.unknown[static_cast<std::size_t>(u)];
        return m.kind == Reduction::Kind::Kept || m.kind == Reduction::Kind::Alias ? &info[static_cast<std::size_t>(m.rep)] : nullptr;
    };
    std::vector<int32_t> output_of(info.size(), -1);
    for (std::size_t k = 0; k < info.size(); ++k) {
        const ClassInfo& c = info[k];
        // A negative row covers both a class that no kept row reads and one read by several. The
        // row must also be a simple one without a time function.
        if (!c.eligible || c.row < 0 || !simple[static_cast<std::size_t>(c.row)] || simple[static_cast<std::size_t>(c.row)]->f) continue;
        const SimpleRow& row = *simple[static_cast<std::size_t>(c.row)];
        double own = 0, largest = 0, rhs = row.constant;
        Reduction::Output out;
        bool ok = true;
        for (const auto& [u, coef] : row.terms) {
            const Reduction::Map& m = red.unknown[static_cast<std::size_t>(u)];
            const ClassInfo* other = class_of(u);
            if (other == &c) {
                // Several members may appear in the row; their coefficients add up in terms of the
                // class value, and their offsets move to the right-hand side.
                own += coef * m.scale;
                largest = std::max(largest, std::fabs(coef * m.scale));
                rhs -= coef * m.offset;
                continue;
            }
            // Requiring each other class to be read by several rows also means that no output
            // depends on another output, so outputs can be evaluated in any order.
            largest = std::max(largest, std::fabs(coef));
            // Another class read by this row alone, or untested under a tested one: the row stays.
            if (other && (other->row != -2 || (c.tested && !other->tested))) ok = false;
            out.terms.emplace_back(u, coef);
        }
        // If the class nearly cancels out of its own row, dividing by what is left would be
        // meaningless, and the row stays.
        if (!ok || !(std::fabs(own) > 1e-12 * largest)) continue;
        // The stored form is value = rhs - sum(terms). From 2 v + 4 u = 10 come rhs = 5 and the
        // term 2 u, so v = 5 - 2 u.
        out.rhs = rhs / own;
        for (auto& t : out.terms) t.second /= own;
        output_of[k] = static_cast<int32_t>(red.outputs.size());
        red.outputs.push_back(std::move(out));
        std::erase(red.kept_rows, c.row);
    }
    if (red.outputs.empty()) return;
    // The solver's unknowns renumbered without the outputs.
    std::vector<int32_t> renumber(info.size(), -1);
    std::vector<int32_t> full_of;
    std::vector<double> start;
    for (std::size_t k = 0; k < info.size(); ++k) {
        if (output_of[k] >= 0) continue;
        renumber[k] = static_cast<int32_t>(full_of.size());
        full_of.push_back(red.full_of[k]);
        start.push_back(red.start[k]);
    }
    // For an output, rep now indexes red.outputs instead of the solver's unknowns. scale and
    // offset stay, and still map the class value to the member.
    for (Reduction::Map& m : red.unknown) {
        if (m.kind != Reduction::Kind::Kept && m.kind != Reduction::Kind::Alias) continue;
        const auto k = static_cast<std::size_t>(m.rep);
        if (output_of[k] >= 0) {
            m.kind = Reduction::Kind::Output;
            m.rep = output_of[k];
        } else {
            m.rep = renumber[k];
        }
    }
    red.full_of = std::move(full_of);
    red.start = std::move(start);
    for (std::size_t u = 0; u < red.unknown.size(); ++u)
        if (red.unknown[u].kind == Reduction::Kind::Output) red.output_members.push_back(static_cast<int32_t>(u));
}

// Flags are collected first and read out in index order, so apart from the inputs the lists are
// ascending and free of duplicates.
PartialExpansion partial_expansion(const Reduction& red, const std::vector<int32_t>& wanted) {
    PartialExpansion p;
    std::vector<char> direct(red.unknown.size(), 0), member(red.unknown.size(), 0), output(red.outputs.size(), 0);
    for (const int32_t u : wanted) {
        const Reduction::Map& m = red.unknown[static_cast<std::size_t>(u)];
        if (m.kind != Reduction::Kind::Output) {
            direct[static_cast<std::size_t>(u)] = 1;
            continue;
        }
        member[static_cast<std::size_t>(u)] = 1;
        output[static_cast<std::size_t>(m.rep)] = 1;
    }
    for (std::size_t j = 0; j < output.size(); ++j) {
        if (!output[j]) continue;
        p.outputs.push_back(static_cast<int32_t>(j));
        // An output's terms are never outputs themselves, so following them one level is enough.
        for (const auto& term : red.outputs[j].terms) direct[static_cast<std::size_t>(term.first)] = 1;
    }
    std::vector<char> reduced(red.full_of.size(), 0);
    for (std::size_t u = 0; u < red.unknown.size(); ++u) {
        if (member[u]) p.members.push_back(static_cast<int32_t>(u));
        if (!direct[u]) continue;
        p.direct.push_back(static_cast<int32_t>(u));
        const Reduction::Map& m = red.unknown[u];
        if (m.kind == Reduction::Kind::Kept || m.kind == Reduction::Kind::Alias) reduced[static_cast<std::size_t>(m.rep)] = 1;
        // Several unknowns may share one input; it is listed once, in the order in which it is
        // first met.
        if (m.kind == Reduction::Kind::Input &&
            std::find(p.inputs.begin(), p.inputs.end(), std::make_pair(m.input, m.f)) == p.inputs.end())
            p.inputs.emplace_back(m.input, m.f);
    }
    for (std::size_t r = 0; r < reduced.size(); ++r)
        if (reduced[r]) p.reduced.push_back(static_cast<int32_t>(r));
    return p;
}

}  // namespace zelsim
