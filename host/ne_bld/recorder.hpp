// The stand-in equation builder (libne_bld): its C++ side.
//
// The C functions of zel/host_api.h (ne_builder_add_group ... ne_eqn_get_parameter)
// write into the objects declared here. A Recorder is a BuilderHandle: the
// host makes one, hands recorder.handle() to a plug-in's register_group and
// afterwards calls recorder.finish(returned_group). Every call the plug-in
// makes is recorded into a GroupModel; nothing the plug-in passes is trusted:
// every departure from the declaration protocol becomes a Violation and the
// call is recorded as far as it can be, never crashing the host.
//
// The protocol checked (register_group, in this order):
//   step 1  ne_builder_add_group(builder)                  exactly once
//   step 2  ne_eqn_group_set_zc_ranges(g, ranges, nr, infos, ni)
//   step 3  ne_eqn_group_set_zc_types(g, infos, ni)          the same infos and count as step 2
//   step 4  ne_eqn_group_set_assert_info(g, ranges, nr, infos, ni)
//   step 5  per equation i = 0, 1, ...:
//             ne_eqn_group_add_equation(g)
//             ne_eqn_add_range(e, table, i)                index == equation number, one table for all
//             ne_eqn_set_switched_linear(e, 0 or 1)
//             ne_eqn_set_param_method(e, 0, fn)             linear equations only
//             ne_eqn_set_method(e, slot, fn)                ascending slots of one of the four forms
//   step 6  per group slot 0, 1, 9, 15 (ascending): ne_eqn_group_set_method_size(g, slot, n)
//           immediately followed by ne_eqn_group_set_method(g, slot, fn); slot 15 always, size 0
//   step 7  ne_eqn_group_set_setup_cleanup_fcn(g, setup, cleanup)   at most once, both non-null
//   step 8  register_group returns g
// Tables: a pointer is null exactly when its count is 0.
//
// Thread use: the recorder is for the host's own thread; handles are checked
// against a registry of live objects, so a stale or foreign handle is a
// Violation, not a crash.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "export.hpp"

namespace zelhost {

// One departure from the protocol. equation is -1 for group-level calls,
// slot -1 when no slot is concerned; call names the ne_* function.
struct Violation {
    int32_t equation = -1;
    int32_t slot = -1;
    bool group_slot = false;  // slot is a GroupMethod (else an EqnMethod / the param slot)
    std::string call;
    std::string what;
};

// The slots an equation may install (EqnMethod numbers 0..11).
inline constexpr int32_t kEqnSlotCount = 12;

// One equation as declared. A field keeps its "absent" value when the call
// that sets it never came.
struct EquationDecl {
    int32_t number = 0;
    bool range_declared = false;
    const SourceRange* range_table = nullptr;  // as passed (may be null: a Violation)
    int32_t range_index = -1;
    int32_t linear = -1;  // -1: ne_eqn_set_switched_linear never called; else the value passed
    bool param_declared = false;
    int32_t param_slot = -1;
    ParamMethodFn coefficients = nullptr;
    std::array<MethodFn, kEqnSlotCount> slots{};  // installed function per slot, null = none
    std::vector<int32_t> slot_order;              // slots in the order of the calls (repeats kept)

    bool has(int32_t slot) const { return slot >= 0 && slot < kEqnSlotCount && slots[static_cast<size_t>(slot)]; }
    MethodFn method(int32_t slot) const { return has(slot) ? slots[static_cast<size_t>(slot)] : nullptr; }
    bool is_linear() const { return linear == 1; }
    bool is_differential() const { return has(0); }
    // The equation's own range, when the table and index were usable (else null).
    const SourceRange* range() const {
        return (range_table != nullptr && range_index >= 0) ? range_table + range_index : nullptr;
    }
};

// One group method as declared (slot 0 GRP_ZC, 1 GRP_MODES, 9 GRP_ASSERTS, 15 GRP_PATTERN_15).
struct GroupMethodDecl {
    int32_t slot = -1;
    int32_t size = -1;  // -1: no size call
    MethodFn fn = nullptr;
};

// The tables of steps 2-4 as passed.
struct GroupTables {
    bool zc_ranges_declared = false, zc_types_declared = false, asserts_declared = false;
    const SourceRange* zc_ranges = nullptr;
    uint64_t n_zc_ranges = 0;
    const DiagInfo* zc_infos = nullptr;  // from step 2
    uint64_t n_zc_infos = 0;
    const DiagInfo* zc_types = nullptr;  // from step 3
    uint64_t n_zc_types = 0;
    const SourceRange* assert_ranges = nullptr;
    uint64_t n_assert_ranges = 0;
    const AssertInfo* assert_infos = nullptr;
    uint64_t n_assert_infos = 0;
};

// Everything one register_group call declared.
struct GroupModel {
    GroupHandle handle = nullptr;  // what ne_builder_add_group returned
    GroupTables tables;
    std::vector<EquationDecl> equations;
    std::vector<GroupMethodDecl> group_methods;  // in declaration order (one entry per slot)
    bool setup_declared = false;
    SetupFn setup = nullptr;
    CleanupFn cleanup = nullptr;
    // Every call, one line each, with its arguments (pointers as hex): the
    // exact declaration, comparable between two registrations.
    std::vector<std::string> trace;
    std::vector<Violation> violations;
    bool finished = false;

    const GroupMethodDecl* group_method(int32_t slot) const {
        for (const auto& m : group_methods)
            if (m.slot == slot) return &m;
        return nullptr;
    }
    // Size of a declared group method, 0 when it is absent.
    int32_t group_size(int32_t slot) const {
        const auto* m = group_method(slot);
        return (m != nullptr && m->size > 0) ? m->size : 0;
    }
    MethodFn group_fn(int32_t slot) const {
        const auto* m = group_method(slot);
        return m != nullptr ? m->fn : nullptr;
    }
};

// A BuilderHandle. Not copyable; its groups live as long as it does.
class ZELHOST_BLD_API Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    BuilderHandle handle();

    // Makes this recorder the one that receives calls with unknown or null
    // handles (stray calls) until finish(). Call before register_group.
    void begin();
    // Called with what register_group returned: checks that exactly one group
    // was added and returned, and that nothing the protocol requires is
    // missing (steps 2-4, range, linear flag, the form's slots, group slot 15,
    // sizes with their methods). Returns the group (null when none was added).
    GroupModel* finish(GroupHandle returned);

    // Every group added through this builder, in order.
    const std::vector<GroupModel*>& groups() const { return groups_; }
    // Calls with a null or unknown handle while this recorder was active, and
    // problems of the registration as a whole (no group, a second group, a
    // returned handle that is not the group).
    const std::vector<Violation>& stray() const { return stray_; }

    struct Impl;

private:
    std::vector<GroupModel*> groups_;
    std::vector<Violation> stray_;
    friend struct Impl;
};

// The host's parameter set: name -> values, handed to a SetupFn as its
// ParamSource. Lookups through ne_eqn_get_parameter are recorded (name, in
// order, found or not) so a check can tell "each parameter looked up once, in
// order". The values of a parameter are followed by kPadding zeros, so a
// plug-in that reads more elements than were supplied reads 0.0, not foreign
// memory; the count supplied is recorded with each lookup.
class ZELHOST_BLD_API ParamSet {
public:
    static constexpr std::size_t kPadding = 16;

    struct Lookup {
        std::string name;  // "" when the plug-in passed a null name
        bool found = false;
        bool null_name = false;
        std::size_t clock = 0;  // the lookup clock's value when it was made (see set_clock)
    };
    // A process-wide clock read at each lookup, to order lookups against other
    // events (the loader uses the allocator's call count). Null: 0.
    using Clock = std::size_t (*)();
    static void set_clock(Clock clock);

    ParamSet();
    ~ParamSet();
    ParamSet(const ParamSet& other);
    ParamSet& operator=(const ParamSet& other);

    void set(const std::string& name, std::vector<double> values);
    void erase(const std::string& name);
    bool has(const std::string& name) const;
    const std::map<std::string, std::vector<double>>& values() const { return values_; }

    // The handle for a SetupFn; valid while this object lives.
    ParamSource source() const;
    const std::vector<Lookup>& lookups() const { return lookups_; }
    void clear_lookups() { lookups_.clear(); }

    // Used by ne_eqn_get_parameter.
    const double* lookup(const char* name);

private:
    std::map<std::string, std::vector<double>> values_;
    std::map<std::string, std::vector<double>> padded_;
    std::vector<Lookup> lookups_;
    void enroll();
};

// Calls with handles that no live Recorder or ParamSet owns, made while no
// Recorder was active (between registrations). Cleared by the call.
ZELHOST_BLD_API std::vector<Violation> take_unowned_violations();

// Readable names of slots: "EQN_JAC_PATTERN", "GRP_MODES", "EQN_PARAM_LINEAR_COEFFS";
// "slot <n>" for numbers outside the catalogue.
ZELHOST_BLD_API std::string eqn_slot_name(int32_t slot);
ZELHOST_BLD_API std::string group_slot_name(int32_t slot);

}  // namespace zelhost
