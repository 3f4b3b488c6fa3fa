// The stand-in equation builder: records a plug-in's declaration into a
// GroupModel and every departure from the protocol into a Violation.
#include <atomic>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "recorder.hpp"

using zelhost::GroupModel;
using zelhost::Recorder;
using zelhost::Violation;

// The handles' hidden state (the opaque structs of host_api.h).
struct NeEquation {
    // Back pointer to the group that owns this object through eq_handles, so it stays valid for as
    // long as the equation handle exists.
    NeGroup* group;
    // Position in model.equations and in eq_stage. An index is kept rather than a pointer because
    // model.equations can move its elements when it grows.
    int32_t index;
};

// Working state of one group while its declaration is being recorded. Its address is the handle
// given to the plug-in, so the object is allocated on the heap and must not move.
struct NeGroup {
    // Held by value, while the recorder keeps a plain pointer to it. The two therefore have to
    // live equally long.
    GroupModel model;
    Recorder* owner = nullptr;
    // Last protocol step made (1..7), for the order checks.
    int step = 1;
    // Name of the latest call that got through enter(), used as the "after ..." part of order
    // messages. It changes even when the call was out of order.
    std::string last_call = "ne_builder_add_group";
    // Per equation: 1 added, 2 range, 3 linear flag, 4 param method, 5 methods.
    std::vector<int> eq_stage;
    // Each handle is a separate allocation, so its address stays fixed when the vector grows. Both
    // the plug-in and live() hold these addresses.
    std::vector<std::unique_ptr<NeEquation>> eq_handles;
    // The value -1 means no size call is waiting. The slot is set by the size call and cleared by
    // the method call, by enter() or by finish(), so one lapse is reported once.
    int32_t pending_size_slot = -1;  // a size call waiting for its method
    // Highest group slot declared so far, -1 before the first one, kept for the check that slots
    // ascend.
    int32_t last_group_slot = -1;
};

// Process-wide bookkeeping behind the recorders and the C interface. None of these helpers takes
// the mutex: the caller must already hold mu(), and because std::mutex is not recursive, locking
// again inside a helper would deadlock.
struct Recorder::Impl {
    static std::mutex& mu() {
        static std::mutex& m = *new std::mutex;  // never destroyed: objects alive at exit still unregister
        return m;
    }
    // Addresses of the living recorders, parameter sets, groups and equations. Handles are plain
    // addresses, so they are looked up here before anything is read through them. Like the mutex,
    // the set is left undestroyed for objects that unregister at exit.
    static std::set<const void*>& live() {
        static std::set<const void*>& s = *new std::set<const void*>;
        return s;
    }
    // The recorder between begin() and finish(), or null outside that span. It is returned by
    // reference so that callers can assign to it.
    static Recorder*& active() {
        static Recorder* r = nullptr;
        return r;
    }
    // Holds violations that arrive while no recorder is active, until take_unowned_violations()
    // collects them.
    static std::vector<Violation>& unowned() {
        static std::vector<Violation>& v = *new std::vector<Violation>;
        return v;
    }
    // Finds the group list of a recorder by linear search and creates an empty one on first use.
    // The returned reference points into the outer vector, so it must not be kept across a call
    // that may add an entry for another recorder.
    static std::vector<std::unique_ptr<NeGroup>>& groups_of(Recorder* r) {
        static auto& all = *new std::vector<std::pair<Recorder*, std::vector<std::unique_ptr<NeGroup>>>>;
        for (auto& [k, v] : all)
            if (k == r) return v;
        all.emplace_back(r, std::vector<std::unique_ptr<NeGroup>>{});
        return all.back().second;
    }
    // Removes the group and equation addresses from live() before clear() frees the objects, since
    // the addresses are read out of those very objects. The recorder's now empty entry stays in
    // the list and is reused if a later recorder has the same address.
    static void drop_groups_of(Recorder* r) {
        auto& v = groups_of(r);
        for (auto& g : v) {
            live().erase(g.get());
            for (auto& e : g->eq_handles) live().erase(e.get());
        }
        v.clear();
    }
    // Compares the address alone and does not read through it, so a dangling pointer can be passed
    // here.
    static bool is_live(const void* p) { return p != nullptr && live().count(p) != 0; }

    // Records a violation that cannot be tied to a group. Both -1 values mean no equation and no
    // slot. It goes to the active recorder if there is one, otherwise to the unowned list.
    static void stray(const char* call, const std::string& what) {
        Violation v{-1, -1, false, call, what};
        if (active() != nullptr) active()->stray_.push_back(v);
        else unowned().push_back(v);
    }
    // Turns a handle into its group, or records a stray violation and returns null. Callers must
    // stop on null, as there is no model to record into.
    static NeGroup* group(GroupHandle g, const char* call) {
        if (g == nullptr) {
            stray(call, "called with a null group handle");
            return nullptr;
        }
        if (!is_live(g)) {
            stray(call, "called with a handle that is no group of this builder");
            return nullptr;
        }
        return reinterpret_cast<NeGroup*>(g);
    }
    static NeEquation* equation(EquationHandle e, const char* call) {
        if (e == nullptr) {
            stray(call, "called with a null equation handle");
            return nullptr;
        }
        if (!is_live(e)) {
            stray(call, "called with a handle that is no equation of this builder");
            return nullptr;
        }
        return reinterpret_cast<NeEquation*>(e);
    }
    // Takes ownership of g. The recorder's groups_ gets a pointer into the heap object, which
    // stays valid when the owning vector grows and ends with drop_groups_of().
    static void add_group(Recorder* r, NeGroup* g) {
        groups_of(r).emplace_back(g);
        live().insert(g);
        r->groups_.push_back(&g->model);
    }
    static void add_stray(Recorder* r, Violation v) { r->stray_.push_back(std::move(v)); }
};

namespace {

using Impl = Recorder::Impl;

// Null is spelled out because the text that %p prints for it depends on the C library.
std::string hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return p ? buf : "null";
}
// Formats a function pointer. Its bytes are copied into a void pointer because a direct cast
// between the two kinds is only conditionally supported in C++, and the assertion guards the equal
// size this copy relies on.
template <class F>
std::string fnhex(F f) {
    void* p = nullptr;
    static_assert(sizeof(F) == sizeof(void*));
    std::memcpy(&p, &f, sizeof p);
    return hex(p);
}

// Names a step for the "missing" hint in enter(). That hint is given only while the group is below
// step 4, so the names it asks for are those of steps 2 to 4.
const char* step_call(int step) {
    switch (step) {
        case 1: return "ne_builder_add_group";
        case 2: return "ne_eqn_group_set_zc_ranges";
        case 3: return "ne_eqn_group_set_zc_types";
        case 4: return "ne_eqn_group_set_assert_info";
        case 5: return "the equations";
        case 6: return "the group methods";
        case 7: return "ne_eqn_group_set_setup_cleanup_fcn";
    }
    return "?";
}

// Appends a violation to the group's own model. An eq or slot of -1 means not applicable. The
// group_slot flag says which numbering the slot belongs to: slot 1 is EQN_PATTERN_1 for an
// equation but GRP_MODES for a group.
void violate(NeGroup* g, int32_t eq, int32_t slot, bool group_slot, const char* call, std::string what) {
    g->model.violations.push_back(Violation{eq, slot, group_slot, call, std::move(what)});
}

// A group-level call: checks it comes after the register_group finished or
// not, and whether it follows `allowed` steps. Returns false when the group
// was already finished (the call is then only a violation).
bool enter(NeGroup* g, const char* call, int step, std::initializer_list<int> allowed_after, int32_t eq = -1) {
    if (g->model.finished) {
        violate(g, eq, -1, false, call, "called after register_group returned");
        return false;
    }
    // A size call must be followed at once by its method. ne_eqn_group_set_method clears the
    // pending slot before it comes here, so this reports the other calls, including a second size
    // call: size for slot 0 and then size for slot 1 reports GRP_ZC.
    if (g->pending_size_slot >= 0 && !(step == 6 && std::strcmp(call, "ne_eqn_group_set_method") == 0)) {
        violate(g, -1, g->pending_size_slot, true, "ne_eqn_group_set_method_size",
                "size of " + zelhost::group_slot_name(g->pending_size_slot) + " not immediately followed by its method (next call: " +
                    call + ")");
        g->pending_size_slot = -1;
    }
    // The call is in order if the group's current step is one of those listed. Steps that may
    // repeat, such as 5 for equations, list themselves.
    bool ok = false;
    for (int a : allowed_after) ok = ok || g->step == a;
    if (!ok) {
        std::string what = std::string("out of order: step ") + std::to_string(step) + " after " + g->last_call;
        // Adds the first skipped step to the message. Calling step 4 while the group is at step 2
        // gives "step 4 after ne_eqn_group_set_zc_ranges (ne_eqn_group_set_zc_types missing)".
        // Only one step is named even if several were skipped.
        if (step > g->step + 1 && g->step < 4 && step <= 5) {
            what += " (" + std::string(step_call(g->step + 1)) + " missing)";
        }
        violate(g, eq, -1, false, call, what);
    }
    // A late call does not move the group back: an equation added at step 6 is reported and the
    // step stays 6. A skip does move it forward, so going from step 1 to 3 is reported once and
    // step 4 then passes. The result is true even after an order violation, so that the call's
    // data is still recorded.
    if (step > g->step || ok) g->step = step;
    g->last_call = call;
    return true;
}

// The slots listed here match the names in eqn_slot_name() and the union of the slots in forms(),
// so a new slot has to be added in all three places. ne_eqn_set_method relies on this test before
// it uses the slot as an array index.
bool is_eqn_slot(int32_t s) {
    return s == 0 || s == 1 || s == 3 || s == 4 || s == 6 || s == 7 || s == 8 || s == 9 || s == 11;
}
bool is_group_slot(int32_t s) { return s == 0 || s == 1 || s == 9 || s == 15; }

// Pointer and count must agree: null goes with 0 and non-null with a positive count. Null with
// count 3 is reported, null with count 0 passes. The table's entries are not read.
void table_pair(NeGroup* g, const char* call, const char* what, const void* p, uint64_t n) {
    if (p == nullptr && n != 0)
        violate(g, -1, -1, false, call, std::string("null ") + what + " with count " + std::to_string(n));
    else if (p != nullptr && n == 0)
        violate(g, -1, -1, false, call, std::string("non-null ") + what + " with count 0 (an empty table is null)");
}

// Slot sets of the four forms.
struct Form {
    const char* name;
    int linear;
    // Slots an equation of this form must have. Being nonlinear adds 3, 4 and 8, and being
    // differential adds 0 and 6.
    std::vector<int32_t> slots;
};
const std::vector<Form>& forms() {
    static const std::vector<Form> f = {
        {"linear algebraic", 1, {1, 7, 9, 11}},
        {"linear differential", 1, {0, 1, 6, 7, 9, 11}},
        {"nonlinear algebraic", 0, {1, 3, 4, 7, 8, 9, 11}},
        {"nonlinear differential", 0, {0, 1, 3, 4, 6, 7, 8, 9, 11}},
    };
    return f;
}

// Checks that can only be made once the whole equation is known, above all for things that are
// absent. finish() runs it for each equation in the group.
void finish_equation(NeGroup* g, const zelhost::EquationDecl& e) {
    const int32_t i = e.number;
    if (!e.range_declared) violate(g, i, -1, false, "ne_eqn_add_range", "no source range declared");
    // A negative flag means none was declared. Without it no form can be chosen, so the slot
    // checks below are skipped.
    if (e.linear < 0) {
        violate(g, i, -1, false, "ne_eqn_set_switched_linear", "no linear flag declared");
        return;
    }
    if (e.linear == 1 && !e.param_declared)
        violate(g, i, 0, false, "ne_eqn_set_param_method", "linear equation without EQN_PARAM_LINEAR_COEFFS");
    // The form follows from the flag and whether slot 0 is installed.
    const bool differential = e.has(0) || e.has(6);
    // Slot 6 alone also marks the equation as differential, so that a missing slot 0 is reported
    // instead of the equation passing as algebraic. With flag 0 and only slots 3 and 6 installed,
    // the nonlinear differential form is chosen, and slots 0, 1, 4, 7, 8, 9 and 11 are reported
    // missing.
    const Form* form = nullptr;
    for (const auto& f : forms())
        if (f.linear == e.linear && (std::find(f.slots.begin(), f.slots.end(), 0) != f.slots.end()) == differential) form = &f;
    if (form == nullptr) return;  // flag outside 0/1 was reported at the call
    for (int32_t s : form->slots)
        if (!e.has(s))
            violate(g, i, s, false, "ne_eqn_set_method",
                    zelhost::eqn_slot_name(s) + " missing for a " + form->name + " equation");
}

}  // namespace

namespace zelhost {

std::string eqn_slot_name(int32_t slot) {
    switch (slot) {
        case 0: return "EQN_DERIV_VALUES";
        case 1: return "EQN_PATTERN_1";
        case 3: return "EQN_RESIDUAL";
        case 4: return "EQN_RESIDUAL_FLAG";
        case 6: return "EQN_DERIV_FLAG";
        case 7: return "EQN_JAC_PATTERN";
        case 8: return "EQN_JAC_VALUES";
        case 9: return "EQN_PATTERN_9";
        case 11: return "EQN_DEP_PATTERN";
    }
    // Unknown numbers still get a readable text, so messages can be built before or without a slot
    // check.
    return "slot " + std::to_string(slot);
}
std::string group_slot_name(int32_t slot) {
    switch (slot) {
        case 0: return "GRP_ZC";
        case 1: return "GRP_MODES";
        case 9: return "GRP_ASSERTS";
        case 15: return "GRP_PATTERN_15";
    }
    // Reached in practice when ne_eqn_group_set_method names the next slot in a message before
    // is_group_slot() has tested it.
    return "group slot " + std::to_string(slot);
}

// Registers the address that handle() gives out, which ne_builder_add_group checks.
Recorder::Recorder() {
    std::lock_guard<std::mutex> l(Impl::mu());
    Impl::live().insert(this);
}
// Frees the groups, so model pointers returned by finish() end here. Clearing active() matters
// when the recorder dies between begin() and finish(): later stray calls then go to the unowned
// list and not to a dead object.
Recorder::~Recorder() {
    std::lock_guard<std::mutex> l(Impl::mu());
    Impl::drop_groups_of(this);
    Impl::live().erase(this);
    if (Impl::active() == this) Impl::active() = nullptr;
}
BuilderHandle Recorder::handle() { return reinterpret_cast<BuilderHandle>(this); }
// Makes this recorder the target of stray violations, replacing the previous one. Groups from
// earlier rounds are kept.
void Recorder::begin() {
    std::lock_guard<std::mutex> l(Impl::mu());
    Impl::active() = this;
}

// Ends one register_group round: picks the group that was added, runs the checks that need the
// complete declaration, and closes the group to further calls. Returns null if no group was added.
// The model stays owned by this recorder.
GroupModel* Recorder::finish(GroupHandle returned) {
    std::lock_guard<std::mutex> l(Impl::mu());
    if (Impl::active() == this) Impl::active() = nullptr;
    auto& mine = Impl::groups_of(this);
    NeGroup* g = nullptr;
    for (auto& c : mine)
        if (!c->model.finished) {
            // The first unfinished group is the one that gets checked, and each further one
            // becomes a stray violation. Groups finished in earlier rounds are passed over.
            if (g == nullptr) g = c.get();
            else stray_.push_back({-1, -1, false, "ne_builder_add_group", "a second group added in one register_group"});
        }
    if (g == nullptr) {
        stray_.push_back({-1, -1, false, "ne_builder_add_group", "register_group added no group"});
        return nullptr;
    }
    // The returned handle is only compared and printed, not followed, so any value may come in. A
    // wrong one is reported and the added group is checked all the same.
    if (returned != reinterpret_cast<GroupHandle>(g))
        stray_.push_back({-1, -1, false, "register_group",
                          "returned " + hex(returned) + ", not the group it added (" + hex(g) + ")"});
    // If the size call was the last call of all, no later enter() could notice the missing method,
    // so it is caught here.
    if (g->pending_size_slot >= 0) {
        violate(g, -1, g->pending_size_slot, true, "ne_eqn_group_set_method_size",
                "size of " + group_slot_name(g->pending_size_slot) + " not followed by its method");
        g->pending_size_slot = -1;
    }
    auto& m = g->model;
    // Steps 2 to 4 are required even when a table is empty, because the call itself is what
    // declares it empty.
    if (!m.tables.zc_ranges_declared) violate(g, -1, -1, false, "ne_eqn_group_set_zc_ranges", "never called (step 2)");
    if (!m.tables.zc_types_declared) violate(g, -1, -1, false, "ne_eqn_group_set_zc_types", "never called (step 3)");
    if (!m.tables.asserts_declared) violate(g, -1, -1, false, "ne_eqn_group_set_assert_info", "never called (step 4)");
    if (m.equations.empty()) violate(g, -1, -1, false, "ne_eqn_group_add_equation", "the group has no equation");
    for (const auto& e : m.equations) finish_equation(g, e);
    // Group methods present exactly where the tables say.
    const auto* zc = m.group_method(0);
    const auto* modes = m.group_method(1);
    const auto* asserts = m.group_method(9);
    const auto* p15 = m.group_method(15);
    const uint64_t nzc = m.tables.n_zc_infos, nas = m.tables.n_assert_infos;
    if (nzc > 0 && zc == nullptr) violate(g, -1, 0, true, "ne_eqn_group_set_method", "GRP_ZC missing for " + std::to_string(nzc) + " zero-crossings");
    if (nzc == 0 && zc != nullptr) violate(g, -1, 0, true, "ne_eqn_group_set_method", "GRP_ZC declared without zero-crossings");
    // The size must equal the number of infos, not of ranges: 3 infos with size 2 gives "size 2,
    // expected 3". A size of -1, stored when the size call was left out, becomes a huge unsigned
    // number here and so counts as a mismatch too.
    if (zc != nullptr && nzc > 0 && static_cast<uint64_t>(zc->size) != nzc)
        violate(g, -1, 0, true, "ne_eqn_group_set_method_size",
                "size " + std::to_string(zc->size) + ", expected " + std::to_string(nzc) + " (zero-crossing infos)");
    if (nas > 0 && asserts == nullptr) violate(g, -1, 9, true, "ne_eqn_group_set_method", "GRP_ASSERTS missing for " + std::to_string(nas) + " assertions");
    if (nas == 0 && asserts != nullptr) violate(g, -1, 9, true, "ne_eqn_group_set_method", "GRP_ASSERTS declared without assertions");
    if (asserts != nullptr && nas > 0 && static_cast<uint64_t>(asserts->size) != nas)
        violate(g, -1, 9, true, "ne_eqn_group_set_method_size",
                "size " + std::to_string(asserts->size) + ", expected " + std::to_string(nas) + " (assertion infos)");
    if (modes != nullptr && modes->size <= 0)
        violate(g, -1, 1, true, "ne_eqn_group_set_method_size", "GRP_MODES declared with size " + std::to_string(modes->size));
    // GRP_MODES is required as soon as there is a zero-crossing or an assertion. Having it without
    // either is not reported.
    if ((nzc > 0 || nas > 0) && modes == nullptr)
        violate(g, -1, 1, true, "ne_eqn_group_set_method", "zero-crossings or assertions without GRP_MODES");
    if (p15 == nullptr) violate(g, -1, 15, true, "ne_eqn_group_set_method", "GRP_PATTERN_15 missing");
    // Finds size calls whose method never came. Entries with size -1 were created by the method
    // call itself and are left out here.
    for (const auto& gm : m.group_methods)
        if (gm.fn == nullptr && gm.size >= 0)
            violate(g, -1, gm.slot, true, "ne_eqn_group_set_method", group_slot_name(gm.slot) + " has a size but no method");
    // Set after all checks. From now on enter() turns each further call on this group into a
    // violation and leaves its data unchanged.
    m.finished = true;
    return &m;
}

// ---- ParamSet ------------------------------------------------------------------
ParamSet::ParamSet() { enroll(); }
ParamSet::~ParamSet() {
    std::lock_guard<std::mutex> l(Impl::mu());
    Impl::live().erase(this);
}
// A copy has an address of its own and must be enrolled separately, or its source() would be taken
// for an unknown one. The lookup history is copied as well.
ParamSet::ParamSet(const ParamSet& o) : values_(o.values_), padded_(o.padded_), lookups_(o.lookups_) { enroll(); }
// Assignment leaves the address as it was, so there is nothing to enroll again.
ParamSet& ParamSet::operator=(const ParamSet& o) {
    values_ = o.values_;
    padded_ = o.padded_;
    lookups_ = o.lookups_;
    return *this;
}
void ParamSet::enroll() {
    std::lock_guard<std::mutex> l(Impl::mu());
    Impl::live().insert(this);
}
// Keeps two copies: the plain values and the padded buffer that lookup() hands out. Setting a name
// again replaces its buffer, so pointers obtained earlier for that name become invalid.
void ParamSet::set(const std::string& name, std::vector<double> values) {
    std::vector<double> padded = values;
    // Appends kPadding zeros, so reads up to that far past the last value yield 0.0. The size is
    // read here, before the values are moved away below.
    padded.resize(values.size() + kPadding, 0.0);
    values_[name] = std::move(values);
    padded_[name] = std::move(padded);
}
// Both maps must change together, since has() looks in one and lookup() in the other. Pointers
// handed out for this name become invalid.
void ParamSet::erase(const std::string& name) {
    values_.erase(name);
    padded_.erase(name);
}
bool ParamSet::has(const std::string& name) const { return values_.count(name) != 0; }
ParamSource ParamSet::source() const { return reinterpret_cast<ParamSource>(this); }
namespace {
// One clock for all parameter sets. While it is null, lookups are stamped with time 0.
std::atomic<ParamSet::Clock> g_lookup_clock{nullptr};
std::size_t lookup_time() {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // changes the clock in between.
    const ParamSet::Clock c = g_lookup_clock.load();
    return c != nullptr ? c() : 0;
}
}  // namespace
void ParamSet::set_clock(Clock clock) { g_lookup_clock.store(clock); }

// Records each request, failed ones included, and returns the padded values or null.
// ne_eqn_get_parameter calls it with the mutex held, so neither this method nor the clock function
// may take that mutex.
const double* ParamSet::lookup(const char* name) {
    if (name == nullptr) {
        // Null is handled first because a std::string cannot be built from it. The entry has an
        // empty name and the null flag set, which keeps it apart from a name that was not found.
        lookups_.push_back({"", false, true, lookup_time()});
        return nullptr;
    }
    auto it = padded_.find(name);
    lookups_.push_back({name, it != padded_.end(), false, lookup_time()});
    // The pointer leads into this set's own buffer and is good until the name is set again or
    // erased, or the set is destroyed.
    return it == padded_.end() ? nullptr : it->second.data();
}

std::vector<Violation> take_unowned_violations() {
    std::lock_guard<std::mutex> l(Impl::mu());
    std::vector<Violation> v;
    // Swapping empties the shared list, so each violation is handed out once.
    v.swap(Impl::unowned());
    return v;
}

}  // namespace zelhost

// ---- the C interface -----------------------------------------------------------
extern "C" {

GroupHandle ne_builder_add_group(BuilderHandle b) {
    std::lock_guard<std::mutex> l(Impl::mu());
    auto* r = reinterpret_cast<Recorder*>(b);
    if (b == nullptr || !Impl::is_live(b)) {
        // A bad handle is reported, but if a recorder is active the group is still created there,
        // so the plug-in's remaining calls can be recorded and checked. With no active recorder
        // the result is null.
        Impl::stray("ne_builder_add_group", b == nullptr ? "called with a null builder handle" : "called with an unknown builder handle");
        if (Impl::active() == nullptr) return nullptr;
        r = Impl::active();  // record it anyway, on the active builder
    }
    auto* g = new NeGroup;
    g->owner = r;
    g->model.handle = reinterpret_cast<GroupHandle>(g);
    g->model.trace.push_back("ne_builder_add_group()");
    // Runs before the new group is added, or the group would count itself as unfinished.
    for (auto* other : r->groups())
        if (!other->finished)
            Impl::add_stray(r, {-1, -1, false, "ne_builder_add_group", "called again before register_group returned"});
    // Ownership passes to the recorder's list here, and from this point the handle is accepted by
    // the other calls.
    Impl::add_group(r, g);
    return reinterpret_cast<GroupHandle>(g);
}

void ne_eqn_group_set_zc_ranges(GroupHandle gh, const SourceRange* ranges, uint64_t n_ranges, const DiagInfo* infos,
                                uint64_t n_infos) {
    constexpr const char* call = "ne_eqn_group_set_zc_ranges";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeGroup* g = Impl::group(gh, call);
    // The mask of allowed steps is just 1, so a repeated call gets an order violation from enter()
    // as well as the one below. The later values replace the earlier ones.
    if (g == nullptr || !enter(g, call, 2, {1})) return;
    auto& t = g->model.tables;
    if (t.zc_ranges_declared) violate(g, -1, -1, false, call, "called twice");
    t.zc_ranges_declared = true;
    // Only pointers and counts are stored. The tables themselves stay with the plug-in.
    t.zc_ranges = ranges;
    t.n_zc_ranges = n_ranges;
    t.zc_infos = infos;
    t.n_zc_infos = n_infos;
    table_pair(g, call, "zero-crossing range table", ranges, n_ranges);
    table_pair(g, call, "zero-crossing info table", infos, n_infos);
    g->model.trace.push_back(std::string(call) + "(" + hex(ranges) + ", " + std::to_string(n_ranges) + ", " + hex(infos) +
                             ", " + std::to_string(n_infos) + ")");
}

void ne_eqn_group_set_zc_types(GroupHandle gh, const DiagInfo* infos, uint64_t n_infos) {
    constexpr const char* call = "ne_eqn_group_set_zc_types";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeGroup* g = Impl::group(gh, call);
    if (g == nullptr || !enter(g, call, 3, {2})) return;
    auto& t = g->model.tables;
    if (t.zc_types_declared) violate(g, -1, -1, false, call, "called twice");
    t.zc_types_declared = true;
    t.zc_types = infos;
    t.n_zc_types = n_infos;
    table_pair(g, call, "zero-crossing info table", infos, n_infos);
    // Both calls must name the same info table with the same count. If the ranges call was skipped
    // there is nothing to compare with, and the order check has already reported the gap.
    if (t.zc_ranges_declared && (infos != t.zc_infos || n_infos != t.n_zc_infos))
        violate(g, -1, -1, false, call,
                "infos " + hex(infos) + " count " + std::to_string(n_infos) + " differ from ne_eqn_group_set_zc_ranges (" +
                    hex(t.zc_infos) + " count " + std::to_string(t.n_zc_infos) + ")");
    g->model.trace.push_back(std::string(call) + "(" + hex(infos) + ", " + std::to_string(n_infos) + ")");
}

void ne_eqn_group_set_assert_info(GroupHandle gh, const SourceRange* ranges, uint64_t n_ranges, const AssertInfo* infos,
                                  uint64_t n_infos) {
    constexpr const char* call = "ne_eqn_group_set_assert_info";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeGroup* g = Impl::group(gh, call);
    if (g == nullptr || !enter(g, call, 4, {3})) return;
    auto& t = g->model.tables;
    if (t.asserts_declared) violate(g, -1, -1, false, call, "called twice");
    t.asserts_declared = true;
    t.assert_ranges = ranges;
    t.n_assert_ranges = n_ranges;
    t.assert_infos = infos;
    // This count, not that of the ranges, decides in finish() whether GRP_ASSERTS is needed and
    // what its size must be.
    t.n_assert_infos = n_infos;
    table_pair(g, call, "assertion range table", ranges, n_ranges);
    table_pair(g, call, "assertion info table", infos, n_infos);
    g->model.trace.push_back(std::string(call) + "(" + hex(ranges) + ", " + std::to_string(n_ranges) + ", " + hex(infos) +
                             ", " + std::to_string(n_infos) + ")");
}

EquationHandle ne_eqn_group_add_equation(GroupHandle gh) {
    constexpr const char* call = "ne_eqn_group_add_equation";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeGroup* g = Impl::group(gh, call);
    if (g == nullptr) return nullptr;
    // Taken before enter(), so that an order violation carries the number the new equation would
    // have had.
    const int32_t index = static_cast<int32_t>(g->model.equations.size());
    if (!enter(g, call, 5, {4, 5}, index)) return nullptr;
    // Stage 3 means the linear flag call was reached. The violation is booked on the previous
    // equation, whose declaration is incomplete.
    if (!g->eq_stage.empty() && g->eq_stage.back() < 3)
        violate(g, index - 1, -1, false, call, "next equation added before this one's range and linear flag");
    zelhost::EquationDecl e;
    e.number = index;
    // The equation list, the stage list and the handle list grow together, so one index fits all
    // three.
    g->model.equations.push_back(e);
    g->eq_stage.push_back(1);
    g->eq_handles.push_back(std::make_unique<NeEquation>(NeEquation{g, index}));
    Impl::live().insert(g->eq_handles.back().get());
    g->model.trace.push_back(std::string(call) + "() -> eq " + std::to_string(index));
    return reinterpret_cast<EquationHandle>(g->eq_handles.back().get());
}

namespace {
// An equation call: the group must be in step 5 and the equation the latest.
zelhost::EquationDecl* eq_enter(NeEquation* e, const char* call, int stage, int32_t slot) {
    // Common entry of the per-equation calls: checks the group's step, then the equation's own
    // stage. Returns the declaration to fill in, or null if the group is finished. The pointer is
    // good until another equation is added.
    NeGroup* g = e->group;
    if (!enter(g, call, 5, {5}, e->index)) return nullptr;
    // Equations are declared one after another. With two equations present, a call for equation 0
    // gives 0 + 1 != 2 and is reported, yet its data is still recorded.
    if (e->index + 1 != static_cast<int32_t>(g->model.equations.size()))
        violate(g, e->index, slot, false, call,
                "called for equation " + std::to_string(e->index) + " after equation " +
                    std::to_string(g->model.equations.size() - 1) + " was added");
    int& cur = g->eq_stage[static_cast<size_t>(e->index)];
    static const char* names[] = {"", "ne_eqn_group_add_equation", "ne_eqn_add_range", "ne_eqn_set_switched_linear",
                                  "ne_eqn_set_param_method", "ne_eqn_set_method"};
    // A call may go one stage forward. Going from 3 to 5 is allowed too, because nonlinear
    // equations have no parameter method. From stage 1, the linear flag call (3) is reported with
    // "ne_eqn_add_range missing".
    if (stage < cur || (stage > cur + 1 && !(stage == 5 && cur == 3))) {
        const int missing = cur + 1;
        std::string what = std::string("out of order after ") + names[cur];
        if (stage > missing && missing <= 3) what += std::string(" (") + names[missing] + " missing)";
        if (!(stage == 5 && cur == 5)) violate(g, e->index, slot, false, call, what);
    } else if (stage == cur && stage != 5) {
        // Stage 5 is exempt, since an equation installs several methods in a row.
        violate(g, e->index, slot, false, call, "called twice");
    }
    // The stage only rises, so a late call does not hide what was already done.
    if (stage > cur) cur = stage;
    return &g->model.equations[static_cast<size_t>(e->index)];
}
}  // namespace

void ne_eqn_add_range(EquationHandle eh, const SourceRange* table, int32_t index) {
    constexpr const char* call = "ne_eqn_add_range";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeEquation* e = Impl::equation(eh, call);
    if (e == nullptr) return;
    auto* d = eq_enter(e, call, 2, -1);
    if (d == nullptr) return;
    NeGroup* g = e->group;
    d->range_declared = true;
    d->range_table = table;
    d->range_index = index;
    if (table == nullptr) violate(g, e->index, -1, false, call, "null range table");
    // The row in the range table must equal the equation's number, so equation 2 has to pass index
    // 2.
    if (index != e->index)
        violate(g, e->index, -1, false, call,
                "range index " + std::to_string(index) + ", expected the equation number " + std::to_string(e->index));
    // Equation 0 sets the table that the others are compared with. If it gave null, that was
    // reported then and no comparison is made.
    if (e->index > 0 && table != nullptr) {
        const auto& first = g->model.equations.front();
        if (first.range_table != nullptr && first.range_table != table)
            violate(g, e->index, -1, false, call, "range table " + hex(table) + " differs from equation 0's " + hex(first.range_table));
    }
    g->model.trace.push_back(std::string(call) + "(eq " + std::to_string(e->index) + ", " + hex(table) + ", " +
                             std::to_string(index) + ")");
}

void ne_eqn_set_switched_linear(EquationHandle eh, int32_t linear) {
    constexpr const char* call = "ne_eqn_set_switched_linear";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeEquation* e = Impl::equation(eh, call);
    if (e == nullptr) return;
    auto* d = eq_enter(e, call, 3, -1);
    if (d == nullptr) return;
    // Stored even when invalid. A value of 2 later matches no form in finish_equation(), and a
    // negative one is treated there as undeclared.
    d->linear = linear;
    if (linear != 0 && linear != 1)
        violate(e->group, e->index, -1, false, call, "linear flag " + std::to_string(linear) + " (0 or 1)");
    e->group->model.trace.push_back(std::string(call) + "(eq " + std::to_string(e->index) + ", " + std::to_string(linear) + ")");
}

void ne_eqn_set_param_method(EquationHandle eh, int32_t slot, ParamMethodFn fn) {
    constexpr const char* call = "ne_eqn_set_param_method";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeEquation* e = Impl::equation(eh, call);
    if (e == nullptr) return;
    auto* d = eq_enter(e, call, 4, slot);
    if (d == nullptr) return;
    NeGroup* g = e->group;
    if (d->param_declared) violate(g, e->index, slot, false, call, "called twice");
    d->param_declared = true;
    d->param_slot = slot;
    d->coefficients = fn;
    if (slot != 0) violate(g, e->index, slot, false, call, "parameter-method slot " + std::to_string(slot) + " (only 0 exists)");
    if (fn == nullptr) violate(g, e->index, slot, false, call, "null function");
    // Depends on the linear flag having been declared first. A flag not yet set is negative and is
    // left to the order check.
    if (d->linear == 0) violate(g, e->index, slot, false, call, "EQN_PARAM_LINEAR_COEFFS on a nonlinear equation");
    g->model.trace.push_back(std::string(call) + "(eq " + std::to_string(e->index) + ", " + std::to_string(slot) + ", " +
                             fnhex(fn) + ")");
}

void ne_eqn_set_method(EquationHandle eh, int32_t slot, MethodFn fn) {
    constexpr const char* call = "ne_eqn_set_method";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeEquation* e = Impl::equation(eh, call);
    if (e == nullptr) return;
    auto* d = eq_enter(e, call, 5, slot);
    if (d == nullptr) return;
    NeGroup* g = e->group;
    const int32_t i = e->index;
    g->model.trace.push_back(std::string(call) + "(eq " + std::to_string(i) + ", " + std::to_string(slot) + ", " + fnhex(fn) + ")");
    // Must return before the slot is used as an index further down. The trace line above is
    // already written, so rejected calls show up there too.
    if (!is_eqn_slot(slot)) {
        violate(g, i, slot, false, call, "slot " + std::to_string(slot) + " is not an equation method slot");
        return;
    }
    if (fn == nullptr) violate(g, i, slot, false, call, "null function");
    // A slot is compared with the one passed last: 7 after 8 gives "EQN_JAC_PATTERN after
    // EQN_JAC_VALUES (slots ascend)". A repeated slot is reported as a duplicate instead.
    if (d->has(slot)) violate(g, i, slot, false, call, zelhost::eqn_slot_name(slot) + " installed twice");
    else if (!d->slot_order.empty() && d->slot_order.back() > slot)
        violate(g, i, slot, false, call,
                zelhost::eqn_slot_name(slot) + " after " + zelhost::eqn_slot_name(d->slot_order.back()) + " (slots ascend)");
    if (d->linear == 1 && (slot == 3 || slot == 4 || slot == 8))
        violate(g, i, slot, false, call, zelhost::eqn_slot_name(slot) + " not allowed on a linear equation");
    // As slots ascend, the slot that 4 or 6 depends on must already be installed at this point.
    if (slot == 4 && !d->has(3)) violate(g, i, slot, false, call, "EQN_RESIDUAL_FLAG without EQN_RESIDUAL");
    if (slot == 6 && !d->has(0)) violate(g, i, slot, false, call, "EQN_DERIV_FLAG without EQN_DERIV_VALUES");
    // A null function is not stored, so it does not overwrite one installed earlier. The slot
    // still enters slot_order for the next order check.
    if (fn != nullptr) d->slots[static_cast<size_t>(slot)] = fn;
    d->slot_order.push_back(slot);
}

void ne_eqn_group_set_method_size(GroupHandle gh, int32_t slot, int32_t size) {
    constexpr const char* call = "ne_eqn_group_set_method_size";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeGroup* g = Impl::group(gh, call);
    if (g == nullptr || !enter(g, call, 6, {5, 6})) return;
    g->model.trace.push_back(std::string(call) + "(" + std::to_string(slot) + ", " + std::to_string(size) + ")");
    if (!is_group_slot(slot)) {
        violate(g, -1, slot, true, call, "slot " + std::to_string(slot) + " is not a group method slot");
        return;
    }
    if (g->model.group_method(slot) != nullptr) violate(g, -1, slot, true, call, zelhost::group_slot_name(slot) + " declared twice");
    else if (slot < g->last_group_slot)
        violate(g, -1, slot, true, call,
                zelhost::group_slot_name(slot) + " after " + zelhost::group_slot_name(g->last_group_slot) + " (slots ascend)");
    if (size < 0) violate(g, -1, slot, true, call, "negative size " + std::to_string(size));
    if (slot == 15 && size != 0) violate(g, -1, slot, true, call, "GRP_PATTERN_15 size " + std::to_string(size) + ", expected 0");
    // Takes the maximum, so a slot that comes too late does not lower the bar for those after it.
    g->last_group_slot = std::max(g->last_group_slot, slot);
    // The entry starts without a function, and the method call that must follow fills it in. A
    // repeated slot gets a second entry.
    g->model.group_methods.push_back({slot, size, nullptr});
    g->pending_size_slot = slot;
}

void ne_eqn_group_set_method(GroupHandle gh, int32_t slot, MethodFn fn) {
    constexpr const char* call = "ne_eqn_group_set_method";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeGroup* g = Impl::group(gh, call);
    if (g == nullptr) return;
    // Remembered and then cleared before enter(), which would otherwise report the same lapse
    // again. Here the message can name both the waiting slot and the one that came.
    const int32_t pending = g->pending_size_slot;
    if (pending >= 0 && pending != slot) {
        violate(g, -1, pending, true, "ne_eqn_group_set_method_size",
                "size of " + zelhost::group_slot_name(pending) + " not immediately followed by its method (next: " +
                    zelhost::group_slot_name(slot) + ")");
    }
    g->pending_size_slot = -1;
    if (!enter(g, call, 6, {5, 6})) return;
    g->model.trace.push_back(std::string(call) + "(" + std::to_string(slot) + ", " + fnhex(fn) + ")");
    if (!is_group_slot(slot)) {
        violate(g, -1, slot, true, call, "slot " + std::to_string(slot) + " is not a group method slot");
        return;
    }
    if (fn == nullptr) violate(g, -1, slot, true, call, "null function");
    // No matching size call came just before. After a size for slot 0 and then a method for slot
    // 1, slot 0 is reported above and slot 1 here. An entry with size -1 is made if there is none,
    // so the function is still recorded.
    if (pending != slot) {
        violate(g, -1, slot, true, call, zelhost::group_slot_name(slot) + " method without its size call before it");
        if (g->model.group_method(slot) == nullptr) g->model.group_methods.push_back({slot, -1, nullptr});
        g->last_group_slot = std::max(g->last_group_slot, slot);
    }
    // Fills each entry for the slot, as repeated size calls may have made several. An existing
    // function is reported and then replaced by the new one.
    for (auto& m : g->model.group_methods)
        if (m.slot == slot) {
            if (m.fn != nullptr) violate(g, -1, slot, true, call, zelhost::group_slot_name(slot) + " method installed twice");
            m.fn = fn;
        }
}

void ne_eqn_group_set_setup_cleanup_fcn(GroupHandle gh, SetupFn setup, CleanupFn cleanup) {
    constexpr const char* call = "ne_eqn_group_set_setup_cleanup_fcn";
    std::lock_guard<std::mutex> l(Impl::mu());
    NeGroup* g = Impl::group(gh, call);
    // Step 7 is accepted only after step 6, so at least one group method call must come before it.
    // Group or equation calls made afterwards are reported as out of order.
    if (g == nullptr || !enter(g, call, 7, {6})) return;
    auto& m = g->model;
    if (m.setup_declared) violate(g, -1, -1, false, call, "called twice");
    m.setup_declared = true;
    m.setup = setup;
    m.cleanup = cleanup;
    if (setup == nullptr) violate(g, -1, -1, false, call, "null setup function");
    if (cleanup == nullptr) violate(g, -1, -1, false, call, "null cleanup function");
    m.trace.push_back(std::string(call) + "(" + fnhex(setup) + ", " + fnhex(cleanup) + ")");
}

const double* ne_eqn_get_parameter(ParamSource src, const char* name) {
    std::lock_guard<std::mutex> l(Impl::mu());
    // Parameter sets enroll themselves in live(), so one that has been destroyed is recognised by
    // its address before it is used.
    if (src == nullptr || !Impl::is_live(src)) {
        Impl::stray("ne_eqn_get_parameter", src == nullptr ? "called with a null parameter source" : "called with an unknown parameter source");
        return nullptr;
    }
    // The handle comes from the const method source(), but lookup() appends to the set's history,
    // so the const is removed here. The mutex held in this function covers that change.
    auto* set = const_cast<zelhost::ParamSet*>(reinterpret_cast<const zelhost::ParamSet*>(src));
    return set->lookup(name);
}

}  // extern "C"
