// The [simulation] settings of a netlist and the one table of their keys.
//
// kSimulationKeys names every key once: its type, its default, the values it
// takes, what it means and its unit. The netlist reader parses [simulation]
// through it, a sweep takes the keys an axis may set from it, and the user
// guide's table of keys is generated from it (tests/sim/settings_test.cpp). A
// new key is a field here, a row in the table, its consumer and its test.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelsim {

// Rows a run may write even when forced (simulation.max_rows and --force).
constexpr double kMaxRowsEver = 1e9;

// "inst.var" as written, with where it was written; a netlist signal of
// [variables] has no instance ("v_ref").
struct VarRef {
    std::string instance, variable;
    int64_t line = 0;
    bool is_signal() const { return instance.empty(); }
    std::string text() const { return instance.empty() ? variable : instance + "." + variable; }
};

// How a network is run. Every independent part of a netlist (subsystems.hpp)
// runs with the whole netlist's settings.
struct SimulationSettings {
    double stop_time = 1.0;
    double rtol = 1e-6, atol = 1e-8;
    double output_interval = 0;  // 0: the default (output_interval.hpp)
    double max_step = 0;         // 0: no limit
    bool dense = false;          // dense instead of sparse (KLU) linear algebra
    bool simplify = true;        // the solver integrates what alias elimination leaves (alias.hpp)
    // Which unknowns the solver's local error test covers. All: every unknown.
    // States: the differential states, the recorded variables (their rows are
    // interpolated from the solver's history, which only the test keeps
    // accurate; every unknown when record is empty) and error_control_vars.
    enum class ErrorControl { All, States };
    ErrorControl error_control = ErrorControl::All;
    int64_t max_steps = 1000000;  // over the whole run
    double max_wall_time = 0;     // seconds; 0: no limit
    double max_rows = 1e6;        // rows a run may write unless forced
    std::string title;            // of the plot; "" : the netlist's name
    std::map<std::string, int64_t> setting_lines;  // "simulation.<key>" -> its line, for messages
    bool operator==(const SimulationSettings&) const = default;
};

// The variables [simulation] names. An independent part keeps those of its own instances.
struct SimulationVariables {
    std::vector<VarRef> record;  // empty: every unknown
    std::vector<VarRef> plot;
    std::vector<int32_t> plot_panel;  // per plot entry: its panel, or -1 to group by unit
    std::vector<VarRef> error_control_vars;
};

// A key's value as read, before it is stored.
struct SettingValue {
    double number = 0;            // Number
    int64_t integer = 0;          // Integer
    bool flag = false;            // Boolean
    std::size_t choice = 0;       // Choice: its index in the key's choices
    std::string text;             // Text
    std::vector<VarRef> vars;     // Variables, Panels
    std::vector<int32_t> panels;  // Panels: per variable its panel, or -1 (grouped by unit)
};

struct SettingKey {
    enum class Type {
        Number,     // finite, within [min, max] (min excluded when min_excluded)
        Integer,    // a TOML integer within [min, max]
        Boolean,
        Choice,     // one of choices
        Text,
        Variables,  // ["inst.var", ...]
        Panels,     // ["a.x", ...] (panels by unit) or [["a.x"], ["b.y", ...]] (a panel each)
    };
    std::string_view name{};
    Type type{};
    std::string_view default_value{};  // as a netlist writes it, or what leaving the key out means
    double min = 0, max = 0;
    bool min_excluded = false;
    std::array<std::string_view, 3> choices{};  // Choice: the words, the default first; unused ones empty
    std::string_view expected{};  // what a bad value is told (Number: out of range; Integer, Boolean: any bad value)
    std::string_view unit{};      // of a number: "s", "1" (dimensionless) or "" (none, a count, or each unknown's own)
    std::string_view meaning{};
    bool sweep = false;  // a sweep axis may set it (a number)
    void (*store)(SimulationSettings&, SimulationVariables&, SettingValue&) = nullptr;
};

namespace setting_detail {
using T = SettingKey::Type;
constexpr double kHuge = 1.7976931348623157e308;
}  // namespace setting_detail

// The keys of [simulation], in the order the README lists them.
inline constexpr SettingKey kSimulationKeys[] = {
    // clang-format off
    {.name = "stop_time", .type = setting_detail::T::Number, .default_value = "1.0",
     // Far below 1 the solver's step-size products underflow (and below DBL_MIN
     // the time has too few digits for a step to advance it).
     .min = 1e-100, .max = setting_detail::kHuge, .expected = "expected a positive time of at least 1e-100",
     .unit = "s", .meaning = "the end of the run", .sweep = true,
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.stop_time = v.number; }},
    {.name = "relative_tolerance", .type = setting_detail::T::Number, .default_value = "1e-6",
     .min = 0, .max = setting_detail::kHuge, .min_excluded = true, .expected = "expected a positive tolerance",
     .unit = "1", .meaning = "the local error test's relative tolerance", .sweep = true,
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.rtol = v.number; }},
    {.name = "absolute_tolerance", .type = setting_detail::T::Number, .default_value = "1e-8",
     .min = 0, .max = setting_detail::kHuge, .min_excluded = true, .expected = "expected a positive tolerance",
     .unit = "", .meaning = "the absolute tolerance, scaled per unknown by its typical magnitude", .sweep = true,
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.atol = v.number; }},
    {.name = "output_interval", .type = setting_detail::T::Number, .default_value = "min(stop_time / 500, 1 / (40 f))",
     .min = 0, .max = setting_detail::kHuge, .expected = "expected a time >= 0 in s (0: the default)",
     .unit = "s", .meaning = "the time between output rows; f: the fastest frequency the inputs state", .sweep = true,
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.output_interval = v.number; }},
    {.name = "max_step", .type = setting_detail::T::Number, .default_value = "0",
     .min = 0, .max = setting_detail::kHuge, .expected = "expected a time >= 0 in s (0: no limit)",
     .unit = "s", .meaning = "the longest step the solver takes; 0: no limit", .sweep = true,
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.max_step = v.number; }},
    {.name = "max_steps", .type = setting_detail::T::Integer, .default_value = "1000000",
     .min = 1, .max = 9.2e18, .expected = "expected a positive integer (a number of steps)",
     .unit = "", .meaning = "the steps of each independent subsystem over the whole run",
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.max_steps = v.integer; }},
    {.name = "max_wall_time", .type = setting_detail::T::Number, .default_value = "0",
     .min = 0, .max = setting_detail::kHuge, .expected = "expected seconds >= 0 (0: no limit)",
     .unit = "s", .meaning = "the wall time a run may take; 0: no limit (--max-wall overrides)",
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.max_wall_time = v.number; }},
    {.name = "max_rows", .type = setting_detail::T::Number, .default_value = "1e6",
     .min = 1, .max = kMaxRowsEver, .expected = "expected a number of rows from 1 to 1e9 (the most --force allows)",
     .unit = "", .meaning = "the rows a run may write (ticks count two each; events, counted as the run goes, one each); --force allows up to 1e9 whatever it says",
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.max_rows = v.number; }},
    {.name = "linear_solver", .type = setting_detail::T::Choice, .default_value = "\"sparse\"",
     .choices = {"sparse", "dense"}, .meaning = "the linear algebra of the solver's Newton iteration",
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.dense = v.choice == 1; }},
    {.name = "error_control", .type = setting_detail::T::Choice, .default_value = "\"all\"",
     .choices = {"all", "states"}, .meaning = "which unknowns the local error test covers",
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) {
         s.error_control = v.choice == 1 ? SimulationSettings::ErrorControl::States : SimulationSettings::ErrorControl::All;
     }},
    {.name = "error_control_vars", .type = setting_detail::T::Variables, .default_value = "[]",
     .meaning = "under \"states\", algebraic variables tested besides",
     .store = [](SimulationSettings&, SimulationVariables& s, SettingValue& v) { s.error_control_vars = std::move(v.vars); }},
    {.name = "simplify", .type = setting_detail::T::Boolean, .default_value = "true", .expected = "expected true or false",
     .meaning = "false: the solver integrates every unknown (no alias elimination)",
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.simplify = v.flag; }},
    {.name = "record", .type = setting_detail::T::Variables, .default_value = "every unknown",
     .meaning = "the variables the trace records",
     .store = [](SimulationSettings&, SimulationVariables& s, SettingValue& v) { s.record = std::move(v.vars); }},
    {.name = "plot", .type = setting_detail::T::Panels, .default_value = "every recorded variable",
     .meaning = "what --plot draws: panels by unit, or a panel for each list",
     .store = [](SimulationSettings&, SimulationVariables& s, SettingValue& v) {
         s.plot = std::move(v.vars);
         s.plot_panel = std::move(v.panels);
     }},
    {.name = "title", .type = setting_detail::T::Text, .default_value = "the netlist's folder and name",
     .meaning = "the plot's title",
     .store = [](SimulationSettings& s, SimulationVariables&, SettingValue& v) { s.title = std::move(v.text); }},
    // clang-format on
};

// The key named so, or null.
constexpr const SettingKey* simulation_key(std::string_view name) {
    for (const SettingKey& k : kSimulationKeys)
        if (k.name == name) return &k;
    return nullptr;
}

// A sweep writes its values as floating-point numbers.
static_assert([] {
    for (const SettingKey& k : kSimulationKeys)
        if (k.sweep && k.type != SettingKey::Type::Number) return false;
    return true;
}());

}  // namespace zelsim
