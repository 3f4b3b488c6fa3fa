/*
 * Turns the TOML text of a netlist into a Netlist and evaluates the time functions that drive its
 * inputs. read_netlist loads the file within a size limit, parse_netlist parses it, and one Reader
 * walks the tables, checking keys, names, ranges and cross references before it stores them. The
 * Reader collects instance and signal names as it goes, and later sections resolve variables
 * against them, so the sections are read in a fixed order. Open, read and parse failures are
 * thrown as NetlistError. TimeFunction uses one convention throughout: a breakpoint takes effect
 * after its time, or at it once the epoch has reached it.
 */
#include "netlist.hpp"
#include "toml_reader.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "suggest.hpp"
#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

// Value at t as seen after the events up to epoch. Exactly on a breakpoint the epoch picks the
// side: a step at time 1 gives 'before' for at(1, 0) and 'after' for at(1, 1). A t below epoch is
// raised to it, so at(0.9, 1) gives 'after' too.
double TimeFunction::at(double t, double epoch) const {
    t = std::max(t, epoch);  // events merged with a later one stand where the later one leaves them
    // True once the breakpoint tj lies behind: t is beyond it, or the event at tj has been handled
    // (tj <= epoch). At t == tj with an older epoch it is false, which yields the value from the
    // left.
    const auto passed = [&](double tj) { return t > tj || tj <= epoch; };
    switch (kind) {
        case Kind::Constant: return value;
        case Kind::Step: return t < time || !passed(time) ? before : after;
        case Kind::Ramp:
            // A ramp is continuous, so its ends need no passed() test. The two early returns leave
            // only start < t < stop for the division, which therefore can't be by zero. From 0 to
            // 10 over [1, 3], t = 2 gives 0 + 10 * 1 / 2 = 5.
            if (t <= start) return from;
            if (t >= stop) return to;
            return from + (to - from) * (t - start) / (stop - start);
        // The phase is in radians and the frequency in cycles per unit of time: amplitude 2,
        // frequency 0.25, phase 0 and t = 1 give offset + 2 * sin(pi / 2) = offset + 2.
        case Kind::Sine: return offset + amplitude * std::sin(6.283185307179586 * frequency * t + phase);
        case Kind::Table: {
            const auto before_t = [](const std::pair<double, double>& p, double x) { return p.first < x; };
            // First entry at or after t; the search relies on the ascending times that
            // time_function enforces. Beyond the last entry its value is held, and back() relies
            // on the table not being empty, which time_function also enforces.
            const auto lo = std::lower_bound(table.begin(), table.end(), t, before_t);
            if (lo == table.end()) return table.back().second;
            if (lo->first == t) {
                // Entries with equal times form a jump, so walk to the last of them. With (1, 2),
                // (1, 5) in the table, t = 1 gives 2 before the event is passed and 5 after it.
                auto hi = lo;
                while (hi + 1 != table.end() && (hi + 1)->first == t) ++hi;
                return passed(t) ? hi->second : lo->second;
            }
            // Before the first entry its value is held; this also keeps lo - 1 below inside the
            // table.
            if (lo == table.begin()) return lo->second;
            // Here t0 < t < t1 strictly, so the division is defined. After a jump, lo - 1 is the
            // last entry of the equal times, so the line starts from the value after the jump.
            // Between (0, 0) and (1, 2), t = 0.5 gives 0 + 2 * 0.5 / 1 = 1.
            const auto [t0, v0] = *(lo - 1);
            const auto [t1, v1] = *lo;
            return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
        }
    }
    return 0;
}

// Time derivative of at(), with the same clamp and the same side at a breakpoint. A jump
// contributes nothing here; breakpoints() reports it instead.
double TimeFunction::rate(double t, double epoch) const {
    constexpr double two_pi = 6.283185307179586;
    t = std::max(t, epoch);
    const auto passed = [&](double tj) { return t > tj || tj <= epoch; };
    switch (kind) {
        case Kind::Constant:
        case Kind::Step: return 0;
        case Kind::Ramp:
            // On a corner the slope belongs to the side the epoch has reached. For a ramp over [1,
            // 3], rate(1, 0) is 0 and rate(1, 1) is the slope, while rate(3, 1) is still the slope
            // and rate(3, 3) is 0. The test stop > start keeps a zero-length ramp from dividing by
            // zero.
            return passed(start) && !passed(stop) && stop > start ? (to - from) / (stop - start) : 0;
        // Derivative of the sine in at(); the constant offset drops out.
        case Kind::Sine: return two_pi * frequency * amplitude * std::cos(two_pi * frequency * t + phase);
        case Kind::Table: {
            // The passed breakpoints are a prefix of the table; the piece runs from the last of them to the next.
            const auto hi = passed(t) ? std::upper_bound(table.begin(), table.end(), t,
                                                         [](double x, const auto& p) { return x < p.first; })
                                      : std::lower_bound(table.begin(), table.end(), t,
                                                         [](const auto& p, double x) { return p.first < x; });
            // Before the first and after the last breakpoint at() holds a constant, so the slope
            // is 0.
            if (hi == table.begin() || hi == table.end()) return 0;
            // Either search leaves these two entries at different times, so duplicates can't cause
            // a division by zero. With (0, 0), (1, 2), (2, 2), rate(1, 0) takes the first piece
            // and gives 2, while rate(1, 1) takes the second and gives 0.
            const auto [t0, v0] = *(hi - 1);
            const auto [t1, v1] = *hi;
            return (v1 - v0) / (t1 - t0);
        }
    }
    return 0;
}

// Times at which the function has a corner or a jump. The flag tells them apart: true where the
// value itself changes, false where at most the slope does. A step with equal sides still yields
// its time, with the flag false.
std::vector<TimeFunction::Breakpoint> TimeFunction::breakpoints() const {
    std::vector<Breakpoint> b;
    switch (kind) {
        case Kind::Step: b.push_back({time, before != after}); break;
        case Kind::Ramp: b = {{start, false}, {stop, false}}; break;
        case Kind::Table:
            for (std::size_t i = 0; i < table.size(); ++i) {
                // Entries with equal times merge into one breakpoint, which is a jump if two
                // neighbours differ in value: (1, 2), (1, 5) gives the single breakpoint {1,
                // true}. b is not empty here because entry 0 is pushed without this test.
                if (i > 0 && table[i].first == table[i - 1].first) {
                    b.back().jump = b.back().jump || table[i].second != table[i - 1].second;
                    continue;
                }
                b.push_back({table[i].first, false});
            }
            break;
        case Kind::Constant:
        case Kind::Sine: break;
    }
    return b;
}

namespace {

// Reads one netlist; the name sets it fills are meant for a single read(). Errors go through
// fail(), which must not return: clock_ref and choice end with it and have no return value after
// it.
class Reader : public TomlReader<NetlistError> {
public:
    explicit Reader(std::string file) : TomlReader(std::move(file)) {}

    // "inst.var": the instance must exist; the variable is resolved later against the manifest.
    VarRef var(const toml::node& n, const std::string& name) const { return var_text(string(n, name), line_of(n)); }
    // Resolves a variable written as text. A name without a dot must be a signal and gets an empty
    // instance; otherwise the first dot splits it, so "a.b.c" means variable "b.c" of instance
    // "a". It needs the names that read_components and read_signals collect.
    VarRef var_text(const std::string& s, int64_t line) const {
        const auto dot = s.find('.');
        if (dot == std::string::npos && signals_.count(s)) return VarRef{"", s, line};
        if (dot == std::string::npos || dot == 0 || dot + 1 == s.size())
            fail(line, s, "expected a variable as instance.variable, or a signal of [variables]");
        VarRef r{s.substr(0, dot), s.substr(dot + 1), line};
        if (!instances_.count(r.instance)) fail(r.line, s, "no component instance named '" + r.instance + "'");
        if (r.variable.rfind("x[", 0) == 0 && !is_index_name(r.variable))
            fail(r.line, s, "expected a variable index as x[N] with N in decimal digits only, e.g. x[3]");
        return r;
    }
    // x[N]: N one or more decimal digits, nothing else inside the brackets.
    static bool is_index_name(const std::string& v) {
        // The shortest valid form, x[0], has 4 characters, so "x[]" is refused here. Signs and
        // blanks fail the digit test below. Only the form is checked, not how large the number is.
        if (v.size() < 4 || v.rfind("x[", 0) != 0 || v.back() != ']') return false;
        return std::all_of(v.begin() + 2, v.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
    }
    // The part before the '.' of instance.variable: an identifier, so that no
    // sign in node flows, no separator or quote of a trace's header or of a
    // JSON string, and no operator of an equation can be read into it.
    void check_instance_name(const std::string& name, int64_t line) const {
        // Spelled out as ASCII ranges, so the result doesn't depend on the locale as std::isalnum
        // would.
        const auto word = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        };
        const auto bad = std::find_if_not(name.begin(), name.end(), word);
        // An empty name and a leading digit leave 'bad' at the end, so the message then names no
        // offending character; "a-b" ends with "it holds '-'".
        if (name.empty() || bad != name.end() || (name[0] >= '0' && name[0] <= '9'))
            fail(line, "components." + name,
                 "an instance name is made of the letters A-Z and a-z, the digits 0-9 and '_', and does not start "
                 "with a digit (variables are written instance.variable)" +
                     (bad == name.end() ? std::string() : "; it holds " + char_text(*bad)));
    }
    // A character of a name as a message shows it: '"', or a code for a control or non-ASCII byte.
    static std::string char_text(char c) {
        // Unsigned first: a byte above 0x7F may be negative as a plain char, and shifting it would
        // give an index outside hex. A newline becomes "the byte 0x0A".
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
        static const char* hex = "0123456789ABCDEF";
        return std::string("the byte 0x") + hex[u >> 4] + hex[u & 15];
    }
    // clock = "name": one of [clocks].
    int32_t clock_ref(const toml::table& t, const std::string& where, const Netlist& nl) const {
        const toml::node* c = t.get("clock");
        if (!c) return -1;
        const std::string name = string(*c, where + ".clock");
        if (const int32_t k = nl.clock_index(name); k >= 0) return k;
        std::vector<std::string> known;
        for (const auto& k : nl.clocks) known.push_back(k.name);
        fail(line_of(*c), where + ".clock",
             "no clock named '" + name + "'" +
                 (known.empty() ? std::string("; declare it as [clocks." + name + "] with a period")
                                : "; expected one of: " + zelhost::joined(known) + zelhost::did_you_mean(name, known)));
    }
    // toml++ keeps the keys of a table sorted, so the clocks, and with them the indices clock_ref
    // hands out, follow the names and not the order in the file. Whether a period is too short for
    // the run is decided later, in check_clock_periods.
    void read_clocks(const toml::table& root, Netlist& nl) const {
        const toml::node* c = root.get("clocks");
        if (!c) return;
        for (const auto& [k, v] : table(*c, "clocks")) {
            const std::string where = "clocks." + std::string(k.str());
            const auto& t = table(v, where);
            check_keys(t, where, {"period", "offset"});
            ClockDecl clock{std::string(k.str()), 0, 0, line_of(v)};
            const toml::node* period = t.get("period");
            if (!period) fail(clock.line, where + ".period", "missing; expected the sample time in s");
            clock.period = number(*period, where + ".period");
            clock.period_line = line_of(*period);
            // Written as a negation so that NaN is refused as well.
            if (!(clock.period > 0)) fail(line_of(*period), where + ".period", "expected a positive, finite time in s");
            clock.offset = number_in(t, "offset", where, 0.0);
            // The default 0 passes, so a failing offset was given in the file and the node looked
            // up for its line exists.
            if (clock.offset < 0) fail(line_of(*t.get("offset")), where + ".offset", "expected a time >= 0 in s");
            nl.clocks.push_back(clock);
        }
    }
    // [variables]: name = start value; a name is an identifier without '.'.
    void read_signals(const toml::table& root, Netlist& nl) {
        const toml::node* c = root.get("variables");
        if (!c) return;
        for (const auto& [k, v] : table(*c, "variables")) {
            const std::string name(k.str());
            // The cast matters: std::isdigit and std::isalnum are undefined for negative values,
            // which a non-ASCII byte can have as a plain char.
            const bool identifier =
                !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                std::all_of(name.begin(), name.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; });
            if (!identifier || name == "time" || name == "pi")
                fail(line_of(v), "variables." + name,
                     "expected a signal name of letters, digits and '_' (not 'time' or 'pi', no '.')");
            // A signal and an instance may not share a name. The test sees the instances only
            // because read_components ran before.
            if (instances_.count(name))
                fail(line_of(v), "variables." + name, "is also a component instance; give the signal another name");
            nl.signals.push_back({name, number(v, "variables." + name), line_of(v)});
            signals_.insert(name);
        }
    }
    // Equations are kept as text with the line of their string; their syntax is not checked here.
    // The variables of a 'previous' entry are resolved at once, so instances and signals must be
    // known by now.
    void read_equations(const toml::table& root, Netlist& nl) const {
        if (const toml::node* c = root.get("equation"))
            for (const auto& e : array(*c, "equation")) {
                const auto& t = table(e, "equation");
                check_keys(t, "equation", {"eq", "clock"});
                const toml::node* eq = t.get("eq");
                if (!eq) fail(line_of(e), "equation", "missing 'eq' (\"lhs = rhs\")");
                nl.equations.push_back({string(*eq, "equation.eq"), clock_ref(t, "equation", nl), line_of(*eq)});
            }
        if (const toml::node* c = root.get("previous"))
            for (const auto& e : array(*c, "previous")) {
                const auto& t = table(e, "previous");
                check_keys(t, "previous", {"var", "of", "start", "clock"});
                PreviousDecl p;
                p.line = line_of(e);
                const toml::node* var_node = t.get("var");
                const toml::node* of_node = t.get("of");
                if (!var_node || !of_node) fail(p.line, "previous", "missing 'var' or 'of'; expected var = \"a.x\", of = \"b.y\"");
                p.var = var(*var_node, "previous.var");
                p.of = var(*of_node, "previous.of");
                p.start = number_in(t, "start", "previous", 0.0);
                p.clock = clock_ref(t, "previous", nl);
                nl.previous.push_back(std::move(p));
            }
    }

    // Reads the one time function of an input table. 'kinds' counts the forms present; with two of
    // them the later would overwrite the kind, but the count then refuses the table, as it does
    // when there is none.
    TimeFunction time_function(const toml::table& t, const std::string& where) const {
        TimeFunction f;
        int kinds = 0;
        if (const auto* n = t.get("constant")) {
            ++kinds;
            f.kind = TimeFunction::Kind::Constant;
            f.value = number(*n, where + ".constant");
        }
        if (const auto* n = t.get("step")) {
            ++kinds;
            const auto& s = table(*n, where + ".step");
            check_keys(s, where + ".step", {"time", "before", "after"});
            f.kind = TimeFunction::Kind::Step;
            f.time = number_in(s, "time", where + ".step");
            f.before = number_in(s, "before", where + ".step", 0.0);
            f.after = number_in(s, "after", where + ".step");
        }
        if (const auto* n = t.get("ramp")) {
            ++kinds;
            const auto& s = table(*n, where + ".ramp");
            check_keys(s, where + ".ramp", {"start", "stop", "from", "to"});
            f.kind = TimeFunction::Kind::Ramp;
            f.start = number_in(s, "start", where + ".ramp");
            f.stop = number_in(s, "stop", where + ".ramp");
            f.from = number_in(s, "from", where + ".ramp", 0.0);
            f.to = number_in(s, "to", where + ".ramp");
            // Also refuses start == stop and NaN. An instant change is written as a step or as two
            // table entries with the same time.
            if (!(f.stop > f.start)) fail(line_of(s), where + ".ramp", "expected stop > start");
        }
        if (const auto* n = t.get("sine")) {
            ++kinds;
            const auto& s = table(*n, where + ".sine");
            check_keys(s, where + ".sine", {"amplitude", "frequency", "phase", "offset"});
            f.kind = TimeFunction::Kind::Sine;
            f.amplitude = number_in(s, "amplitude", where + ".sine");
            f.frequency = number_in(s, "frequency", where + ".sine");
            f.phase = number_in(s, "phase", where + ".sine", 0.0);
            f.offset = number_in(s, "offset", where + ".sine", 0.0);
        }
        if (const auto* n = t.get("table")) {
            ++kinds;
            f.kind = TimeFunction::Kind::Table;
            for (const auto& p : array(*n, where + ".table")) {
                const auto& pair = array(p, where + ".table");
                if (pair.size() != 2) fail(line_of(p), where + ".table", "expected [time, value] pairs");
                const double tt = number(pair[0], where + ".table"), vv = number(pair[1], where + ".table");
                // Equal times are allowed and mean a jump; only a step back in time is refused.
                // The binary searches in at() and rate() depend on this order.
                if (!f.table.empty() && tt < f.table.back().first)
                    fail(line_of(p), where + ".table", "expected times in ascending order");
                f.table.emplace_back(tt, vv);
            }
            if (f.table.empty()) fail(line_of(*n), where + ".table", "expected at least one [time, value] pair");
        }
        if (kinds != 1)
            fail(line_of(t), where, "expected exactly one of constant, step, ramp, sine, table");
        return f;
    }

    // The order matters. Clocks come first because components and equations refer to them by
    // index. Components come before signals, which must not repeat an instance name, and both come
    // before whatever resolves variables, the settings included. The clock periods are checked
    // once the settings have fixed stop_time.
    Netlist read(const toml::table& root) {
        Netlist nl;
        nl.file = file_;
        check_keys(root, "", {"simulation", "components", "connect", "node", "reference", "input", "initial", "guess",
                              "nominal", "clocks", "variables", "equation", "previous"});
        read_clocks(root, nl);
        read_components(root, nl);
        read_signals(root, nl);
        read_equations(root, nl);
        read_simulation(root, nl);
        check_clock_periods(nl);
        read_connections(root, nl);
        read_nodes(root, nl);
        read_references(root, nl);
        read_inputs(root, nl);
        read_nominals(root, nl);
        read_start_values(root, nl);
        // Grown entry by entry; a run keeps them whole (the diagnostics name what they hold).
        const auto fit = [](auto&... v) { (v.shrink_to_fit(), ...); };
        fit(nl.instances, nl.connections, nl.nodes, nl.references, nl.inputs, nl.start_values, nl.nominals);
        return nl;
    }

    void read_components(const toml::table& root, Netlist& nl) {
        // Netlist equations alone make a network too.
        const toml::node* comps = root.get("components");
        if (!comps && !root.get("equation"))
            fail(1, "components", "missing; expected a [components.<name>] table per instance");
        // An empty table to loop over when there is no [components], so that a netlist made of
        // equations alone passes with no instances. A [components] table that is present but empty
        // is still refused below.
        static const toml::table none;
        for (const auto& [k, v] : comps ? table(*comps, "components") : none) {
            const std::string name(k.str());
            const auto& t = table(v, "components." + name);
            check_keys(t, "components." + name, {"plugin", "parameters", "clock"});
            Instance inst;
            inst.name = name;
            inst.line = line_of(v);
            // Checked before the name enters instances_, so the names that var_text accepts as
            // instances are plain identifiers.
            check_instance_name(name, inst.line);
            const toml::node* plugin = t.get("plugin");
            if (!plugin) fail(inst.line, "components." + name, "missing 'plugin' (a deliverable name or a path)");
            inst.plugin = string(*plugin, "components." + name + ".plugin");
            inst.clock = clock_ref(t, "components." + name, nl);
            if (const toml::node* params = t.get("parameters"))
                for (const auto& [pk, pv] : table(*params, "components." + name + ".parameters"))
                    inst.parameters[std::string(pk.str())] = parameter(pv, name + ".parameters." + std::string(pk.str()));
            instances_.insert(name);
            nl.instances.push_back(std::move(inst));
        }
        if (comps && nl.instances.empty())
            fail(line_of(*comps), "components", "expected at least one component instance");
    }
    // A number, or a non-empty array of numbers.
    std::vector<double> parameter(const toml::node& n, const std::string& where) const {
        std::vector<double> values;
        if (const auto* a = n.as_array()) {
            for (const auto& e : *a) values.push_back(number(e, where));
            if (values.empty()) fail(line_of(n), where, "expected a number or a non-empty array");
        } else {
            values.push_back(number(n, where));
        }
        return values;
    }

    // [simulation], key by key as kSimulationKeys describes them.
    void read_simulation(const toml::table& root, Netlist& nl) const {
        const toml::node* sim = root.get("simulation");
        if (!sim) return;
        const auto& s = table(*sim, "simulation");
        std::set<std::string> names;
        // The accepted keys come from kSimulationKeys, the same table that drives the loop below,
        // so a key added there is accepted here without another list to maintain.
        for (const SettingKey& key : kSimulationKeys) names.emplace(key.name);
        check_keys(s, "simulation", names);
        // Lines are recorded before any value is applied, so that checks involving several
        // settings can still point at the right one.
        for (const auto& [k, v] : s) nl.setting_lines["simulation." + std::string(k.str())] = line_of(v);
        // Settings are stored in the order of kSimulationKeys, whatever their order in the file.
        for (const SettingKey& key : kSimulationKeys)
            if (const toml::node* n = s.get(key.name)) {
                SettingValue value = setting(key, *n);
                key.store(nl, nl, value);
            }
        // A step limit no run can meet within: refused before anything runs.
        if (nl.max_step > 0 && nl.stop_time / nl.max_step > static_cast<double>(nl.max_steps))
            fail(nl.setting_lines["simulation.max_step"], "simulation.max_step",
                 "max_step = " + general_text(nl.max_step, 6) + " needs at least " +
                     general_text(nl.stop_time / nl.max_step, 6) + " steps to reach stop_time, more than max_steps = " +
                     std::to_string(nl.max_steps));
    }
    // A clock ticking within the run more finely than the run tells times apart is refused:
    // its ticks would fall together and the clock would tick once where it should many times.
    void check_clock_periods(const Netlist& nl) const {
        // Depends on stop_time, so it has to run after read_simulation.
        const double finest = 2 * time_resolution(nl.stop_time, nl.stop_time);
        for (const ClockDecl& c : nl.clocks)
            if (c.offset <= nl.stop_time && c.period <= finest)
                fail(c.period_line, "clocks." + c.name + ".period",
                     "period = " + general_text(c.period, 6) + " s is below the time resolution of this run: ticks "
                     "closer than " + general_text(finest, 3) + " s fall together at stop_time = " +
                         general_text(nl.stop_time, 6) + "; expected a longer period");
    }
    // Reads one setting as its type demands and checks it against the key's range. Only the fields
    // of SettingValue that belong to the type are set; the others keep their defaults.
    SettingValue setting(const SettingKey& key, const toml::node& n) const {
        const std::string name = "simulation." + std::string(key.name);
        // The upper limit is included, the lower one only if min_excluded is false: with min = 0
        // excluded, 0 is refused and 1e-9 passes. NaN fails both comparisons and is refused.
        const auto within = [&](double x) { return (key.min_excluded ? x > key.min : x >= key.min) && x <= key.max; };
        SettingValue v;
        switch (key.type) {
            case SettingKey::Type::Number:
                v.number = number(n, name);
                if (!within(v.number)) fail(line_of(n), name, std::string(key.expected));
                break;
            case SettingKey::Type::Integer:
                // The type is tested first, so 3.0 is refused where an integer is expected, and
                // value() is dereferenced only when it holds one. The range is compared as double,
                // but the stored value stays an exact int64.
                if (!n.is_integer() || !within(static_cast<double>(*n.value<int64_t>())))
                    fail(line_of(n), name, std::string(key.expected));
                v.integer = *n.value<int64_t>();
                break;
            case SettingKey::Type::Boolean:
                if (!n.is_boolean()) fail(line_of(n), name, std::string(key.expected));
                v.flag = *n.value<bool>();
                break;
            case SettingKey::Type::Choice: v.choice = choice(key, n, name); break;
            case SettingKey::Type::Text: v.text = string(n, name); break;
            case SettingKey::Type::Variables:
                for (const auto& e : array(n, name)) v.vars.push_back(var(e, name));
                break;
            case SettingKey::Type::Panels: panels(n, name, v); break;
        }
        return v;
    }
    // Gives the position of the word in key.choices, whose unused tail is marked by empty entries.
    // The message grows along the way: for choices a and b and the word c it reads: expected "a"
    // or "b", not "c".
    std::size_t choice(const SettingKey& key, const toml::node& n, const std::string& name) const {
        const std::string word = string(n, name);
        std::string expected;
        for (std::size_t i = 0; i < key.choices.size() && !key.choices[i].empty(); ++i) {
            if (key.choices[i] == word) return i;
            expected += (i == 0 ? "expected \"" : "\" or \"") + std::string(key.choices[i]);
        }
        fail(line_of(n), name, expected + "\", not \"" + word + "\"");
    }
    // plot = ["a.x", "b.y"] groups the signals by unit; plot = [["a.x"], ["b.y", "c.z"]] names the panels.
    void panels(const toml::node& n, const std::string& name, SettingValue& v) const {
        int32_t panel = 0;
        for (const auto& e : array(n, name)) {
            if (e.is_array()) {
                for (const auto& x : array(e, name)) {
                    v.vars.push_back(var(x, name));
                    v.panels.push_back(panel);
                }
                ++panel;
            } else {
                v.vars.push_back(var(e, name));
                v.panels.push_back(-1);
            }
        }
        // Mixing is detected only after the loop, since a plain name may come before or after the
        // first list.
        if (panel > 0 && std::count(v.panels.begin(), v.panels.end(), -1) > 0)
            fail(line_of(n), name, "expected either names (panels by unit) or lists of names (one panel each), not both");
    }

    void read_connections(const toml::table& root, Netlist& nl) const {
        const toml::node* c = root.get("connect");
        if (!c) return;
        for (const auto& e : array(*c, "connect")) {
            const auto& t = table(e, "connect");
            check_keys(t, "connect", {"vars"});
            Connection con;
            con.line = line_of(e);
            const toml::node* vars = t.get("vars");
            if (!vars) fail(con.line, "connect", "missing 'vars' (the variables to identify)");
            for (const auto& v : array(*vars, "connect.vars")) con.vars.push_back(var(v, "connect.vars"));
            // Identifying variables needs a pair at least; a single one would state nothing.
            if (con.vars.size() < 2) fail(con.line, "connect.vars", "expected at least two variables");
            nl.connections.push_back(std::move(con));
        }
    }
    void read_nodes(const toml::table& root, Netlist& nl) const {
        const toml::node* c = root.get("node");
        if (!c) return;
        for (const auto& e : array(*c, "node")) {
            const auto& t = table(e, "node");
            check_keys(t, "node", {"flows"});
            NodeBalance nb;
            nb.line = line_of(e);
            const toml::node* flows = t.get("flows");
            if (!flows) fail(nb.line, "node", "missing 'flows' (the signed through variables)");
            for (const auto& v : array(*flows, "node.flows")) {
                // The sign is taken off before the name is resolved: "-r1.i" gives the term (-1,
                // r1.i), and no sign means +1. Only one sign is removed, so "--r1.i" fails in
                // var_text, as no instance name can hold a '-'. An empty string is refused there
                // too.
                std::string s = string(v, "node.flows");
                int sign = 1;
                if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
                    sign = s[0] == '-' ? -1 : 1;
                    s.erase(0, 1);
                }
                nb.terms.emplace_back(sign, var_text(s, line_of(v)));
            }
            if (nb.terms.size() < 2) fail(nb.line, "node.flows", "expected at least two through variables");
            nl.nodes.push_back(std::move(nb));
        }
    }
    void read_references(const toml::table& root, Netlist& nl) const {
        const toml::node* c = root.get("reference");
        if (!c) return;
        for (const auto& e : array(*c, "reference")) {
            const auto& t = table(e, "reference");
            check_keys(t, "reference", {"var", "value"});
            const toml::node* v = t.get("var");
            if (!v) fail(line_of(e), "reference", "missing 'var'");
            // Without a 'value' the variable is referred to 0.
            nl.references.push_back({var(*v, "reference.var"), number_in(t, "value", "reference", 0.0)});
        }
    }
    void read_inputs(const toml::table& root, Netlist& nl) const {
        const toml::node* c = root.get("input");
        if (!c) return;
        for (const auto& e : array(*c, "input")) {
            const auto& t = table(e, "input");
            check_keys(t, "input", {"var", "constant", "step", "ramp", "sine", "table"});
            const toml::node* v = t.get("var");
            if (!v) fail(line_of(e), "input", "missing 'var'");
            VarRef r = var(*v, "input.var");
            // The table holds 'var' next to the function's own keys; time_function looks only for
            // the latter, and names the variable in its messages.
            nl.inputs.push_back({r, time_function(t, "input " + r.text())});
        }
    }
    void read_nominals(const toml::table& root, Netlist& nl) const {
        const toml::node* c = root.get("nominal");
        if (!c) return;
        // The key is the variable itself and has to be quoted, "a.x" = 5, because TOML turns an
        // unquoted a.x into a table x within a. A signal name needs no quotes.
        for (const auto& [k, v] : table(*c, "nominal")) {
            const double value = number(v, std::string(k.str()));
            // NaN fails the first test and infinity the second.
            if (!(value > 0) || !std::isfinite(value))
                fail(line_of(v), std::string(k.str()), "expected a positive typical magnitude");
            nl.nominals.push_back({var_text(std::string(k.str()), line_of(v)), value});
        }
    }
    void read_start_values(const toml::table& root, Netlist& nl) const {
        // Both tables go into one list, [initial] first; the flag is true for entries of [initial]
        // and false for those of [guess]. A variable given in both appears twice, since nothing is
        // merged here.
        for (const char* key : {"initial", "guess"})
            if (const toml::node* c = root.get(key))
                for (const auto& [k, v] : table(*c, key))
                    nl.start_values.push_back(
                        {var_text(std::string(k.str()), line_of(v)), number(v, std::string(k.str())), key[0] == 'i'});
    }

private:
    // Names known so far, filled by read_components and read_signals. var_text consults them, so a
    // section that names variables can't be read before those two.
    std::set<std::string> instances_, signals_;
};

}  // namespace

// Works on text alone; file_name serves the messages and nothing is opened. Syntax errors of
// toml++ are rethrown as NetlistError, so that callers handle a single type.
Netlist parse_netlist(const std::string& text, const std::string& file_name) {
    toml::table root;
    try {
        root = toml::parse(text, file_name);
    } catch (const toml::parse_error& e) {
        throw NetlistError(toml_parse_message(e, file_name));
    }
    return Reader(file_name).read(root);
}

namespace {

// The whole file, refused unless it is a regular file within the size limit
// (a FIFO or a device would block or never end). Opened without blocking, then
// checked on the descriptor, so nothing can be swapped in between.
std::string netlist_text(const std::string& path) {
#if defined(_WIN32)
    // O_BINARY keeps the bytes as they are; text mode would translate line ends and stop at a
    // Ctrl-Z.
    const int fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
#else
    // O_CLOEXEC keeps the descriptor from being inherited by a program this process starts
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) throw NetlistError(path + ": cannot open the netlist: " + std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included. It is set up only after
    // open has succeeded, so it doesn't get an invalid descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw NetlistError(path + ": cannot read the netlist: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw NetlistError(path + ": not a regular file; a netlist is read from a regular file");
    // Built once for both size checks; the shift by 20 turns bytes into MiB (1048576 >> 20 = 1).
    const std::string too_large = path + ": larger than the " + std::to_string(kMaxNetlistBytes >> 20) + " MiB a netlist may have";
    if (static_cast<uint64_t>(st.st_size) > kMaxNetlistBytes) throw NetlistError(too_large);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no error; the read is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw NetlistError(path + ": cannot read the netlist: " + std::strerror(errno));
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        // Tested after each block, so the text exceeds the limit by at most one buffer of 65536
        // bytes before it is refused. A file of exactly the limit passes.
        if (text.size() > kMaxNetlistBytes) throw NetlistError(too_large);  // it grew while being read
    }
    return text;
}

}  // namespace

Netlist read_netlist(const std::string& path) { return parse_netlist(netlist_text(path), path); }

}  // namespace zelsim
