// The conformance check of one plug-in (see zelhost/check.hpp).
#include "check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "allocator.hpp"
#include "platform.hpp"
#include "checker.hpp"

namespace zelhost {

// A negative slot leaves the text at the equation alone. A slot whose looked-up name begins with
// "slot" has that name dropped, because the text already carries the number and would otherwise
// say it twice.
std::string where_equation(int32_t equation, int32_t slot) {
    std::string s = "equation " + std::to_string(equation);
    if (slot >= 0) {
        const std::string name = eqn_slot_name(slot);
        s += ", slot " + std::to_string(slot) + (name.rfind("slot", 0) == 0 ? "" : " " + name);
    }
    return s;
}
std::string where_group_slot(int32_t slot) { return "group slot " + std::to_string(slot) + " " + group_slot_name(slot); }

namespace check_detail {

// Compares representations rather than values, so 0.0 and -0.0 differ although == calls them
// equal. Two NaNs count as the same whatever their payload bits, since == would report NaN as
// different from itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }
// Renders a list for a finding: the values 2, 5 and 7 give "{2 5 7}", and an empty list gives
// "{}".
std::string list_text(const std::vector<int32_t>& v) {
    std::string s = "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(v[i]);
    }
    return s + "}";
}

// The texts go into findings and activity messages, so a reader can tell which parameter set was
// in use. The return after the switch covers a value outside the three enumerators.
const char* kind_name(ParamKind k) {
    switch (k) {
        case ParamKind::Absent: return "no parameters supplied";
        case ParamKind::Positive: return "random positive parameters";
        case ParamKind::Mixed: return "random mixed-sign parameters";
    }
    return "";
}

namespace {

// One permitted assertion message. In kind, 0 is an error and 1 a warning, the same coding as the
// kind field of the table entry it is compared with.
struct Catalogue {
    int64_t kind;
    const char* message;
    const char* identifier;
};
// tables() searches this list by identifier and then holds the message text and the kind against
// the entry found. An assertion with a new identifier is therefore reported until an entry is
// added here, and the message must match character for character.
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
    // Looks the block up among the allocator's live blocks to learn its size and whether it has
    // pages of its own. With a null block, a block not found or not backed, or a failed protection
    // call, block_ stays null and the methods simply run unprotected.
    explicit ReadOnlyBlock(const double* block) {
        if (block == nullptr) return;
        for (const auto& b : alloc::live_blocks())
            if (b.ptr == block && b.backed) bytes_ = b.size;
        if (bytes_ == 0 || !protect_pages(block, bytes_, true)) return;
        // Set after protection has succeeded, so a non-null block_ means there is something for
        // release() to undo.
        block_ = block;
        set_guarded_region(block, bytes_, "its parameter block (read-only while methods run)");
    }
    // Restores write access on paths that leave the scope without an explicit release(), such as
    // an exception.
    ~ReadOnlyBlock() { release(); }
    // A copy would hold the same pages and lift the protection while the other object still relied
    // on it, so copying is ruled out.
    ReadOnlyBlock(const ReadOnlyBlock&) = delete;
    ReadOnlyBlock& operator=(const ReadOnlyBlock&) = delete;
    // Can be called repeatedly: the first call clears block_, and later ones, including the
    // destructor's, return at once. with_parameters calls it before cleanup, which has to be able
    // to free the block.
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

}  // namespace

// Runs the checks in dependency order and returns the collected findings. lists_and_flags must
// come before with_parameters, which compares against the lists it stores. The two
// zero-coefficient checks come after the loop because they judge what was accumulated over the
// parameter sets. The page backing is installed first and removed on return, so setup's blocks are
// allocated under it.
std::vector<Finding> Checker::run() {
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
        // Without a manifest, or with one that names no parameters, the random sets would be as
        // empty as the absent one. Absent comes first in the list, so leaving here still gives one
        // full pass.
        if (k != ParamKind::Absent && (m_ == nullptr || m_->parameters.empty())) break;
        with_parameters(k);
    }
    listed_zero_rows();
    zero_derivative_coefficients();
    allocation_failure();
    return out_;
}

// Uses the report the plug-in object already holds about its entry call; zelFunction is not called
// again here.
void Checker::entry() {
    const auto& r = p_.entry_report();
    if (!r.host_fields_intact) add("entry", "zelFunction changed the host fields of the EntryRecord");
    if (!r.fence_intact) add("entry", "zelFunction wrote outside the EntryRecord's three fields");
}

void Checker::declaration() {
    for (const auto& v : p_.registration().violations()) {
        std::string where;
        // When the violation concerns a group slot, its number must not be read as an equation
        // slot, so -1 is passed and the text names the equation alone.
        if (v.equation >= 0) where = where_equation(v.equation, v.group_slot ? -1 : v.slot);
        else if (v.slot >= 0 && v.group_slot) where = where_group_slot(v.slot);
        else where = "declaration";
        add(where, v.call + ": " + v.what);
    }
}

// Registers a second time and compares the two call traces step by step, which shows whether
// registration gives the same sequence when repeated.
void Checker::twice() {
    Registration again = p_.register_again();
    if (again.group == nullptr) {
        add("declaration", "a second register_group call declared no group");
        return;
    }
    const auto& a = g_.trace;
    const auto& b = again.group->trace;
    // Runs to the longer trace, so a missing or additional call also shows up as a difference
    // against "(nothing)". If the first trace has 10 calls and the second 9, the finding names
    // call 10. Reporting stops at the first difference, since later calls may merely be shifted.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "(nothing)";
        const std::string y = i < b.size() ? b[i] : "(nothing)";
        if (x != y) {
            add("declaration", "second registration differs at call " + std::to_string(i + 1) + ": " + x + " then " + y);
            return;
        }
    }
}

// The entry was held against the declaration at load: each contradiction is a finding.
void Checker::against_manifest() {
    for (const auto& w : p_.mismatches()) add("manifest", w);
    // Every slot of the block holds a value setup was handed; a slot that holds
    // none is an element it did not copy (a vector copied short).
    if (const auto& un = p_.declaration().unowned_slots; !un.empty() && !p_.declaration().parameters.empty()) {
        // Describes what setup does copy, to make the gap visible. A parameter a with 2 values at
        // slot 0 and b with 1 value at slot 3 give "a 2 element(s) from slot 0, b 1 element(s)
        // from slot 3", which leaves slot 2 without an owner.
        std::string layout;
        for (const auto& d : p_.declaration().parameters)
            if (d.count > 0)
                layout += (layout.empty() ? "" : ", ") + d.name + " " + std::to_string(d.count) + " element(s) from slot " + std::to_string(d.slot);
        add("setup", "block slot(s) " + list_text(un) + " of " + std::to_string(p_.declaration().block_length) +
                         " hold none of the parameter values it was handed (it copies " + layout + "): a vector copied short?");
    }
    // What follows compares with the manifest, so it needs one; the slot check above does without.
    if (m_ == nullptr) return;
    if (m_->parameters.empty() && g_.setup_declared) add("setup", "setup/cleanup declared for a component without parameters");
}

// Shared by the equation, zero-crossing and assertion tables; where names the owner in the
// finding. A null range is accepted silently, and a null file is reported before a string is built
// from it.
void Checker::range(const std::string& where, const SourceRange* r) {
    if (r == nullptr) return;
    if (r->file == nullptr) {
        add(where, "source range with a null file");
        return;
    }
    const std::string file = r->file;
    if (r->reserved != 0) add(where, "source range reserved field " + std::to_string(r->reserved) + ", expected 0");
    // An empty file name marks an unlocated range, the form to_source_range produces, and its four
    // positions must then be 0. The component name and the ordering are not checked for such a
    // range.
    if (file.empty()) {
        if (r->begin_line || r->begin_col || r->end_line || r->end_col)
            add(where, "range without a file has non-zero positions " + format_range(*r));
        return;
    }
    if (m_ != nullptr && file != m_->component)
        add(where, "source range names \"" + file + "\", expected the component \"" + m_->component + "\"");
    // Pairs compare by line first and by column only on equal lines. So (3,9) to (4,1) is forward,
    // (4,5) to (4,2) is not, and a range whose begin equals its end passes.
    if (r->begin_line < 1 || r->begin_col < 1 || r->end_line < 1 || r->end_col < 1 ||
        std::make_pair(r->begin_line, r->begin_col) > std::make_pair(r->end_line, r->end_col))
        add(where, "source range " + format_range(*r) + " is not a forward range of positive positions");
}

// Checks the static tables as registered, without running a numerical method. The infos refer to a
// flat array of ranges, so their counts and offsets are verified before they are used to index it.
void Checker::tables() {
    for (const auto& e : g_.equations) range(where_equation(e.number), e.range());
    const auto& t = g_.tables;
    // Zero-crossings: infos with consecutive ranges.
    if (t.zc_infos != nullptr) {
        // The first range the coming info must name. Range counts 2, 1 and 3 require first ranges
        // 0, 2 and 3, and leave next at 6, which must equal the number of ranges passed.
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
            // Follows the offsets only when they lie wholly inside the passed array; a wrong
            // offset or count must not make the check itself read past the end.
            if (t.zc_ranges != nullptr && d.range_count > 0 && d.first_range >= 0 &&
                static_cast<uint64_t>(d.first_range + d.range_count) <= t.n_zc_ranges)
                for (int64_t k = 0; k < d.range_count; ++k) range(w, &t.zc_ranges[d.first_range + k]);
            // Continues from the offset the info declared, not from the expected one, so one
            // shifted entry is reported once instead of repeating for its consistent successors. A
            // negative count advances by nothing.
            next = d.first_range + std::max<int64_t>(d.range_count, 0);
        }
        if (static_cast<uint64_t>(next) != t.n_zc_ranges)
            add("zero-crossing table", std::to_string(t.n_zc_ranges) + " ranges passed, the infos use " + std::to_string(next));
    }
    // Assertions.
    if (t.assert_infos != nullptr) {
        // An assertion has exactly one range, found at its own index, so the two counts must
        // agree. The loop below still bounds its range access separately, because a mismatch is
        // reported without stopping.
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
                // Stays null when no identifier matches; the message and kind comparisons need an
                // entry and are then skipped.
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
            // Remembers that a warning was seen, so each later error is reported. Kinds 1, 0, 0
            // give two findings, while 0, 0, 1 gives none. A kind other than 0 or 1 takes no part
            // in the ordering.
            if (a.diag.kind == 1) warned = true;
            else if (a.diag.kind == 0 && warned) add(w, "an error check after a warning (errors come first)");
            if (t.assert_ranges != nullptr && i < t.n_assert_ranges) range(w, &t.assert_ranges[i]);
        }
    }
}

// Checks one index list, with f.ints holding the values before the terminator -1. Valid entries
// run from 2 to n_ - 1 and rise strictly. A fence fault is reported first, and the values that
// were read are examined as well.
void Checker::check_list(const std::string& w, const Fenced& f, bool must_be_empty) {
    if (!f.clean()) add(w, f.fault());
    if (must_be_empty && !f.ints.empty()) add(w, "writes " + list_text(f.ints) + ", expected only the terminator -1");
    // Starting at 1 lets index 2 pass as the first entry. For {2 5 5} the second 5 is not above
    // prev and is reported.
    int32_t prev = 1;
    for (int32_t v : f.ints) {
        if (v == 0 || v == 1) add(w, "names x[" + std::to_string(v) + "], which no method reads");
        else if (v < 0 || static_cast<std::size_t>(v) >= n_)
            add(w, "index " + std::to_string(v) + " outside 2.." + std::to_string(n_ - 1));
        else if (v <= prev)
            add(w, "list " + list_text(f.ints) + " not strictly ascending");
        // Keeps the highest value so far, so a dip does not lower the bar: in {4 2 3} both 2 and 3
        // are reported.
        prev = std::max(prev, v);
    }
}

// Calls the list and flag methods with null inputs, because their output is required to be
// constant, and keeps the lists for later. fences() compares them with lists written under real
// inputs, and linear_rows and listed_zero_rows use slot 11 as the dependency list.
void Checker::lists_and_flags() {
    const EvalInputs none{nullptr, nullptr, nullptr, nullptr, nullptr};
    // Gives each slot one empty list per equation, so an equation that lacks a method still has an
    // entry to index.
    for (auto& l : lists_) l.assign(g_.equations.size(), {});
    for (const auto& e : g_.equations) {
        const int32_t i = e.number;
        for (int32_t s : {1, 7, 9, 11}) {
            if (!e.has(s)) continue;
            // Announced before the call, since a method that does read its inputs would
            // dereference null here and the activity text tells which one was running.
            set_activity("calling " + where_equation(i, s) + " with null inputs");
            // The capacity n_ + 1 has room for n_ indices and the terminator.
            const Fenced f = call_fenced(e.method(s), none, OutKind::List, n_ + 1);
            // Slots 1 and 9 must write an empty list for either form of equation. Slot 7 must do
            // so only for a linear one; a nonlinear equation lists its variables there.
            check_list(where_equation(i, s), f, s == 1 || s == 9 || (s == 7 && e.linear == 1));
            lists_[s][static_cast<std::size_t>(i)] = f.ints;
        }
        if (e.linear == 0 && e.has(7) && e.has(11) && lists_[7][static_cast<std::size_t>(i)] != lists_[11][static_cast<std::size_t>(i)])
            add(where_equation(i, 11), "writes " + list_text(lists_[11][static_cast<std::size_t>(i)]) + ", slot 7 writes " +
                                           list_text(lists_[7][static_cast<std::size_t>(i)]) + " (a nonlinear equation's lists are equal)");
        // Pairs a flag slot with the byte it must write: 1 from slot 4 and 0 from slot 6. The byte
        // is compared only when the fences are intact.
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

// Draws magnitudes from 0.5 to 2.0, so no supplied value is 0.0 and a slot setup failed to fill
// stands out from its zero-filled state. Mixed negates a value when the low bit of a further draw
// is 1. The absent kind, or a missing manifest, gives an empty set.
ParamSet Checker::make_params(ParamKind k, std::mt19937_64& rng) {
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

// Judges setup from the recorded allocator calls, the recorded lookups and the finished block.
// With a manifest the expected size, lookup order and values are known; without one, repeated
// lookups are what remains to be detected.
void Checker::check_setup(const Instance& inst, const ParamSet& ps, ParamKind k) {
    const std::string w = "setup";
    const std::string with = std::string(" (") + kind_name(k) + ")";
    if (!inst.has_setup()) return;
    const auto& callocs = inst.setup_callocs();
    if (callocs.size() != 1) add_once(w, "callocs", "made " + std::to_string(callocs.size()) + " vql_calloc calls, expected 1" + with);
    if (inst.setup_frees() != 0) add(w, "called vql_free");
    if (m_ != nullptr && !callocs.empty()) {
        // Eight bytes per double: a block length of 4 requires vql_calloc(1, 32). The two
        // arguments are compared separately, so (4, 8) is reported although it asks for the same
        // number of bytes.
        const std::size_t want = 8u * static_cast<std::size_t>(m_->block_length());
        if (callocs[0].first != 1 || callocs[0].second != want)
            add(w, "vql_calloc(" + std::to_string(callocs[0].first) + ", " + std::to_string(callocs[0].second) +
                       "), expected vql_calloc(1, " + std::to_string(want) + ")");
    }
    std::vector<std::string> names;
    for (const auto& l : inst.setup_lookups()) {
        if (l.null_name) add(w, "ne_eqn_get_parameter called with a null name");
        else names.push_back(l.name);
        // A clock of 0 marks a lookup made before the allocation. If setup allocated nothing there
        // is no order to judge, and the call count above has already been reported.
        if (l.clock == 0 && !callocs.empty())
            add_once(w, "early " + l.name, "looked up " + (l.null_name ? std::string("(null)") : l.name) +
                                               " before vql_calloc allocated the block (allocate first, then look up)");
    }
    if (m_ != nullptr) {
        std::vector<std::string> want;
        for (const auto& prm : m_->parameters) want.push_back(prm.name);
        // Comparing whole sequences covers a missing, additional, repeated or misplaced lookup in
        // one test.
        if (names != want) {
            auto join = [](const std::vector<std::string>& v) {
                std::string s;
                for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
                return "(" + s + ")";
            };
            add_once(w, "lookups", "looked up " + join(names) + ", expected each parameter once in order " + join(want));
        }
        const double* b = inst.block();
        // There are no slots to read in a null block, so the value comparison is left out.
        if (b == nullptr) {
            add(w, "returned a null block" + with);
            return;
        }
        // The block as setup allocated it; the layout was checked against the manifest at load.
        const int64_t allocated = callocs.empty() ? 0 : static_cast<int64_t>(callocs[0].first * callocs[0].second / sizeof(double));
        for (const auto& prm : m_->parameters) {
            const auto it = ps.values().find(prm.name);
            // Stops at the end of what setup really allocated. With 24 bytes, so 3 doubles, a
            // two-element parameter at slot 2 is compared at slot 2 and not at slot 3.
            for (int32_t c = 0; c < prm.count && prm.slot + c < allocated; ++c) {
                // A parameter that was not supplied must leave its slots at 0.0, which is what the
                // zero-filled block gives when setup copies nothing.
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

// Examines the raw outputs of one evaluation: writes outside the buffers, lists that changed with
// the inputs, and modes or assertion results other than 0 and 1. An output that is not present is
// passed over.
void Checker::fences(const Evaluation& ev) {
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
        // The has() test comes first because the reference lists were filled only for installed
        // methods.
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

// Compares the coefficient row of each equation that has one with its dependency list, and records
// which entries were nonzero. This direction, a nonzero entry the list omits, can be decided from
// a single point; the reverse waits for listed_zero_rows.
void Checker::linear_rows(const Evaluation& ev) {
    for (std::size_t i = 0; i < ev.equations.size(); ++i) {
        const auto& row = ev.equations[i].row;
        if (!row) continue;
        const int32_t q = static_cast<int32_t>(i);
        const auto& dep = lists_[11][i];
        if (row_nonzero_.size() < ev.equations.size()) row_nonzero_.resize(ev.equations.size());
        auto& nz = row_nonzero_[i];
        // Resizing keeps marks from earlier points and parameter sets, so an entry stays true once
        // it has been nonzero.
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

// Looks for variables a dependency list names although their row entry was 0.0 throughout. With
// absent parameters a coefficient that scales with one is 0.0 quite properly, so the verdict needs
// the random sets.
void Checker::listed_zero_rows() {
    if (m_ == nullptr || m_->parameters.empty()) return;  // needs the random parameter sets
    for (std::size_t i = 0; i < row_nonzero_.size(); ++i) {
        // An empty record means no row was seen for this equation, which says nothing about its
        // list.
        if (row_nonzero_[i].empty()) continue;
        // The list may hold indices check_list has already reported, so they are bounded here
        // before they index the record.
        for (int32_t j : lists_[11][i])
            if (j >= 0 && static_cast<std::size_t>(j) < n_ && !row_nonzero_[i][static_cast<std::size_t>(j)])
                add(where_equation(static_cast<int32_t>(i), 11),
                    "lists " + p_.variable_label(j) + " but its row entry is 0.0 under every parameter set tried");
    }
}

// Derivative coefficients as the parameter sets give them (zeros in place of
// parameters say nothing of a coefficient that scales with one).
void Checker::note_derivative_coefficients(const Evaluation& ev) {
    // Both resizes keep earlier marks: a coefficient counts as nonzero if it was so in one noted
    // evaluation. Values 0.0 and then 1.5 leave the mark true.
    deriv_nonzero_.resize(ev.equations.size());
    for (std::size_t i = 0; i < ev.equations.size(); ++i) {
        const auto& d = ev.equations[i].deriv_values;
        if (!d) continue;
        auto& nz = deriv_nonzero_[i];
        nz.resize(d->doubles.size(), false);
        for (std::size_t k = 0; k < d->doubles.size(); ++k) nz[k] = nz[k] || d->doubles[k] != 0.0;
    }
}

// An equation carries one coefficient per derivative variable; one that is 0.0
// under every parameter set carries none: written past the coefficients.
void Checker::zero_derivative_coefficients() {
    for (std::size_t i = 0; i < deriv_nonzero_.size(); ++i)
        for (std::size_t k = 0; k < deriv_nonzero_[i].size(); ++k)
            if (!deriv_nonzero_[i][k])
                add_once(where_equation(static_cast<int32_t>(i), 0), "zero",
                         "value " + std::to_string(k) + " is 0.0 under every parameter set tried: a coefficient that multiplies "
                         "no derivative (the output written past its coefficients?)");
}

// Takes one parameter set through the whole life of an instance: setup, repeated evaluation with
// the block read-only, then cleanup. The kind shifts the seed, so each set has its own random
// sequence, and the same seed option reproduces it.
void Checker::with_parameters(ParamKind k) {
    std::mt19937_64 rng(opt_.seed + static_cast<uint64_t>(k) * 7919u);
    const ParamSet ps = make_params(k, rng);
    // Baselines taken before setup, so blocks and allocator problems left by an earlier pass are
    // not charged to this one.
    const std::size_t live_before = alloc::live_blocks().size();
    const std::size_t problems_before = alloc::problems().size();
    set_activity(std::string("running setup (") + kind_name(k) + ")");
    auto inst = std::make_unique<Instance>(p_, ps);
    check_setup(*inst, ps, k);
    // Protection starts after check_setup has compared the values and before the first method
    // runs.
    ReadOnlyBlock read_only(inst->block());
    // A null block from an existing setup would be handed to methods that read parameters from it,
    // so evaluation is skipped. A plug-in without setup has no block by design and is evaluated
    // normally.
    if (!inst->has_setup() || inst->block() != nullptr) {
        const std::size_t calls_before = alloc::calls().size();
        for (int pt = 0; pt < opt_.points; ++pt) {
            const std::vector<double> x = random_point(rng);
            set_activity(std::string("evaluating every method (") + kind_name(k) + ")");
            const Evaluation ev = evaluate(*inst, x);
            fences(ev);
            // With setup declared and no parameters supplied, the block holds zeros and would say
            // nothing about the coefficients, so that pass is not noted.
            if (k != ParamKind::Absent || !g_.setup_declared) note_derivative_coefficients(ev);
            finite_everywhere(ev, x);
            linear_rows(ev);
            // Repeat: bit for bit.
            const Evaluation again = evaluate(*inst, x, &ev.modes);
            // An empty string means the two evaluations agree. The repeat was given the modes of
            // the first evaluation, so both ran with the same inputs.
            if (auto d = first_difference(ev, again); !d.empty()) {
                auto [w, what] = split_where(d);
                add_once(w, "repeat", "a second call at the same inputs gives another result: " + what);
            }
            // x[0], x[1] reach no output.
            std::vector<double> px = x;
            // Replaces the first two entries with finite values and leaves the rest of the point
            // alone; a difference can then come only from them. The size tests cover a variable
            // vector shorter than two.
            if (n_ > 0) px[0] = 0.75;
            if (n_ > 1) px[1] = -1.25;
            const Evaluation poisoned = evaluate(*inst, px, &ev.modes);
            if (auto d = first_difference(ev, poisoned); !d.empty()) {
                auto [w, what] = split_where(d);
                add_once(w, "x01", "output depends on x[0] or x[1] (NaN vs finite): " + what);
            }
            GroupModes(*inst, x, ev, rng);
            derivative_values(*inst, x, ev, rng);
            // These checks run with the random parameters only, since zeros in their place can
            // make terms vanish.
            if (k != ParamKind::Absent) {
                derivatives(*inst, x, rng);
                out_of_step(*inst, x, rng);
            }
        }
        if (k != ParamKind::Absent) branches(*inst, rng);
        // Compared after the evaluations and before cleanup, so an increase in the call log comes
        // from the methods.
        const auto calls = alloc::calls();
        if (calls.size() != calls_before) add("methods", "a method called the allocator");
    }
    // Must precede cleanup: the pages have to be writable again before the allocator takes the
    // block back.
    read_only.release();
    set_activity(std::string("running cleanup (") + kind_name(k) + ")");
    // Saved before the instance is released, so the pointer cleanup freed can be compared with the
    // one setup returned.
    const double* block = inst->block();
    const Instance::CleanupReport r = inst->release();
    if (r.ran) {
        if (r.freed.size() != 1 || r.freed[0] != block)
            add("cleanup", "freed " + std::to_string(r.freed.size()) + " pointer(s), expected exactly its block");
        for (const auto& pr : r.problems) add("cleanup", pr);
    }
    // Destroys the instance before the allocator is questioned, so that whatever its destruction
    // does is included in the problems and live blocks below.
    inst.reset();
    const auto problems = alloc::problems();
    for (std::size_t i = problems_before; i < problems.size(); ++i) add("allocator", problems[i].what);
    if (alloc::live_blocks().size() > live_before)
        add("cleanup", std::to_string(alloc::live_blocks().size() - live_before) + " block(s) still live after cleanup");
}

// Setup must pass on a failed allocation as a null block, as setup_block does, without writing to
// it. No methods are run on the result.
void Checker::allocation_failure() {
    if (g_.setup == nullptr) return;
    alloc::fail_next_calloc(1);
    set_activity("running setup with vql_calloc failing");
    {
        // The inner scope ends the instance while the failure setting is still in place.
        Instance inst(p_, ParamSet{});
        if (inst.block() != nullptr) add("setup (vql_calloc failing)", "returned a block although vql_calloc returned null");
    }
    // Resets the setting in case setup made no allocation call, so that a later vql_calloc does
    // not fail unexpectedly.
    alloc::fail_next_calloc(0);
}

}  // namespace check_detail

// A new Checker per call means that no lists or marks carry over between plug-ins. An empty result
// means that no check reported a finding for the seed and number of points in options.
std::vector<Finding> check_plugin(const Plugin& plugin, const CheckOptions& options) {
    return check_detail::Checker(plugin, options).run();
}

}  // namespace zelhost
