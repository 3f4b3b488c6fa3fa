// How a component describes itself: constexpr tables of variables, parameters,
// equations, modes, zero-crossings and assertions. The frame (plugin.hpp)
// turns one such description into the host's registration call sequence,
// the setup/cleanup pair and the manifest entry; no component calls the
// builder itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>

#include "zel/host_api.h"

namespace zel {

// ---- method slots ------------------------------------------------------------
enum EqnMethod : int32_t {
    EQN_DERIV_VALUES = 0,   // differential: k doubles m_1..m_k
    EQN_PATTERN_1 = 1,      // every equation: empty list
    EQN_RESIDUAL = 3,       // nonlinear: F(x)
    EQN_RESIDUAL_FLAG = 4,  // with slot 3: one byte, 1
    EQN_DERIV_FLAG = 6,     // with slot 0: one byte, 0
    EQN_JAC_PATTERN = 7,    // every equation: variables F reads (empty for linear)
    EQN_JAC_VALUES = 8,     // nonlinear: dF/dx[j] in slot-7 order
    EQN_PATTERN_9 = 9,      // every equation: empty list
    EQN_DEP_PATTERN = 11,   // every equation: slot-7 list, or non-constant-zero row entries
};
enum ParamMethod : int32_t { EQN_PARAM_LINEAR_COEFFS = 0 };
enum GroupMethod : int32_t { GRP_ZC = 0, GRP_MODES = 1, GRP_ASSERTS = 9, GRP_PATTERN_15 = 15 };

enum class Form { LinearAlgebraic, LinearDifferential, NonlinearAlgebraic, NonlinearDifferential };
constexpr bool is_linear(Form f) { return f == Form::LinearAlgebraic || f == Form::LinearDifferential; }
constexpr bool is_differential(Form f) { return f == Form::LinearDifferential || f == Form::NonlinearDifferential; }
constexpr const char* form_name(Form f) {
    switch (f) {
        case Form::LinearAlgebraic: return "linear algebraic";
        case Form::LinearDifferential: return "linear differential";
        case Form::NonlinearAlgebraic: return "nonlinear algebraic";
        case Form::NonlinearDifferential: return "nonlinear differential";
    }
    return "";
}

// ---- index lists ---------------------------------------------------------------
// A constant IndexList: its items (for tables and the manifest) and the method
// that writes it, terminator -1 included. Made by zel::list<3, 4, 5>.
struct IndexList {
    MethodFn write;
    const int32_t* items;  // size entries followed by -1
    int32_t size;
    constexpr std::span<const int32_t> span() const { return {items, static_cast<std::size_t>(size)}; }
    constexpr bool contains(int32_t v) const {
        for (int32_t i = 0; i < size; ++i)
            if (items[i] == v) return true;
        return false;
    }
};

namespace detail {
// Strictly ascending, and never x[0] or x[1]. A free function, so that the
// check can run inside the class that holds the items.
template <std::size_t K>
constexpr bool ascending_indices(const int32_t (&items)[K]) {
    int32_t prev = 1;  // x[0] and x[1] never appear
    for (std::size_t k = 0; k + 1 < K; ++k) {
        if (items[k] <= prev) return false;
        prev = items[k];
    }
    return true;
}

template <int32_t... I>
struct ListData {
    static constexpr int32_t items[] = {I..., -1};
    static_assert(ascending_indices(items), "an index list is strictly ascending and never names x[0] or x[1]");
    static void write(const EvalInputs*, void* out) {
        auto* o = static_cast<int32_t*>(out);
        for (int32_t v : items) *o++ = v;
    }
};
}  // namespace detail

template <int32_t... I>
inline constexpr IndexList list{&detail::ListData<I...>::write, detail::ListData<I...>::items,
                                static_cast<int32_t>(sizeof...(I))};
inline constexpr IndexList empty_list = list<>;

// ---- source locations ----------------------------------------------------------
// A range in the component's own source file (line:column - line:column), or
// kUnlocated for a generated check without a source location.
struct Range {
    int64_t begin_line = 0, begin_col = 0, end_line = 0, end_col = 0;
    bool located = true;
};
inline constexpr Range kUnlocated{0, 0, 0, 0, false};

// ---- tables --------------------------------------------------------------------
// What a variable is to the network around the component.
enum class VarKind : uint8_t {
    Internal,    // computed inside the component, not meant to be connected
    Across,      // a port potential: a voltage, an angular velocity, an angle
    ThroughIn,   // a port flow counted from the node into the component (a current, a torque)
    ThroughOut,  // a port flow counted out of the component into the node
    Input,       // a signal the network supplies (a command, a reference)
    State,       // a differentiated variable of the component's own
    Output,      // a signal the component computes for others to read
};

struct Variable {
    int32_t index;
    const char* name;        // a short name of its role, used by the manifest and netlists
    VarKind kind = VarKind::Internal;
    const char* unit = "";   // SI in ASCII: "A", "V", "Wb", "rad", "rad/s", "N*m", "kg*m^2", "s", "Hz", "Ohm", "H", "1" (dimensionless)
    const char* meaning = "";  // one line
    double nominal = 1.0;    // typical magnitude, scales the solver's absolute tolerance
};

struct Parameter {
    const char* name;        // exact, case-sensitive
    int32_t count = 1;       // elements: 1 for a scalar, k for a vector
    const char* unit = "";
    const char* meaning = "";
    bool read = true;        // some method reads it (false: stored and read by nothing)
};

// Slot of a parameter in the block, by name (compile time).
constexpr int32_t slot_of(std::span<const Parameter> params, std::string_view name) {
    int32_t slot = 0;
    for (const auto& p : params) {
        if (name == p.name) return slot;
        slot += p.count;
    }
    throw "unknown parameter";  // not a constant expression: a compile error
}
constexpr int32_t block_length(std::span<const Parameter> params) {
    int32_t n = 0;
    for (const auto& p : params) n += p.count;
    return n;
}

struct Equation {
    Form form;
    Range range;
    // Nonlinear: the variables F reads (slots 7 and 11). Linear: the
    // coefficient entries that are not the constant 0.0 (slot 11; slot 7 is empty).
    IndexList pattern;
    MethodFn residual = nullptr;             // nonlinear: 1 double
    MethodFn jacobian = nullptr;             // nonlinear: pattern.size doubles
    ParamMethodFn coefficients = nullptr;    // linear: N doubles
    MethodFn derivative_coefficients = nullptr;  // differential: one double per derivative variable
    // Differential: v_1 < ... < v_k whose time derivatives the equation carries.
    // Not declared to the host (slot 1 stays empty); recorded in the manifest.
    IndexList derivatives = empty_list;
};

enum class ZcKind : int64_t { NonStrict = 0, Strict = 1, Mixed = 2 };

struct ZeroCrossing {
    ZcKind kind;
    Range ranges[2];
    int32_t range_count;
    constexpr ZeroCrossing(ZcKind k, std::initializer_list<Range> r) : kind(k), ranges{}, range_count(0) {
        for (const Range& x : r) ranges[range_count++] = x;
    }
};

enum class Check { NonZero, NonNegative, SmallNegative };
struct Message {
    int64_t kind;  // 0 error, 1 warning
    const char* text;
    const char* identifier;
};
constexpr Message message_of(Check c) {
    switch (c) {
        case Check::NonZero:
            return {0, "Input must be non zero", "equation_language:matrix:NonZeroInputRequired"};
        case Check::NonNegative:
            return {0, "Input must be non negative", "equation_language:matrix:NonNegativeInputRequired"};
        case Check::SmallNegative:
            return {1,
                    "A small negative input is detected, while nonnegative value is expected. Please tighten "
                    "consistency tolerance and/or check for potential modeling errors.",
                    "equation_language:matrix:SmallNegativeInputWarn"};
    }
    return {};
}

struct Assertion {
    Check check;
    Range range;
};

// A group method with its output length.
struct GroupFn {
    int32_t size = 0;
    MethodFn fn = nullptr;
};

// The whole description of one component.
struct Component {
    const char* qualified_name;  // the file of every located source range
    int32_t n_variables;         // N when the model fixes it, else 0
    std::span<const Variable> variables;
    std::span<const Parameter> parameters;
    std::span<const Equation> equations;
    GroupFn modes = {};
    std::span<const ZeroCrossing> zero_crossings = {};
    MethodFn zc_signals = nullptr;  // one double per zero-crossing
    std::span<const Assertion> assertions = {};
    MethodFn assert_results = nullptr;  // one int32 per assertion
    // When N is not fixed: the highest variable index any method reads.
    int32_t highest_index_read = -1;
};

// ---- method adapters -------------------------------------------------------------
// Components write formulas against Args; zel::method<f> makes the MethodFn.
// f may be  double f(const Args&)            (writes one double)
//           void f(const Args&, double* out)  (writes doubles)
//           void f(const Args&, int32_t* out) (writes int32 modes or results)
struct Args {
    const double* x;
    const int32_t* mode;
    const double* p;
};

// A component without parameters passes kReadsParams = false: the record's
// parameter field is then never read (Args::p is null).
template <auto F, bool kReadsParams = true>
void method(const EvalInputs* in, void* out) {
    const Args a{in->x, in->modes, kReadsParams ? in->params : nullptr};
    if constexpr (std::is_invocable_r_v<double, decltype(F), const Args&>) {
        *static_cast<double*>(out) = F(a);
    } else if constexpr (std::is_invocable_v<decltype(F), const Args&, double*>) {
        F(a, static_cast<double*>(out));
    } else {
        static_assert(std::is_invocable_v<decltype(F), const Args&, int32_t*>, "unsupported method shape");
        F(a, static_cast<int32_t*>(out));
    }
}

// Fills a coefficient row with 0.0 before the non-zero entries are set.
template <int32_t N>
inline void clear_row(double* row) {
    for (int32_t j = 0; j < N; ++j) row[j] = 0.0;
}

}  // namespace zel
