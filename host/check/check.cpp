// The conformance check of one plug-in (see zelhost/check.hpp).
#include "zelhost/check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "zelhost/allocator.hpp"
#include "zelhost/platform.hpp"
#include "zelhost/number_text.hpp"

namespace zelhost {

std::string where_equation(int32_t equation, int32_t slot) {
    std::string s = "equation " + std::to_string(equation);
    if (slot >= 0) {
        const std::string name = eqn_slot_name(slot);
        s += ", slot " + std::to_string(slot) + (name.rfind("slot", 0) == 0 ? "" : " " + name);
    }
    return s;
}
std::string where_group_slot(int32_t slot) { return "group slot " + std::to_string(slot) + " " + group_slot_name(slot); }

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }
std::string list_text(const std::vector<int32_t>& v) {
    std::string s = "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(v[i]);
    }
    return s + "}";
}

enum class ParamKind { Absent, Positive, Mixed };
const char* kind_name(ParamKind k) {
    switch (k) {
        case ParamKind::Absent: return "no parameters supplied";
        case ParamKind::Positive: return "random positive parameters";
        case ParamKind::Mixed: return "random mixed-sign parameters";
    }
    return "";
}

struct Catalogue {
    int64_t kind;
    const char* message;
    const char* identifier;
};
constexpr Catalogue kCatalogue[] = {
    {0, "Input must be non zero", "equation_language:matrix:NonZeroInputRequired"},
    {0, "Input must be non negative", "equation_language:matrix:NonNegativeInputRequired"},
    {1,
     "A small negative input is detected, while nonnegative value is expected. Please tighten consistency tolerance "
     "and/or check for potential modeling errors.",
     "equation_language:matrix:SmallNegativeInputWarn"},
};

// The parameter block read-only while methods run, when it lies on pages of
// its own; a write into it ends the check with a report that names it.
class ReadOnlyBlock {
public:
    explicit ReadOnlyBlock(const double* block) {
        if (block == nullptr) return;
        for (const auto& b : alloc::live_blocks())
            if (b.ptr == block && b.backed) bytes_ = b.size;
        if (bytes_ == 0 || !protect_pages(block, bytes_, true)) return;
        block_ = block;
        set_guarded_region(block, bytes_, "its parameter block (read-only while methods run)");
    }
    ~ReadOnlyBlock() { release(); }
    ReadOnlyBlock(const ReadOnlyBlock&) = delete;
    ReadOnlyBlock& operator=(const ReadOnlyBlock&) = delete;
    void release() {
        if (block_ == nullptr) return;
        set_guarded_region(nullptr, 0, "");
        protect_pages(block_, bytes_, false);
        block_ = nullptr;
    }

private:
    const double* block_ = nullptr;
    std::size_t bytes_ = 0;
};

class Checker {
public:
    Checker(const Plugin& p, const CheckOptions& o)
        : p_(p), g_(p.group()), m_(p.manifest()), opt_(o), n_(static_cast<std::size_t>(p.n_variables())) {}

    std::vector<Finding> run() {
        // Blocks on pages of their own, so that methods can be kept from writing them.
        struct PageBacking {
            PageBacking() { alloc::set_backing(&allocate_pages, &release_pages); }
            ~PageBacking() { alloc::set_backing(nullptr, nullptr); }
        } backing;
        entry();
        declaration();
        tables();
        twice();
        against_manifest();
        lists_and_flags();
        for (ParamKind k : {ParamKind::Absent, ParamKind::Positive, ParamKind::Mixed}) {
            if (k != ParamKind::Absent && (m_ == nullptr || m_->parameters.empty())) break;
            with_parameters(k);
        }
        listed_zero_rows();
        allocation_failure();
        return out_;
    }

private:
    const Plugin& p_;
    const GroupModel& g_;
    const ManifestEntry* m_;
    CheckOptions opt_;
    std::size_t n_;
    std::vector<Finding> out_;
    std::set<std::string> seen_;
    std::vector<std::vector<int32_t>> lists_[12];  // static lists per slot, per equation
    std::vector<std::vector<bool>> row_nonzero_;   // per linear equation: entry ever non-zero

    void add(const std::string& where, const std::string& what) {
        const std::string key = where + "|" + what;
        if (!seen_.insert(key).second) return;
        emit({p_.name(), where, what});
    }
    void emit(Finding f) {
        if (opt_.on_finding) opt_.on_finding(f);
        out_.push_back(std::move(f));
    }
    // One finding per (where, topic), whatever the details.
    void add_once(const std::string& where, const std::string& topic, const std::string& what) {
        if (!seen_.insert(where + "|#" + topic).second) return;
        emit({p_.name(), where, what});
    }

    // ---- entry and declaration --------------------------------------------------------
    void entry() {
        const auto& r = p_.entry_report();
        if (!r.host_fields_intact) add("entry", "zelFunction changed the host fields of the EntryRecord");
        if (!r.fence_intact) add("entry", "zelFunction wrote outside the EntryRecord's three fields");
    }

    void declaration() {
        for (const auto& v : p_.registration().violations()) {
            std::string where;
            if (v.equation >= 0) where = where_equation(v.equation, v.group_slot ? -1 : v.slot);
            else if (v.slot >= 0 && v.group_slot) where = where_group_slot(v.slot);
            else where = "declaration";
            add(where, v.call + ": " + v.what);
        }
    }

    void twice() {
        Registration again = p_.register_again();
        if (again.group == nullptr) {
            add("declaration", "a second register_group call declared no group");
            return;
        }
        const auto& a = g_.trace;
        const auto& b = again.group->trace;
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            const std::string x = i < a.size() ? a[i] : "(nothing)";
            const std::string y = i < b.size() ? b[i] : "(nothing)";
            if (x != y) {
                add("declaration", "second registration differs at call " + std::to_string(i + 1) + ": " + x + " then " + y);
                return;
            }
        }
    }

    // The rest of the entry was held against the declaration at load (manifest_mismatches).
    void against_manifest() {
        if (m_ == nullptr) return;
        if (m_->parameters.empty() && g_.setup_declared) add("setup", "setup/cleanup declared for a component without parameters");
    }

    // ---- tables ------------------------------------------------------------------------
    void range(const std::string& where, const SourceRange* r) {
        if (r == nullptr) return;
        if (r->file == nullptr) {
            add(where, "source range with a null file");
            return;
        }
        const std::string file = r->file;
        if (r->reserved != 0) add(where, "source range reserved field " + std::to_string(r->reserved) + ", expected 0");
        if (file.empty()) {
            if (r->begin_line || r->begin_col || r->end_line || r->end_col)
                add(where, "range without a file has non-zero positions " + format_range(*r));
            return;
        }
        if (m_ != nullptr && file != m_->component)
            add(where, "source range names \"" + file + "\", expected the component \"" + m_->component + "\"");
        if (r->begin_line < 1 || r->begin_col < 1 || r->end_line < 1 || r->end_col < 1 ||
            std::make_pair(r->begin_line, r->begin_col) > std::make_pair(r->end_line, r->end_col))
            add(where, "source range " + format_range(*r) + " is not a forward range of positive positions");
    }

    static bool empty_string(const char* s) { return s != nullptr && s[0] == '\0'; }

    void tables() {
        for (const auto& e : g_.equations) range(where_equation(e.number), e.range());
        const auto& t = g_.tables;
        // Zero-crossings: infos with consecutive ranges.
        if (t.zc_infos != nullptr) {
            int64_t next = 0;
            for (uint64_t i = 0; i < t.n_zc_infos; ++i) {
                const DiagInfo& d = t.zc_infos[i];
                const std::string w = "zero-crossing " + std::to_string(i);
                if (!empty_string(d.s0) || !empty_string(d.s1) || !empty_string(d.s2))
                    add(w, "info strings at offsets 0, 24, 32 must point to \"\" (null or non-empty found)");
                if (d.kind < 0 || d.kind > 2) add(w, "kind " + std::to_string(d.kind) + ", expected 0, 1 or 2");
                if (d.range_count < 1) add(w, "range count " + std::to_string(d.range_count) + ", expected at least 1");
                if (d.first_range != next)
                    add(w, "first range " + std::to_string(d.first_range) + ", expected " + std::to_string(next) +
                               " (ranges are consecutive)");
                if (t.zc_ranges != nullptr && d.range_count > 0 && d.first_range >= 0 &&
                    static_cast<uint64_t>(d.first_range + d.range_count) <= t.n_zc_ranges)
                    for (int64_t k = 0; k < d.range_count; ++k) range(w, &t.zc_ranges[d.first_range + k]);
                next = d.first_range + std::max<int64_t>(d.range_count, 0);
            }
            if (static_cast<uint64_t>(next) != t.n_zc_ranges)
                add("zero-crossing table", std::to_string(t.n_zc_ranges) + " ranges passed, the infos use " + std::to_string(next));
        }
        // Assertions.
        if (t.assert_infos != nullptr) {
            if (t.n_assert_ranges != t.n_assert_infos)
                add("assertion table", std::to_string(t.n_assert_ranges) + " ranges for " + std::to_string(t.n_assert_infos) +
                                           " assertions (one range each)");
            bool warned = false;
            for (uint64_t i = 0; i < t.n_assert_infos; ++i) {
                const AssertInfo& a = t.assert_infos[i];
                const std::string w = "assertion " + std::to_string(i);
                if (!empty_string(a.diag.s0) || !empty_string(a.diag.s1) || !empty_string(a.diag.s2))
                    add(w, "info strings at offsets 0, 24, 32 must point to \"\" (null or non-empty found)");
                if (a.diag.range_count != 1) add(w, "range count " + std::to_string(a.diag.range_count) + ", expected 1");
                if (a.diag.first_range != static_cast<int64_t>(i))
                    add(w, "first range " + std::to_string(a.diag.first_range) + ", expected its own index " + std::to_string(i));
                if (a.diag.kind != 0 && a.diag.kind != 1) add(w, "kind " + std::to_string(a.diag.kind) + ", expected 0 or 1");
                if (a.message == nullptr || a.identifier == nullptr) {
                    add(w, "null message or identifier");
                } else {
                    const Catalogue* c = nullptr;
                    for (const auto& k : kCatalogue)
                        if (std::strcmp(k.identifier, a.identifier) == 0) c = &k;
                    if (c == nullptr) add(w, std::string("identifier \"") + a.identifier + "\" is not in the message catalogue");
                    else {
                        if (std::strcmp(c->message, a.message) != 0)
                            add(w, std::string("message \"") + a.message + "\" does not belong to " + a.identifier);
                        if (c->kind != a.diag.kind)
                            add(w, "kind " + std::to_string(a.diag.kind) + " but " + a.identifier + " is " +
                                       (c->kind == 0 ? "an error (0)" : "a warning (1)"));
                    }
                }
                if (a.diag.kind == 1) warned = true;
                else if (a.diag.kind == 0 && warned) add(w, "an error check after a warning (errors come first)");
                if (t.assert_ranges != nullptr && i < t.n_assert_ranges) range(w, &t.assert_ranges[i]);
            }
        }
    }

    // ---- lists and flags, called with inputs whose fields are all null -------------------
    void check_list(const std::string& w, const Fenced& f, bool must_be_empty) {
        if (!f.clean()) add(w, f.fault());
        if (must_be_empty && !f.ints.empty()) add(w, "writes " + list_text(f.ints) + ", expected only the terminator -1");
        int32_t prev = 1;
        for (int32_t v : f.ints) {
            if (v == 0 || v == 1) add(w, "names x[" + std::to_string(v) + "], which no method reads");
            else if (v < 0 || static_cast<std::size_t>(v) >= n_)
                add(w, "index " + std::to_string(v) + " outside 2.." + std::to_string(n_ - 1));
            else if (v <= prev)
                add(w, "list " + list_text(f.ints) + " not strictly ascending");
            prev = std::max(prev, v);
        }
    }

    void lists_and_flags() {
        const EvalInputs none{nullptr, nullptr, nullptr, nullptr, nullptr};
        for (auto& l : lists_) l.assign(g_.equations.size(), {});
        for (const auto& e : g_.equations) {
            const int32_t i = e.number;
            for (int32_t s : {1, 7, 9, 11}) {
                if (!e.has(s)) continue;
                set_activity("calling " + where_equation(i, s) + " with null inputs");
                const Fenced f = call_fenced(e.method(s), none, OutKind::List, n_ + 1);
                check_list(where_equation(i, s), f, s == 1 || s == 9 || (s == 7 && e.linear == 1));
                lists_[s][static_cast<std::size_t>(i)] = f.ints;
            }
            if (e.linear == 0 && e.has(7) && e.has(11) && lists_[7][static_cast<std::size_t>(i)] != lists_[11][static_cast<std::size_t>(i)])
                add(where_equation(i, 11), "writes " + list_text(lists_[11][static_cast<std::size_t>(i)]) + ", slot 7 writes " +
                                               list_text(lists_[7][static_cast<std::size_t>(i)]) + " (a nonlinear equation's lists are equal)");
            for (auto [s, want] : {std::pair{4, 1}, std::pair{6, 0}}) {
                if (!e.has(s)) continue;
                set_activity("calling " + where_equation(i, s) + " with null inputs");
                const Fenced f = call_fenced(e.method(s), none, OutKind::Byte, 1);
                if (!f.clean()) add(where_equation(i, s), f.fault());
                else if (f.bytes[0] != want)
                    add(where_equation(i, s), "writes the byte " + std::to_string(f.bytes[0]) + ", expected " + std::to_string(want));
            }
        }
        if (MethodFn f15 = g_.group_fn(15); f15 != nullptr) {
            set_activity("calling " + where_group_slot(15) + " with null inputs");
            check_list(where_group_slot(15), call_fenced(f15, none, OutKind::List, n_ + 1), true);
        }
    }

    // ---- with a parameter set -------------------------------------------------------------
    ParamSet make_params(ParamKind k, std::mt19937_64& rng) {
        ParamSet s;
        if (k == ParamKind::Absent || m_ == nullptr) return s;
        std::uniform_real_distribution<double> mag(0.5, 2.0);
        for (const auto& prm : m_->parameters) {
            std::vector<double> v;
            for (int32_t c = 0; c < prm.count; ++c) {
                double x = mag(rng);
                if (k == ParamKind::Mixed && (rng() & 1)) x = -x;
                v.push_back(x);
            }
            s.set(prm.name, v);
        }
        return s;
    }

    void check_setup(const Instance& inst, const ParamSet& ps, ParamKind k) {
        const std::string w = "setup";
        const std::string with = std::string(" (") + kind_name(k) + ")";
        if (!inst.has_setup()) return;
        const auto& callocs = inst.setup_callocs();
        if (callocs.size() != 1) add_once(w, "callocs", "made " + std::to_string(callocs.size()) + " vql_calloc calls, expected 1" + with);
        if (inst.setup_frees() != 0) add(w, "called vql_free");
        if (m_ != nullptr && !callocs.empty()) {
            const std::size_t want = 8u * static_cast<std::size_t>(m_->block_length());
            if (callocs[0].first != 1 || callocs[0].second != want)
                add(w, "vql_calloc(" + std::to_string(callocs[0].first) + ", " + std::to_string(callocs[0].second) +
                           "), expected vql_calloc(1, " + std::to_string(want) + ")");
        }
        std::vector<std::string> names;
        for (const auto& l : inst.setup_lookups()) {
            if (l.null_name) add(w, "ne_eqn_get_parameter called with a null name");
            else names.push_back(l.name);
            if (l.clock == 0 && !callocs.empty())
                add_once(w, "early " + l.name, "looked up " + (l.null_name ? std::string("(null)") : l.name) +
                                                   " before vql_calloc allocated the block (allocate first, then look up)");
        }
        if (m_ != nullptr) {
            std::vector<std::string> want;
            for (const auto& prm : m_->parameters) want.push_back(prm.name);
            if (names != want) {
                auto join = [](const std::vector<std::string>& v) {
                    std::string s;
                    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
                    return "(" + s + ")";
                };
                add_once(w, "lookups", "looked up " + join(names) + ", expected each parameter once in order " + join(want));
            }
            const double* b = inst.block();
            if (b == nullptr) {
                add(w, "returned a null block" + with);
                return;
            }
            // The block as setup allocated it; the layout was checked against the manifest at load.
            const int64_t allocated = callocs.empty() ? 0 : static_cast<int64_t>(callocs[0].first * callocs[0].second / sizeof(double));
            for (const auto& prm : m_->parameters) {
                const auto it = ps.values().find(prm.name);
                for (int32_t c = 0; c < prm.count && prm.slot + c < allocated; ++c) {
                    const double want_v = it == ps.values().end() ? 0.0 : it->second[static_cast<std::size_t>(c)];
                    const double got = b[prm.slot + c];
                    if (!same_bits(got, want_v))
                        add(w, "block slot " + std::to_string(prm.slot + c) + " (" + prm.name + (prm.count > 1 ? "[" + std::to_string(c) + "]" : "") +
                                   ") holds " + exact_text(got) + ", expected " + exact_text(want_v) + with);
                }
            }
        } else {
            std::set<std::string> once;
            for (const auto& nm : names)
                if (!once.insert(nm).second) add(w, "looked up " + nm + " twice");
        }
    }

    std::vector<double> random_point(std::mt19937_64& rng) {
        std::uniform_real_distribution<double> mag(0.2, 2.0);
        std::vector<double> x(n_, 0.0);
        for (std::size_t j = 2; j < n_; ++j) x[j] = (rng() & 1) ? mag(rng) : -mag(rng);
        const double nan = std::nan("");
        if (n_ > 0) x[0] = nan;
        if (n_ > 1) x[1] = nan;
        return x;
    }

    static std::vector<double> flat(const Evaluation& ev) {
        std::vector<double> v;
        auto put = [&](const std::optional<Fenced>& f) {
            if (!f) return;
            for (double d : f->doubles) v.push_back(d);
            for (int32_t i : f->ints) v.push_back(i);
        };
        put(ev.modes_out);
        put(ev.zc);
        put(ev.asserts);
        for (const auto& e : ev.equations) {
            put(e.residual);
            put(e.jac_values);
            put(e.deriv_values);
            put(e.row);
        }
        return v;
    }
    // Describes the first output that differs, or "".
    std::string first_difference(const Evaluation& a, const Evaluation& b) {
        auto cmp = [&](const std::optional<Fenced>& x, const std::optional<Fenced>& y, const std::string& w) -> std::string {
            if (!x || !y) return "";
            for (std::size_t k = 0; k < std::min(x->doubles.size(), y->doubles.size()); ++k)
                if (!same_bits(x->doubles[k], y->doubles[k]))
                    return w + " value " + std::to_string(k) + ": " + exact_text(x->doubles[k]) + " vs " + exact_text(y->doubles[k]);
            for (std::size_t k = 0; k < std::min(x->ints.size(), y->ints.size()); ++k)
                if (x->ints[k] != y->ints[k])
                    return w + " value " + std::to_string(k) + ": " + std::to_string(x->ints[k]) + " vs " + std::to_string(y->ints[k]);
            return "";
        };
        std::string d;
        if (!(d = cmp(a.modes_out, b.modes_out, where_group_slot(1))).empty()) return d;
        if (!(d = cmp(a.zc, b.zc, where_group_slot(0))).empty()) return d;
        if (!(d = cmp(a.asserts, b.asserts, where_group_slot(9))).empty()) return d;
        for (std::size_t i = 0; i < a.equations.size(); ++i) {
            const int32_t e = static_cast<int32_t>(i);
            if (!(d = cmp(a.equations[i].residual, b.equations[i].residual, where_equation(e, 3))).empty()) return d;
            if (!(d = cmp(a.equations[i].jac_values, b.equations[i].jac_values, where_equation(e, 8))).empty()) return d;
            if (!(d = cmp(a.equations[i].deriv_values, b.equations[i].deriv_values, where_equation(e, 0))).empty()) return d;
            if (!(d = cmp(a.equations[i].row, b.equations[i].row, where_equation(e, 0) + " (EQN_PARAM_LINEAR_COEFFS)")).empty()) return d;
        }
        return "";
    }
    // "equation 2, slot 8 ..." prefix of a difference string, to file a finding there.
    static std::pair<std::string, std::string> split_where(const std::string& d) {
        const auto k = d.find(" value ");
        return {d.substr(0, k), d.substr(k + 1)};
    }

    void fences(const Evaluation& ev) {
        auto chk = [&](const std::optional<Fenced>& f, const std::string& w) {
            if (f && !f->clean()) add(w, f->fault());
        };
        chk(ev.modes_out, where_group_slot(1));
        chk(ev.zc, where_group_slot(0));
        chk(ev.asserts, where_group_slot(9));
        for (std::size_t i = 0; i < ev.equations.size(); ++i) {
            const auto& e = ev.equations[i];
            const int32_t q = static_cast<int32_t>(i);
            chk(e.residual, where_equation(q, 3));
            chk(e.jac_values, where_equation(q, 8));
            chk(e.deriv_values, where_equation(q, 0));
            if (e.row && !e.row->clean()) add(where_equation(q) + ", EQN_PARAM_LINEAR_COEFFS", e.row->fault());
            // The lists with real inputs are the constants seen with null inputs.
            const std::pair<int32_t, const Fenced*> ls[] = {{1, &e.pattern1}, {7, &e.jac_pattern}, {9, &e.pattern9}, {11, &e.dep_pattern}};
            for (auto [s, f] : ls)
                if (g_.equations[i].has(s) && f->ints != lists_[s][i])
                    add_once(where_equation(q, s), "varies", "writes " + list_text(f->ints) + " with inputs, " + list_text(lists_[s][i]) + " without (a list is constant)");
        }
        auto zero_one = [&](const std::optional<Fenced>& f, const std::string& w, const char* what) {
            if (!f) return;
            for (std::size_t k = 0; k < f->ints.size(); ++k)
                if (f->ints[k] != 0 && f->ints[k] != 1)
                    add_once(w, what, std::string(what) + " " + std::to_string(k) + " is " + std::to_string(f->ints[k]) + ", expected 0 or 1");
        };
        zero_one(ev.modes_out, where_group_slot(1), "mode");
        zero_one(ev.asserts, where_group_slot(9), "result");
    }

    void linear_rows(const Evaluation& ev) {
        for (std::size_t i = 0; i < ev.equations.size(); ++i) {
            const auto& row = ev.equations[i].row;
            if (!row) continue;
            const int32_t q = static_cast<int32_t>(i);
            const auto& dep = lists_[11][i];
            if (row_nonzero_.size() < ev.equations.size()) row_nonzero_.resize(ev.equations.size());
            auto& nz = row_nonzero_[i];
            nz.resize(n_, false);
            for (std::size_t j = 0; j < row->doubles.size(); ++j) {
                const double c = row->doubles[j];
                if (c != 0.0 || std::isnan(c)) {
                    nz[j] = true;
                    if (std::find(dep.begin(), dep.end(), static_cast<int32_t>(j)) == dep.end())
                        add_once(where_equation(q, 11), "row" + std::to_string(j),
                                 "row entry for " + p_.variable_label(static_cast<int32_t>(j)) + " is " + exact_text(c) +
                                     " but the dependency list " + list_text(dep) + " omits it");
                }
            }
        }
    }

    void listed_zero_rows() {
        if (m_ == nullptr || m_->parameters.empty()) return;  // needs the random parameter sets
        for (std::size_t i = 0; i < row_nonzero_.size(); ++i) {
            if (row_nonzero_[i].empty()) continue;
            for (int32_t j : lists_[11][i])
                if (j >= 0 && static_cast<std::size_t>(j) < n_ && !row_nonzero_[i][static_cast<std::size_t>(j)])
                    add(where_equation(static_cast<int32_t>(i), 11),
                        "lists " + p_.variable_label(j) + " but its row entry is 0.0 under every parameter set tried");
        }
    }

    // Residual F_i at x with modes m (either form).
    double value(const Instance& inst, std::size_t i, const std::vector<double>& x, const std::vector<int32_t>& m) {
        return equation_value(inst, i, x.data(), m.empty() ? nullptr : m.data());
    }
    std::vector<double> jac(const Instance& inst, std::size_t i, const std::vector<double>& x, const std::vector<int32_t>& m) {
        const auto& e = g_.equations[i];
        const std::size_t k = lists_[7][i].size();
        // Room behind the k values: a plug-in that writes past them (reported by
        // the fenced pass) must not corrupt the checking process here.
        std::vector<double> j(k + Fenced::kFence / sizeof(double), 0.0);
        if (MethodFn f = e.method(8); f != nullptr && k > 0) {
            const EvalInputs in = make_inputs(p_, x.data(), m.empty() ? nullptr : m.data(), inst.block());
            f(&in, j.data());
        }
        j.resize(k);
        return j;
    }
    bool asserts_hold(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>& m) {
        MethodFn f = g_.group_fn(9);
        const int32_t n = g_.group_size(9);
        if (f == nullptr || n <= 0) return true;
        std::vector<int32_t> r(static_cast<std::size_t>(n), 1);
        const EvalInputs in = make_inputs(p_, x.data(), m.empty() ? nullptr : m.data(), inst.block());
        f(&in, r.data());
        return std::all_of(r.begin(), r.end(), [](int32_t v) { return v == 1; });
    }
    bool finite_outputs(const Evaluation& ev) {
        for (double v : flat(ev))
            if (!std::isfinite(v)) return false;
        return true;
    }

    // Central difference of F_i by x[j] with the modes `passed` frozen; nullopt when the modes
    // the variables give change from `live` within the step.
    std::optional<std::pair<double, double>> central(const Instance& inst, std::size_t i, std::vector<double> x, std::size_t j,
                                                     double h, const std::vector<int32_t>& passed, const std::vector<int32_t>& live) {
        const double x0 = x[j];
        x[j] = x0 + h;
        if (modes_at(inst, x.data()) != live) return std::nullopt;
        const double fp = value(inst, i, x, passed);
        x[j] = x0 - h;
        if (modes_at(inst, x.data()) != live) return std::nullopt;
        const double fm = value(inst, i, x, passed);
        return std::pair{(fp - fm) / (2 * h), std::max(std::fabs(fp), std::fabs(fm))};
    }
    // Whether `want` agrees with the difference quotient of F_i by x[j] at x for any of three steps.
    // nullopt when no step could be taken (a mode changes).
    std::optional<bool> agrees(const Instance& inst, std::size_t i, const std::vector<double>& x, std::size_t j, double want,
                               const std::vector<int32_t>& passed, const std::vector<int32_t>& live, double* fd_out) {
        bool any = false;
        for (double rel : {1e-6, 1e-7, 1e-5}) {
            const double h = rel * std::max(1.0, std::fabs(x[j]));
            auto r = central(inst, i, x, j, h, passed, live);
            if (!r) continue;
            any = true;
            const double fd = r->first, fmag = r->second;
            if (fd_out) *fd_out = fd;
            const double tol = 1e-5 * std::max({std::fabs(want), std::fabs(fd), 1e-3}) + 1e3 * 2.2e-16 * fmag / h;
            if (std::fabs(want - fd) <= tol) return true;
        }
        return any ? std::optional<bool>(false) : std::nullopt;
    }

    // Is x usable for derivative checks: everything finite and every assertion holds.
    bool usable(const Instance& inst, const std::vector<double>& x, std::vector<int32_t>& m) {
        m = modes_at(inst, x.data());
        if (!asserts_hold(inst, x, m)) return false;
        const Evaluation ev = evaluate(inst, x, &m);
        return finite_outputs(ev);
    }

    // The modes passed with x: the live ones, with mode `flip` (if >= 0) held at the other value.
    static std::vector<int32_t> flipped(std::vector<int32_t> live, int flip) {
        if (flip >= 0) live[static_cast<std::size_t>(flip)] ^= 1;
        return live;
    }
    // A disagreement of J (its `entry`, or 0 for an unlisted x[j]: entry -1) with the central difference
    // of F_i at x, confirmed near x: at up to 4 points with the same live modes where every
    // assertion holds, most disagree too.
    bool disagrees_nearby(const Instance& inst, std::size_t i, const std::vector<double>& x, std::size_t j,
                          std::ptrdiff_t entry, const std::vector<int32_t>& live, int flip, std::mt19937_64& rng) {
        int tried = 0, failed = 0;
        std::normal_distribution<double> step(0.0, 0.02);
        for (int r = 0; r < 12 && tried < 4; ++r) {
            std::vector<double> y = x;
            for (std::size_t k = 2; k < n_; ++k) y[k] += step(rng) * std::max(1.0, std::fabs(y[k]));
            std::vector<int32_t> ly;
            if (!usable(inst, y, ly) || ly != live) continue;
            const std::vector<int32_t> py = flipped(ly, flip);
            if (flip >= 0 && !usable_with(inst, y, py)) continue;
            const std::vector<double> Jy = jac(inst, i, y, py);
            double fdy = 0;
            auto oky = agrees(inst, i, y, j, entry >= 0 ? Jy[static_cast<std::size_t>(entry)] : 0.0, py, ly, &fdy);
            if (!oky) continue;
            ++tried;
            failed += !*oky;
        }
        return tried == 0 || failed * 2 >= tried;
    }
    // With modes passed in that are not the ones the variables give: every assertion holds and
    // every output is finite.
    bool usable_with(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>& m) {
        return asserts_hold(inst, x, m) && finite_outputs(evaluate(inst, x, &m));
    }

    // With one mode held out of step with x, residual and Jacobian still follow the modes passed
    // in: J agrees with the central difference of F at those modes. Branches that meet where
    // the mode changes show no jump there; this is what tells a branch taken from x.
    void out_of_step(const Instance& inst, std::vector<double> x, std::mt19937_64& rng) {
        const int32_t nm = g_.group_size(1);
        if (nm <= 0 || g_.group_fn(1) == nullptr) return;
        for (std::size_t j = 0; j < std::min<std::size_t>(2, n_); ++j) x[j] = 0.0;
        std::vector<int32_t> live;
        if (!usable(inst, x, live) || live.size() != static_cast<std::size_t>(nm)) return;
        for (int flip = 0; flip < nm; ++flip) {
            if (live[static_cast<std::size_t>(flip)] != 0 && live[static_cast<std::size_t>(flip)] != 1) continue;
            const std::vector<int32_t> passed = flipped(live, flip);
            if (!usable_with(inst, x, passed)) continue;
            for (std::size_t i = 0; i < g_.equations.size(); ++i) {
                const auto& e = g_.equations[i];
                if (e.linear != 0 || !e.has(3)) continue;
                const int32_t q = static_cast<int32_t>(i);
                if (seen_.count(where_equation(q, 3) + "|#out of step") || seen_.count(where_equation(q, 8) + "|#out of step")) continue;
                const auto& pat = lists_[7][i];
                const std::vector<double> J = jac(inst, i, x, passed);
                for (std::size_t k = 0; k < pat.size(); ++k) {
                    const auto j = static_cast<std::size_t>(pat[k]);
                    if (j < 2 || j >= n_) continue;
                    double fd = 0;
                    auto ok = agrees(inst, i, x, j, J[k], passed, live, &fd);
                    if (!ok || *ok || !disagrees_nearby(inst, i, x, j, static_cast<std::ptrdiff_t>(k), live, flip, rng)) continue;
                    // Which of the two ignores the modes passed in: the one that does not change with them.
                    const bool residual_ignores = same_bits(value(inst, i, x, passed), value(inst, i, x, live));
                    const bool jacobian_ignores = jac(inst, i, x, live) == J;
                    const int32_t slot = jacobian_ignores && !residual_ignores ? 8 : 3;
                    const char* culprit = slot == 8 ? "the Jacobian follows" : residual_ignores ? "the residual follows" : "residual or Jacobian follows";
                    add_once(where_equation(q, slot), "out of step",
                             "with mode(s) " + std::to_string(flip) + " held out of step with the variables (modes " + list_text(passed) +
                                 ", the variables give " + list_text(live) + ") the entry for " + p_.variable_label(static_cast<int32_t>(j)) +
                                 " is " + exact_text(J[k]) + " but the central difference of the residual gives " + exact_text(fd) + ": " + culprit +
                                 " the variables, not the modes passed in");
                    break;
                }
            }
        }
    }

    // Every output is finite where the variables and parameters are (x[0], x[1] reach none).
    void finite_everywhere(const Evaluation& ev, const std::vector<double>& x) {
        auto chk = [&](const std::optional<Fenced>& f, const std::string& w) {
            if (!f) return;
            for (std::size_t k = 0; k < f->doubles.size(); ++k)
                if (!std::isfinite(f->doubles[k])) {
                    std::string at;
                    for (std::size_t v = 2; v < n_; ++v) at += (at.empty() ? "" : ", ") + std::to_string(v) + "=" + exact_text(x[v]);
                    add_once(w, "finite", "value " + std::to_string(k) + " is " + exact_text(f->doubles[k]) +
                                              " at finite variables and parameters (at x " + at + ")");
                    return;
                }
        };
        chk(ev.zc, where_group_slot(0));
        for (std::size_t i = 0; i < ev.equations.size(); ++i) {
            const int32_t q = static_cast<int32_t>(i);
            chk(ev.equations[i].residual, where_equation(q, 3));
            chk(ev.equations[i].jac_values, where_equation(q, 8));
            chk(ev.equations[i].deriv_values, where_equation(q, 0));
            chk(ev.equations[i].row, where_equation(q) + ", EQN_PARAM_LINEAR_COEFFS");
        }
    }

    void derivatives(const Instance& inst, std::vector<double> x, std::mt19937_64& rng) {
        // x[0] and x[1] are checked apart (poison); here they are plain zeros.
        for (std::size_t j = 0; j < std::min<std::size_t>(2, n_); ++j) x[j] = 0.0;
        std::vector<int32_t> m;
        if (!usable(inst, x, m)) return;
        for (std::size_t i = 0; i < g_.equations.size(); ++i) {
            const auto& e = g_.equations[i];
            if (e.linear != 0 || !e.has(3)) continue;
            const auto& pat = lists_[7][i];
            const std::vector<double> J = jac(inst, i, x, m);
            for (std::size_t j = 2; j < n_; ++j) {
                const auto it = std::find(pat.begin(), pat.end(), static_cast<int32_t>(j));
                const bool listed = it != pat.end();
                const double want = listed ? J[static_cast<std::size_t>(it - pat.begin())] : 0.0;
                const int32_t q = static_cast<int32_t>(i);
                const std::string topic = "fd" + std::to_string(j);
                if (seen_.count(where_equation(q, listed ? 8 : 7) + "|#" + topic)) continue;
                double fd = 0;
                auto ok = agrees(inst, i, x, j, want, m, m, &fd);
                if (!ok || *ok) continue;
                if (!disagrees_nearby(inst, i, x, j, listed ? it - pat.begin() : -1, m, -1, rng)) continue;
                std::string at;
                for (std::size_t k = 2; k < n_; ++k) at += (at.empty() ? "" : ", ") + std::to_string(k) + "=" + exact_text(x[k]);
                if (listed)
                    add_once(where_equation(q, 8), topic,
                             "entry for " + p_.variable_label(static_cast<int32_t>(j)) + " is " + exact_text(want) +
                                 ", central difference of the residual gives " + exact_text(fd) + " (at x " + at + ")");
                else
                    add_once(where_equation(q, 7), topic,
                             "the residual changes with " + p_.variable_label(static_cast<int32_t>(j)) + " (slope " + exact_text(fd) +
                                 ") but the pattern " + list_text(pat) + " omits it (at x " + at + ")");
            }
        }
    }

    // Across a point where the live modes change, F and J with fixed modes do not jump.
    void branches(const Instance& inst, std::mt19937_64& rng) {
        if (g_.group_size(1) <= 0) return;
        for (int attempt = 0; attempt < 12; ++attempt) {
            std::vector<double> a = random_point(rng), b = random_point(rng);
            for (std::size_t j = 0; j < std::min<std::size_t>(2, n_); ++j) a[j] = b[j] = 0.0;
            auto at = [&](double t) {
                std::vector<double> x = a;
                for (std::size_t k = 2; k < n_; ++k) x[k] = a[k] + t * (b[k] - a[k]);
                return x;
            };
            const auto ma = modes_at(inst, a.data());
            if (ma == modes_at(inst, b.data())) continue;
            double lo = 0, hi = 1;
            for (int it = 0; it < 60 && hi - lo > 1e-13; ++it) {
                const double mid = 0.5 * (lo + hi);
                (modes_at(inst, at(mid).data()) == ma ? lo : hi) = mid;
            }
            const auto xl = at(lo), xh = at(hi);
            const auto ml = modes_at(inst, xl.data()), mh = modes_at(inst, xh.data());
            if (!asserts_hold(inst, xl, ml) || !asserts_hold(inst, xh, mh)) continue;
            std::string changed;
            for (std::size_t k = 0; k < ml.size(); ++k)
                if (ml[k] != mh[k]) changed += (changed.empty() ? "" : ", ") + std::to_string(k);
            for (const auto* m : {&ml, &mh}) {
                for (std::size_t i = 0; i < g_.equations.size(); ++i) {
                    const auto& e = g_.equations[i];
                    if (e.linear != 0 || !e.has(3)) continue;
                    const int32_t q = static_cast<int32_t>(i);
                    const double fl = value(inst, i, xl, *m), fh = value(inst, i, xh, *m);
                    if (std::isfinite(fl) && std::isfinite(fh) && std::fabs(fl - fh) > 1e-6 * std::max(1.0, std::fabs(fl)))
                        add_once(where_equation(q, 3), "branch",
                                 "with the modes held fixed the residual jumps from " + exact_text(fl) + " to " + exact_text(fh) +
                                     " where mode(s) " + changed + " change: it follows the variables, not the modes passed in");
                    const auto jl = jac(inst, i, xl, *m), jh = jac(inst, i, xh, *m);
                    for (std::size_t k = 0; k < jl.size(); ++k)
                        if (std::isfinite(jl[k]) && std::isfinite(jh[k]) &&
                            std::fabs(jl[k] - jh[k]) > 1e-5 * std::max(1.0, std::fabs(jl[k])))
                            add_once(where_equation(q, 8), "branch",
                                     "with the modes held fixed the entry for " + p_.variable_label(lists_[7][i][k]) + " jumps from " +
                                         exact_text(jl[k]) + " to " + exact_text(jh[k]) + " where mode(s) " + changed +
                                         " change: it follows the variables, not the modes passed in");
                }
            }
        }
    }

    void with_parameters(ParamKind k) {
        std::mt19937_64 rng(opt_.seed + static_cast<uint64_t>(k) * 7919u);
        const ParamSet ps = make_params(k, rng);
        const std::size_t live_before = alloc::live_blocks().size();
        const std::size_t problems_before = alloc::problems().size();
        set_activity(std::string("running setup (") + kind_name(k) + ")");
        auto inst = std::make_unique<Instance>(p_, ps);
        check_setup(*inst, ps, k);
        ReadOnlyBlock read_only(inst->block());
        if (!inst->has_setup() || inst->block() != nullptr) {
            const std::size_t calls_before = alloc::calls().size();
            for (int pt = 0; pt < opt_.points; ++pt) {
                const std::vector<double> x = random_point(rng);
                set_activity(std::string("evaluating every method (") + kind_name(k) + ")");
                const Evaluation ev = evaluate(*inst, x);
                fences(ev);
                finite_everywhere(ev, x);
                linear_rows(ev);
                // Repeat: bit for bit.
                const Evaluation again = evaluate(*inst, x, &ev.modes);
                if (auto d = first_difference(ev, again); !d.empty()) {
                    auto [w, what] = split_where(d);
                    add_once(w, "repeat", "a second call at the same inputs gives another result: " + what);
                }
                // x[0], x[1] reach no output.
                std::vector<double> px = x;
                if (n_ > 0) px[0] = 0.75;
                if (n_ > 1) px[1] = -1.25;
                const Evaluation poisoned = evaluate(*inst, px, &ev.modes);
                if (auto d = first_difference(ev, poisoned); !d.empty()) {
                    auto [w, what] = split_where(d);
                    add_once(w, "x01", "output depends on x[0] or x[1] (NaN vs finite): " + what);
                }
                GroupModes(*inst, x, ev, rng);
                derivative_values(*inst, x, ev, rng);
                if (k != ParamKind::Absent) {
                    derivatives(*inst, x, rng);
                    out_of_step(*inst, x, rng);
                }
            }
            if (k != ParamKind::Absent) branches(*inst, rng);
            const auto calls = alloc::calls();
            if (calls.size() != calls_before) add("methods", "a method called the allocator");
        }
        read_only.release();
        set_activity(std::string("running cleanup (") + kind_name(k) + ")");
        const double* block = inst->block();
        const Instance::CleanupReport r = inst->release();
        if (r.ran) {
            if (r.freed.size() != 1 || r.freed[0] != block)
                add("cleanup", "freed " + std::to_string(r.freed.size()) + " pointer(s), expected exactly its block");
            for (const auto& pr : r.problems) add("cleanup", pr);
        }
        inst.reset();
        const auto problems = alloc::problems();
        for (std::size_t i = problems_before; i < problems.size(); ++i) add("allocator", problems[i].what);
        if (alloc::live_blocks().size() > live_before)
            add("cleanup", std::to_string(alloc::live_blocks().size() - live_before) + " block(s) still live after cleanup");
    }

    // GRP_MODES ignores the modes passed in; GRP_ASSERTS reads only modes.
    void GroupModes(const Instance& inst, const std::vector<double>& x, const Evaluation& ev, std::mt19937_64& rng) {
        const int32_t nm = g_.group_size(1);
        if (MethodFn f = g_.group_fn(1); f != nullptr && nm > 0) {
            std::vector<int32_t> zeros(static_cast<std::size_t>(nm), 0), ones(static_cast<std::size_t>(nm), 1);
            const EvalInputs a = make_inputs(p_, x.data(), zeros.data(), inst.block());
            const EvalInputs b = make_inputs(p_, x.data(), ones.data(), inst.block());
            const Fenced fa = call_fenced(f, a, OutKind::Int32, static_cast<std::size_t>(nm));
            const Fenced fb = call_fenced(f, b, OutKind::Int32, static_cast<std::size_t>(nm));
            if (fa.ints != fb.ints) add_once(where_group_slot(1), "reads modes", "the modes it writes depend on the modes passed in");
        }
        const int32_t na = g_.group_size(9);
        MethodFn fa = g_.group_fn(9);
        if (fa == nullptr || na <= 0 || !ev.asserts) return;
        const std::vector<double> y = random_point(rng);
        const std::vector<double> nanx(n_, std::nan(""));
        auto results = [&](const std::vector<double>& at, const std::vector<int32_t>& m) {
            const EvalInputs in = make_inputs(p_, at.data(), m.empty() ? nullptr : m.data(), inst.block());
            return call_fenced(fa, in, OutKind::Int32, static_cast<std::size_t>(na)).ints;
        };
        auto compare = [&](const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
            if (a != b)
                add_once(where_group_slot(9), "reads x",
                         "results change with the variables while the modes stay fixed: " + list_text(a) + " vs " + list_text(b));
        };
        for (const auto* other : {&y, &nanx}) compare(ev.asserts->ints, results(*other, ev.modes));
        // Also under modes the variables here do not give (on a bare file the parameters may
        // hold some modes fixed): results depend on the modes alone.
        for (int r = 0; r < 4 && !ev.modes.empty(); ++r) {
            std::vector<int32_t> m(ev.modes.size());
            for (auto& v : m) v = static_cast<int32_t>(rng() & 1);
            compare(results(y, m), results(nanx, m));
        }
    }

    // EQN_DERIV_VALUES reads at most the parameter block.
    void derivative_values(const Instance& inst, const std::vector<double>& x, const Evaluation& ev, std::mt19937_64& rng) {
        std::vector<double> y = random_point(rng);
        (void)x;
        std::vector<int32_t> flipped = ev.modes;
        for (auto& v : flipped) v = v ? 0 : 1;
        for (std::size_t i = 0; i < g_.equations.size(); ++i) {
            const auto& e = g_.equations[i];
            if (!e.has(0) || !ev.equations[i].deriv_values) continue;
            const EvalInputs in = make_inputs(p_, y.data(), flipped.empty() ? nullptr : flipped.data(), inst.block());
            const Fenced f = call_fenced(e.method(0), in, OutKind::Double, static_cast<std::size_t>(p_.derivative_count(i)));
            for (std::size_t k = 0; k < f.doubles.size(); ++k)
                if (!same_bits(f.doubles[k], ev.equations[i].deriv_values->doubles[k]))
                    add_once(where_equation(static_cast<int32_t>(i), 0), "reads x",
                             "value " + std::to_string(k) + " changes with the variables or modes (" + exact_text(ev.equations[i].deriv_values->doubles[k]) +
                                 " vs " + exact_text(f.doubles[k]) + "); it may read only the parameter block");
        }
    }

    void allocation_failure() {
        if (g_.setup == nullptr) return;
        alloc::fail_next_calloc(1);
        set_activity("running setup with vql_calloc failing");
        {
            Instance inst(p_, ParamSet{});
            if (inst.block() != nullptr) add("setup (vql_calloc failing)", "returned a block although vql_calloc returned null");
        }
        alloc::fail_next_calloc(0);
    }
};

}  // namespace

std::vector<Finding> check_plugin(const Plugin& plugin, const CheckOptions& options) {
    return Checker(plugin, options).run();
}

}  // namespace zelhost
