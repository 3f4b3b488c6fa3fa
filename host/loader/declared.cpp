// What a plug-in shows of itself, and the manifest entry held against it.
#include <map>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "loader.hpp"

namespace zelhost {

namespace {

// Builds a Declaration by running the plug-in's own methods and reading the traces they leave:
// changed bytes in a canary-filled buffer, the entries of fenced lists, and marked parameter
// values found again in setup's block. read_declaration gathers these, and manifest_mismatches
// then holds a manifest entry against them. The check of N goes first there, because its result
// bounds the indices in the equation and variable checks. Differences are collected as lines of
// text, so one call can report several.
constexpr std::size_t kCapacity = static_cast<std::size_t>(kMaxVariables) + 1;
constexpr unsigned char kUnwritten = 0xCB;

// One past the highest double fn changed in a canary-filled buffer of kCapacity.
template <class Call>
int32_t doubles_written(Call&& call) {
    std::vector<double> buf(kCapacity);
    std::memset(buf.data(), kUnwritten, buf.size() * sizeof(double));
    call(buf.data());
    // Searching from the end finds the highest write whatever gaps lie below it: a method that
    // writes only elements 0 and 4 gives 5.
    for (std::size_t j = buf.size(); j-- > 0;) {
        const auto* b = reinterpret_cast<const unsigned char*>(&buf[j]);
        if (std::any_of(b, b + sizeof(double), [](unsigned char c) { return c != kUnwritten; }))
            return static_cast<int32_t>(j + 1);
    }
    return 0;
}

// A value no plug-in would hold by chance: parameter `p`, element `c`.
constexpr double kMarkerBase = 1000.0;
constexpr std::size_t kMaxBlock = std::size_t{1} << 20;  // doubles of a block read back
// Parameter 0, element 3 is 1003 and parameter 2, element 0 is 3000. The ranges of two parameters
// stay apart only while c is below kMarkerBase.
double marker(std::size_t p, std::size_t c) { return kMarkerBase * static_cast<double>(p + 1) + static_cast<double>(c); }

// Both maxima run over the lists of all equations and the group's own, so a single stray index in
// one list raises highest_index for the whole plug-in.
void read_lists(const GroupModel& g, const EvalInputs& zero, Declaration& d) {
    auto note = [&](MethodFn fn) {
        if (fn == nullptr) return;
        const Fenced f = call_fenced(fn, zero, OutKind::List, kCapacity);
        d.longest_list = std::max(d.longest_list, static_cast<int32_t>(f.ints.size()));
        for (int32_t v : f.ints) d.highest_index = std::max(d.highest_index, v);
    };
    for (const auto& e : g.equations)
        for (int32_t s : {1, 7, 9, 11}) note(e.method(s));
    note(g.group_fn(15));
}

// Runs setup twice: with no parameters, to learn the names it looks up and the size of its first
// allocation, then with each of those names set to marker values, to see where they land in the
// block.
void read_parameters(const Plugin& p, Declaration& d) {
    d.setup = p.group().setup != nullptr;
    if (!d.setup) return;
    std::vector<std::string> names;
    {
        // The names are kept once each in the order of first lookup; a name's position here is the
        // `p` of its markers and its index in d.parameters. The scope ends this instance before
        // the marked one is built.
        const Instance bare(p, ParamSet{});
        for (const auto& l : bare.setup_lookups())
            if (!l.null_name && std::find(names.begin(), names.end(), l.name) == names.end()) names.push_back(l.name);
        if (!bare.setup_callocs().empty()) {
            const auto [count, size] = bare.setup_callocs().front();
            // Whole doubles only, capped before the narrowing: 5 x 8 bytes give 5. Only setup's
            // first allocation is measured.
            d.block_length = static_cast<int32_t>(std::min<std::size_t>(count * size / sizeof(double), INT32_MAX));
        }
    }
    ParamSet marked;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The true element count is not known yet, so each parameter gets kPadding marked elements
        // and its count is read off the block afterwards.
        std::vector<double> v(ParamSet::kPadding);
        for (std::size_t c = 0; c < v.size(); ++c) v[c] = marker(i, c);
        marked.set(names[i], v);
    }
    const Instance inst(p, marked);
    // A count of -1 means the layout is unknown, and check_parameters then compares neither count
    // nor slot. It becomes 0 below once there is a block to read, so 0 means looked up but found
    // in no slot.
    for (const auto& n : names) d.parameters.push_back({n, -1, -1});
    const double* block = inst.block();
    if (block == nullptr || inst.setup_callocs().empty()) return;
    const auto [count, size] = inst.setup_callocs().front();
    const std::size_t length = std::min<std::size_t>(count * size / sizeof(double), kMaxBlock);
    for (auto& prm : d.parameters) prm.count = 0;
    for (std::size_t s = 0; s < length; ++s) {
        const double v = block[s];
        // Undoes marker(): 3002 gives floor(3.002) - 1 = 2, the third name. An untouched zero
        // gives -1 and so has no owner.
        const double owner = std::floor(v / kMarkerBase) - 1;
        // Written as a negated range so that a NaN, which fails both comparisons, also ends up
        // among the unowned slots instead of being cast to an index.
        if (!(owner >= 0 && owner < static_cast<double>(names.size()))) {
            d.unowned_slots.push_back(static_cast<int32_t>(s));
            continue;
        }
        DeclaredParameter& prm = d.parameters[static_cast<std::size_t>(owner)];
        // The slot is the lowest one holding an element of this parameter, and the count takes in
        // all its elements, adjacent or not.
        if (prm.slot < 0) prm.slot = static_cast<int32_t>(s);
        ++prm.count;
    }
}

}  // namespace

// The smallest N that fits what the plug-in shows, never below 2 as x[0] and x[1] are the host's.
// Rows of 5, 5 and 7 entries with a highest listed index of 3 give max(2, 4, 5) = 5.
int32_t Declaration::smallest_n() const {
    // The row length most rows share (the shorter on a tie): one row that
    // overruns is that row's fault, not every other row's.
    std::map<int32_t, int> rows;
    for (const auto& e : equations)
        if (e.row_length >= 0) ++rows[e.row_length];
    int32_t common = 0;
    int most = 0;
    for (const auto& [length, count] : rows) {
        // The map ascends by length, so the strict comparison is what keeps the shorter one on a
        // tie.
        if (count > most) {
            common = length;
            most = count;
        }
    }
    return std::max({2, highest_index + 1, common});
}

Declaration read_declaration(const Plugin& p) {
    const GroupModel& g = p.group();
    Declaration d;
    // The first equation with a non-empty file name decides. If none has one, component stays
    // empty and manifest_mismatches skips that comparison.
    for (const auto& e : g.equations)
        if (const SourceRange* r = e.range(); r != nullptr && r->file != nullptr && r->file[0] != '\0') {
            d.component = r->file;
            break;
        }
    d.modes = g.group_size(1);
    // The table counts are 64-bit; clamping before the cast keeps a huge one from turning
    // negative.
    d.zero_crossings = static_cast<int32_t>(std::min<uint64_t>(g.tables.n_zc_infos, INT32_MAX));
    d.assertions = static_cast<int32_t>(std::min<uint64_t>(g.tables.n_assert_infos, INT32_MAX));

    // Lists and rows read no input and derivative coefficients at most the
    // block: zeros of full capacity stand in for every field.
    const std::vector<double> zeros(kCapacity, 0.0);
    const std::vector<int32_t> zero_modes(kCapacity, 0);
    // Holds only pointers into the two vectors above, so they must outlive the last method called
    // with it.
    const EvalInputs zero{zeros.data(), zero_modes.data(), nullptr, nullptr, zeros.data()};
    read_lists(g, zero, d);
    for (const auto& e : g.equations) {
        DeclaredEquation de;
        de.linear = e.is_linear();
        de.differential = e.is_differential();
        if (de.differential) de.derivative_count = doubles_written([&](double* out) { e.method(0)(&zero, out); });
        if (e.coefficients != nullptr) de.row_length = doubles_written([&](double* out) { e.coefficients(zeros.data(), out); });
        d.equations.push_back(de);
    }
    read_parameters(p, d);
    return d;
}

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string list_text(const std::vector<int32_t>& v) {
    std::string s;
    for (int32_t i : v) s += (s.empty() ? "" : " ") + std::to_string(i);
    return "[" + s + "]";
}
// check_equations compares these texts with the manifest's form word for word, so they must stay
// the same as those in known_form.
const char* form_text(const DeclaredEquation& e) {
    if (e.linear) return e.differential ? "linear differential" : "linear algebraic";
    return e.differential ? "nonlinear differential" : "nonlinear algebraic";
}
bool known_form(const std::string& f) {
    return f == "linear algebraic" || f == "linear differential" || f == "nonlinear algebraic" || f == "nonlinear differential";
}

// Collects the findings in the order of the checks. add() words a claim against what was seen, as
// in "modes: the manifest says 2, the plug-in declares 3"; findings without a claimed value go
// straight into lines.
struct Mismatches {
    std::vector<std::string> lines;
    void add(const std::string& field, const std::string& manifest_says, const std::string& plugin_shows) {
        lines.push_back(field + ": the manifest says " + manifest_says + ", " + plugin_shows);
    }
};

// N, or highest_index_read: what the manifest claims, held against the lists and rows.
int32_t check_n(const ManifestEntry& e, const Declaration& d, Mismatches& m) {
    // An N of 0 in the entry means N is not fixed, and highest_index_read is checked in its place.
    const bool fixed = e.n != 0;
    const std::string field = fixed ? "N" : "highest_index_read";
    const int64_t claimed = fixed ? e.n : e.highest_index_read;
    if (!fixed && e.highest_index_read < 0) {
        m.lines.push_back("N: the manifest gives neither N nor highest_index_read, the plug-in's lists read up to x[" +
                          std::to_string(d.highest_index) + "]");
        // Without a usable N the result is -1, which makes the equation and variable checks skip
        // their tests against N.
        return -1;
    }
    // A highest_index_read of 4 means x[0] to x[4], so N is 5.
    const int64_t n = fixed ? e.n : e.highest_index_read + 1;
    if (n < 2 || n > kMaxVariables) {
        m.add(field, std::to_string(claimed), "the host takes N from 2 to " + std::to_string(kMaxVariables) +
                                                  " and the plug-in shows N = " + std::to_string(d.smallest_n()));
        return -1;
    }
    // At most one of these three is reported. A fixed N may lie above the highest listed index,
    // while highest_index_read has to equal it.
    if (d.highest_index >= n)
        m.add(field, std::to_string(claimed), "the plug-in's lists read x[" + std::to_string(d.highest_index) + "]");
    else if (!fixed && d.highest_index != e.highest_index_read)
        m.add(field, std::to_string(claimed), "the plug-in's lists read up to x[" + std::to_string(d.highest_index) + "]");
    else if (d.longest_list > n)
        m.add(field, std::to_string(claimed), "a list of the plug-in has " + std::to_string(d.longest_list) + " entries");
    // The last variable is used: read by a list or a row, or carried as a derivative.
    int64_t used = d.smallest_n();
    // The manifest's own derivatives count as used, so a variable that appears only as a
    // derivative does not make N look too large. The cut to n - 1 keeps an index beyond N from
    // raising `used` past N; check_equations reports such an index.
    for (const auto& q : e.equations)
        for (int32_t v : q.derivatives) used = std::max<int64_t>(used, std::min<int64_t>(v, n - 1) + 1);
    // With N = 8 and used = 6, the finding says that nothing above x[5] is used.
    if (n > used)
        m.add(field, std::to_string(claimed), "the plug-in uses no variable above x[" + std::to_string(used - 1) + "]");
    for (std::size_t i = 0; i < d.equations.size(); ++i)
        if (d.equations[i].row_length >= 0 && d.equations[i].row_length != n) {
            m.add(field, std::to_string(claimed), "the coefficient row of equation " + std::to_string(i) + " has " +
                                                      std::to_string(d.equations[i].row_length) + " entries");
            break;
        }
    return static_cast<int32_t>(n);
}

void check_equations(const ManifestEntry& e, const Declaration& d, int32_t n, Mismatches& m) {
    if (e.equations.size() != d.equations.size()) {
        m.add("equations", std::to_string(e.equations.size()), "the plug-in declares " + std::to_string(d.equations.size()));
        // Equations are paired by position, so with different counts the comparisons below would
        // index past the shorter list or match the wrong ones.
        return;
    }
    for (std::size_t i = 0; i < d.equations.size(); ++i) {
        const ManifestEquation& me = e.equations[i];
        const DeclaredEquation& de = d.equations[i];
        const std::string eq = "equation " + std::to_string(i);
        if (!known_form(me.form) || me.form != form_text(de))
            m.add(eq + " form", quoted(me.form), std::string("the plug-in declares ") + form_text(de));
        const auto& v = me.derivatives;
        if (!de.differential) {
            if (!v.empty()) m.add(eq + " derivatives", list_text(v), "the plug-in declares an algebraic equation");
            continue;
        }
        // A wrong count does not end the checks of this equation: the listed indices are still
        // tested one by one.
        if (static_cast<int32_t>(v.size()) != de.derivative_count)
            m.add(eq + " derivatives", list_text(v),
                  "the plug-in writes " + std::to_string(de.derivative_count) + " derivative coefficient(s)");
        for (std::size_t k = 0; k < v.size(); ++k) {
            // With n at -1 this whole test is skipped, the lower bound included; the order is
            // still checked.
            if (n >= 0 && (v[k] < 2 || v[k] >= n)) {
                m.add(eq + " derivatives", list_text(v), "x[" + std::to_string(v[k]) + "] is outside x[2]..x[" + std::to_string(n - 1) + "]");
                break;
            }
            // Strict order also rules out repeats: 2 4 4 is reported at its third entry.
            if (k > 0 && v[k] <= v[k - 1]) {
                m.add(eq + " derivatives", list_text(v), "the variables must ascend strictly");
                break;
            }
        }
    }
}

void check_counts(const ManifestEntry& e, const Declaration& d, Mismatches& m) {
    // In each pair the manifest's number comes first and the plug-in's second.
    const std::pair<const char*, std::pair<int32_t, int32_t>> counts[] = {
        {"modes", {e.modes, d.modes}}, {"zero_crossings", {e.zero_crossings, d.zero_crossings}},
        {"assertions", {e.assertions, d.assertions}}};
    for (const auto& [field, v] : counts)
        if (v.first != v.second) m.add(field, std::to_string(v.first), "the plug-in declares " + std::to_string(v.second));
}

void check_parameters(const ManifestEntry& e, const Declaration& d, Mismatches& m) {
    if (!d.setup) {
        if (!e.parameters.empty())
            m.add("parameters", std::to_string(e.parameters.size()) + " parameter(s)", "the plug-in declares no setup (no parameters)");
        return;
    }
    int64_t listed_length = 0;
    for (const auto& mp : e.parameters) {
        const std::string field = "parameter " + quoted(mp.name);
        // Added before the lookup, so a parameter that setup never asks for still counts towards
        // the total compared at the end.
        listed_length += mp.count;
        const auto it = std::find_if(d.parameters.begin(), d.parameters.end(), [&](const auto& q) { return q.name == mp.name; });
        if (it == d.parameters.end()) {
            m.lines.push_back(field + ": the manifest lists it, the plug-in's setup never looks it up");
            continue;
        }
        if (it->count < 0) continue;  // setup gave no block to read the layout from
        // The count goes first and hides a slot difference, so a parameter gets one layout finding
        // at most. A parameter found in no slot has count 0 and is reported here unless the
        // manifest also says 0.
        if (mp.count != it->count)
            m.add(field + " count", std::to_string(mp.count), "setup copies " + std::to_string(it->count) + " element(s)");
        else if (mp.slot != it->slot)
            m.add(field + " slot", std::to_string(mp.slot), "setup puts it at slot " + std::to_string(it->slot));
    }
    // The opposite direction of the loop above, for names that setup looks up and the manifest
    // leaves out.
    for (const auto& dp : d.parameters)
        if (e.parameter(dp.name) == nullptr)
            m.lines.push_back("parameter " + quoted(dp.name) + ": the plug-in's setup looks it up, the manifest does not list it");
    // Catches what the single parameters cannot show: counts of 2 and 3 may each agree, yet a
    // block of 6 doubles leaves one slot that belongs to neither.
    if (listed_length != d.block_length)
        m.lines.push_back("parameters: the manifest's counts add up to " + std::to_string(listed_length) +
                          " double(s), setup allocates " + std::to_string(d.block_length));
}

// Variable names cannot be read from a declaration; they are only kept within N and unambiguous.
void check_variables(const ManifestEntry& e, int32_t n, Mismatches& m) {
    std::set<int32_t> indices;
    std::set<std::string> names;
    for (const auto& v : e.variables) {
        const std::string field = "variable " + quoted(v.name);
        // Without a usable N only the test for the host's x[0] and x[1] remains.
        if (n >= 0 && (v.index < 0 || v.index >= n))
            m.add(field + " index", std::to_string(v.index), "outside x[0]..x[" + std::to_string(n - 1) + "]");
        else if (v.index == 0 || v.index == 1)
            m.add(field + " index", std::to_string(v.index), "x[0] and x[1] are the host's: a component's variables start at x[2]");
        if (v.name.empty()) m.lines.push_back("variable " + std::to_string(v.index) + ": the manifest gives it an empty name");
        // insert() fails from the second use of an index on, so the finding names the later
        // variable and not the first.
        if (!indices.insert(v.index).second)
            m.lines.push_back(field + ": the manifest gives index " + std::to_string(v.index) + " to another variable too");
        // Empty names are kept out of the set, so two unnamed variables are not reported as
        // sharing a name as well.
        if (!v.name.empty() && !names.insert(v.name).second)
            m.lines.push_back(field + ": the manifest names two variables so");
    }
}

}  // namespace

// An empty result means that none of the checks found a difference.
std::vector<std::string> manifest_mismatches(const ManifestEntry& entry, const Declaration& declared) {
    Mismatches m;
    if (!declared.component.empty() && declared.component != entry.component)
        m.add("component", quoted(entry.component), "the plug-in's source ranges name " + quoted(declared.component));
    const int32_t n = check_n(entry, declared, m);
    check_equations(entry, declared, n, m);
    check_counts(entry, declared, m);
    check_parameters(entry, declared, m);
    check_variables(entry, n, m);
    return m.lines;
}

}  // namespace zelhost
