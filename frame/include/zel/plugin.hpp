// The frame: from one constexpr Component it builds the static tables the host
// receives, register_group with its fixed call order, and setup/cleanup.
//
// A component's plugin.cpp ends with ZEL_PLUGIN(the_component), which defines
// the plug-in's only export, zelFunction.
#pragma once

#include <array>
#include <utility>

#include "zel/component.hpp"

namespace zel {

inline constexpr const char kEmpty[] = "";

constexpr SourceRange to_source_range(const char* file, const Range& r) {
    if (!r.located) return SourceRange{kEmpty, 0, 0, 0, 0, 0};
    return SourceRange{file, r.begin_line, r.begin_col, r.end_line, r.end_col, 0};
}

// Methods shared by every plug-in.
void write_flag_one(const EvalInputs*, void* out);   // EQN_RESIDUAL_FLAG
void write_flag_zero(const EvalInputs*, void* out);  // EQN_DERIV_FLAG

// The run-time view of a component's declaration, with the static tables the
// host is given. Used by register_group and by tools that describe a plug-in.
struct Declaration {
    const Component* component;
    const SourceRange* equation_ranges;
    const SourceRange* zc_ranges;
    uint64_t n_zc_ranges;
    const DiagInfo* zc_infos;
    uint64_t n_zc_infos;
    const SourceRange* assert_ranges;
    const AssertInfo* assert_infos;
    uint64_t n_asserts;
    SetupFn setup;      // null without parameters
    CleanupFn cleanup;  // null without parameters
};

// register_group's call sequence for a declaration.
GroupHandle register_declaration(const Declaration& d, BuilderHandle b);

// Setup from the parameter table: one zero-filled block of 8 x length bytes,
// then one lookup per parameter in table order; a found parameter's first
// count values are copied, an absent one leaves 0.0. Nothing is validated.
// Inline, so that a plug-in without parameters references no allocator.
inline double* setup_block(std::span<const Parameter> params, ParamSource src) {
    const std::size_t length = static_cast<std::size_t>(block_length(params));
    auto* block = static_cast<double*>(vql_calloc(1, sizeof(double) * length));
    if (block == nullptr) return nullptr;  // nothing looked up, nothing written
    std::size_t slot = 0;
    for (const Parameter& p : params) {
        const double* values = ne_eqn_get_parameter(src, p.name);
        if (values != nullptr)
            for (int32_t k = 0; k < p.count; ++k) block[slot + static_cast<std::size_t>(k)] = values[k];
        slot += static_cast<std::size_t>(p.count);
    }
    return block;
}

// Declaration rules checked at compile time for every component (free
// functions, so that Plugin's static_asserts can call them in its body).
constexpr bool errors_before_warnings(const Component& c) {
    bool warned = false;
    for (const auto& a : c.assertions) {
        if (message_of(a.check).kind == 1) warned = true;
        else if (warned) return false;
    }
    return true;
}
constexpr bool equations_complete(const Component& c) {
    for (const auto& e : c.equations) {
        const bool lin = is_linear(e.form), dif = is_differential(e.form);
        if (lin != (e.coefficients != nullptr)) return false;
        if (lin == (e.residual != nullptr) || lin == (e.jacobian != nullptr)) return false;
        if (dif != (e.derivative_coefficients != nullptr) || dif != (e.derivatives.size > 0)) return false;
    }
    return true;
}

namespace detail {
constexpr std::size_t name_length(const char* s) {
    std::size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}
// Instantiated for each variable with its index and the letters of its name,
// so that the compiler's message names the variable that sits at x[0] or x[1].
template <int32_t Index, char... Name>
struct variable_at_x0_or_x1 {
    static_assert(Index >= 2,
                  "a variable of the table sits at x[0] or x[1], which belong to the host: a component's variables start at "
                  "x[2] (the index and the letters of the variable's name are this template's arguments)");
    static constexpr bool ok = true;
};
template <const Component& C, std::size_t I, std::size_t... K>
constexpr bool variable_after_x1(std::index_sequence<K...>) {
    return variable_at_x0_or_x1<C.variables[I].index, C.variables[I].name[K]...>::ok;
}
template <const Component& C, std::size_t... I>
constexpr bool variables_after_x1(std::index_sequence<I...>) {
    return (variable_after_x1<C, I>(std::make_index_sequence<name_length(C.variables[I].name)>{}) && ...);
}
}  // namespace detail

template <const Component& C>
struct Plugin {
    static constexpr std::size_t kEquations = C.equations.size();
    static constexpr std::size_t kZcInfos = C.zero_crossings.size();
    static constexpr std::size_t kAsserts = C.assertions.size();
    static constexpr std::size_t kZcRanges = [] {
        std::size_t n = 0;
        for (const auto& z : C.zero_crossings) n += static_cast<std::size_t>(z.range_count);
        return n;
    }();

    static_assert(kEquations > 0, "a group has at least one equation");
    static_assert((kZcInfos == 0 && kAsserts == 0) || C.modes.size > 0,
                  "a group with zero-crossings or assertions has modes");
    static_assert((kZcInfos == 0) == (C.zc_signals == nullptr), "zero-crossings need their signal method");
    static_assert((kAsserts == 0) == (C.assert_results == nullptr), "assertions need their result method");
    static_assert((C.modes.size == 0) == (C.modes.fn == nullptr), "modes need their method");
    static_assert(errors_before_warnings(C), "error checks come before warnings");
    static_assert(equations_complete(C), "each equation installs exactly the methods of its form");
    static_assert(detail::variables_after_x1<C>(std::make_index_sequence<C.variables.size()>{}),
                  "every variable of the table sits at x[2] or above");

    static constexpr std::array<SourceRange, kEquations> equation_ranges = [] {
        std::array<SourceRange, kEquations> r{};
        for (std::size_t i = 0; i < kEquations; ++i) r[i] = to_source_range(C.qualified_name, C.equations[i].range);
        return r;
    }();
    static constexpr std::array<SourceRange, kZcRanges> zc_ranges = [] {
        std::array<SourceRange, kZcRanges> r{};
        std::size_t n = 0;
        for (const auto& z : C.zero_crossings)
            for (int32_t k = 0; k < z.range_count; ++k) r[n++] = to_source_range(C.qualified_name, z.ranges[k]);
        return r;
    }();
    static constexpr std::array<DiagInfo, kZcInfos> zc_infos = [] {
        std::array<DiagInfo, kZcInfos> r{};
        int64_t first = 0;
        for (std::size_t i = 0; i < kZcInfos; ++i) {
            const auto& z = C.zero_crossings[i];
            r[i] = DiagInfo{kEmpty, z.range_count, first, kEmpty, kEmpty, static_cast<int64_t>(z.kind)};
            first += z.range_count;
        }
        return r;
    }();
    static constexpr std::array<SourceRange, kAsserts> assert_ranges = [] {
        std::array<SourceRange, kAsserts> r{};
        for (std::size_t i = 0; i < kAsserts; ++i) r[i] = to_source_range(C.qualified_name, C.assertions[i].range);
        return r;
    }();
    static constexpr std::array<AssertInfo, kAsserts> assert_infos = [] {
        std::array<AssertInfo, kAsserts> r{};
        for (std::size_t i = 0; i < kAsserts; ++i) {
            const Message m = message_of(C.assertions[i].check);
            r[i] = AssertInfo{DiagInfo{kEmpty, 1, static_cast<int64_t>(i), kEmpty, kEmpty, m.kind}, m.text,
                              m.identifier};
        }
        return r;
    }();

    static constexpr bool kHasParams = !C.parameters.empty();
    static double* setup(ParamSource src) { return setup_block(C.parameters, src); }
    static void cleanup(double* block) { vql_free(block); }
    static constexpr SetupFn setup_fn() {
        if constexpr (kHasParams) return &setup;
        else return nullptr;
    }
    static constexpr CleanupFn cleanup_fn() {
        if constexpr (kHasParams) return &cleanup;
        else return nullptr;
    }

    static const Declaration& declaration() {
        static constexpr Declaration d{
            &C,
            equation_ranges.data(),
            kZcRanges ? zc_ranges.data() : nullptr,
            kZcRanges,
            kZcInfos ? zc_infos.data() : nullptr,
            kZcInfos,
            kAsserts ? assert_ranges.data() : nullptr,
            kAsserts ? assert_infos.data() : nullptr,
            kAsserts,
            setup_fn(),
            cleanup_fn(),
        };
        return d;
    }

    static GroupHandle register_group(BuilderHandle b) { return register_declaration(declaration(), b); }
};

}  // namespace zel

// The declaration of the component linked into this binary (for tools and tests
// that link a component directly rather than loading its plug-in).
const zel::Declaration& zel_linked_declaration();

// Defines the plug-in's only export. zelFunction stores register_group into the
// third field of the host's record and does nothing else.
#define ZEL_PLUGIN(component)                                                                  \
    extern "C" ZEL_DLL_EXPORT void zelFunction(EntryRecord* record) {                          \
        record->register_group = &::zel::Plugin<component>::register_group;                    \
    }                                                                                          \
    const ::zel::Declaration& zel_linked_declaration() { return ::zel::Plugin<component>::declaration(); }
