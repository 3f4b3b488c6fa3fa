/*
 * Turns a TOML sweep file and its base netlist into a checked Sweep, and computes from that Sweep
 * the axis values of a run. read_sweep parses the text and hands it to Reader, which loads the
 * netlist first because axes and metrics are resolved against its instances, then reads the axes,
 * then the metrics, and last checks names and sizes the run count. Values and fingerprint are pure
 * functions of the finished Sweep, so a run's values do not depend on which runs came before it.
 * Bad input surfaces as SweepError, mostly with the line and key at fault.
 */
#include "sweep.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "netlist.hpp"
#include "settings.hpp"
#include "toml_reader.hpp"
#include "loader.hpp"
#include "number_text.hpp"

namespace fs = std::filesystem;

namespace zelsweep {

namespace {

// Mixes 64 bits with wrapping arithmetic. Each step can be undone, so different inputs give
// different outputs. A change to a constant or shift changes the random values drawn for existing
// seeds.
uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Sweep files and netlists are small: a device or a huge file is refused before reading.
constexpr std::uintmax_t kMaxInputBytes = std::uintmax_t{16} << 20;

std::string read_text(const std::string& path, const std::string& what) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw SweepError(path + ": the " + what + " is not a regular file");
    // When the size cannot be read, file_size returns the largest uintmax_t, so that case is
    // refused here too.
    if (fs::file_size(path, ec) > kMaxInputBytes)
        throw SweepError(path + ": the " + what + " is larger than " + std::to_string(kMaxInputBytes >> 20) + " MiB");
    // Binary mode keeps the bytes as they are on disk; the netlist's text also feeds the
    // fingerprint.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SweepError(path + ": cannot open the " + what);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each run is a process and a summary row: a bound that keeps the bookkeeping small.
constexpr std::size_t kMaxRuns = 1'000'000;

// The [simulation] keys an axis may set.
std::string swept_settings() {
    std::string names;
    for (const zelsim::SettingKey& k : zelsim::kSimulationKeys)
        if (k.sweep) names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}

// The numbers of each input function that an axis may vary. A constant is handled apart in
// input_target, and a table has no entry because none of its numbers can be swept.
const std::map<std::string, std::set<std::string>> kFunctionFields = {
    {"step", {"time", "before", "after"}},
    {"ramp", {"start", "stop", "from", "to"}},
    {"sine", {"amplitude", "frequency", "phase", "offset"}},
};

// Reads one sweep file. instances_ holds pointers into netlist_ and into the manifest, so netlist_
// must not change once read_base has filled the map, and the manifest must outlive the Reader.
// Code after a call to fail relies on it not returning.
class Reader : public zelsim::TomlReader<SweepError> {
public:
    Reader(std::string file, const zelhost::Manifest& manifest) : TomlReader(std::move(file)), manifest_(manifest) {}

    // The steps depend on each other: read_base fills the instances that axis and metric look up,
    // the metrics' time windows need the axes, and size_runs needs the axes, combine and runs.
    Sweep read(const toml::table& root, const std::string& output_override) {
        Sweep s;
        s.file = file_;
        check_keys(root, "sweep file", {"sweep", "axis", "metric"});
        const toml::node* head = root.get("sweep");
        if (!head) fail(1, "sweep", "missing; expected a [sweep] table naming the base netlist");
        const auto& h = table(*head, "sweep");
        check_keys(h, "sweep", {"base", "combine", "runs", "seed", "time_limit", "traces", "output"});
        // Must come before the axes and metrics, whose names and units are looked up in the
        // netlist.
        read_base(h, s);
        if (const toml::node* c = h.get("combine")) {
            const auto v = c->value<std::string>();
            if (!v || (*v != "product" && *v != "zip")) fail(line_of(*c), "sweep.combine", "expected \"product\" or \"zip\"");
            s.zip = *v == "zip";
        }
        if (const toml::node* r = h.get("runs")) s.runs_per_point = count(*r, "sweep.runs");
        if (const toml::node* r = h.get("seed")) {
            const auto v = r->value<int64_t>();
            // TOML integers are signed, so a negative seed has to be refused before the cast would
            // wrap it to a huge one.
            if (!v || *v < 0) fail(line_of(*r), "sweep.seed", "expected a non-negative integer");
            s.seed = static_cast<uint64_t>(*v);
        }
        if (const toml::node* r = h.get("time_limit")) {
            s.time_limit = number(*r, "sweep.time_limit");
            // The negated comparison also refuses NaN.
            if (!(s.time_limit > 0)) fail(line_of(*r), "sweep.time_limit", "expected a positive number of seconds");
        }
        if (const toml::node* r = h.get("traces")) {
            const auto v = r->value<bool>();
            if (!v) fail(line_of(*r), "sweep.traces", "expected true or false");
            s.traces = *v;
        }
        // Output named in the file, or by default the file's stem, is placed beside the sweep
        // file, while the override is taken from the working directory. For sweeps/gain.toml
        // without an output key the result is sweeps/gain. An absolute output replaces dir
        // altogether.
        const fs::path dir = fs::absolute(file_).parent_path();
        s.output = output_override.empty()
                       ? (dir / (h.get("output") ? string_in(h, "output", "sweep") : fs::path(file_).stem().string()))
                             .lexically_normal()
                             .string()
                       : fs::absolute(output_override).lexically_normal().string();

        if (const toml::node* a = root.get("axis")) {
            const auto* arr = a->as_array();
            if (!arr) fail(line_of(*a), "axis", "expected [[axis]] tables");
            for (const auto& e : *arr) s.axes.push_back(axis(table(e, "axis")));
        }
        if (const toml::node* m = root.get("metric")) {
            const auto* arr = m->as_array();
            if (!arr) fail(line_of(*m), "metric", "expected [[metric]] tables");
            // The axes are complete by now, which min_stop_time needs.
            for (const auto& e : *arr) s.metrics.push_back(metric(table(e, "metric"), min_stop_time(s)));
        }
        check_unique(s);
        size_runs(s, h);
        return s;
    }

private:
    // ---- the base netlist -----------------------------------------------------------
    void read_base(const toml::table& h, Sweep& s) {
        // The base path is relative to the sweep file, not to the working directory.
        const std::string base = string_in(h, "base", "sweep");
        s.base = (fs::absolute(file_).parent_path() / base).lexically_normal().string();
        std::error_code ec;
        // Testing here, ahead of read_text, lets the message point at the line of sweep.base. The
        // regular-file test runs first, so a pipe or device is not opened.
        if (!fs::is_regular_file(s.base, ec) || !std::ifstream(s.base))
            fail(line_of(*h.get("base")), "sweep.base", "cannot open the base netlist " + s.base + " (a regular file)");
        s.base_text = read_text(s.base, "base netlist");
        try {
            netlist_ = zelsim::parse_netlist(s.base_text, s.base);
        } catch (const zelsim::NetlistError& e) {
            throw SweepError(std::string("the base netlist does not load: ") + e.what(), kSweepBadInput);
        }
        for (const auto& in : netlist_.instances) resolve_plugin(in, s);
        stop_time_ = netlist_.stop_time;
    }
    // A plug-in name with a slash is a path, resolved against the netlist's directory; one without
    // is a manifest name and must be found there. So "./gain.so" may lack a manifest entry, while
    // "gain" may not.
    void resolve_plugin(const zelsim::Instance& in, Sweep& s) {
        const bool is_path = in.plugin.find('/') != std::string::npos;
        const zelhost::ManifestEntry* entry = nullptr;
        if (is_path) {
            fs::path p(in.plugin);
            if (p.is_relative()) p = fs::path(netlist_.file).parent_path() / p;
            std::error_code ec;
            if (!fs::exists(p, ec))
                throw SweepError("the base netlist does not load: " + netlist_.file + ":" + std::to_string(in.line) +
                                     ": '" + in.name + "': no plug-in file " + p.string(),
                                 3);
            // May leave entry null for a file the manifest does not describe. Its parameters and
            // variables then go unchecked and carry no unit.
            entry = manifest_.by_file(p);
            s.plugin_files.push_back(fs::absolute(p).lexically_normal().string());
        } else {
            entry = manifest_.by_name(in.plugin);
            if (!entry)
                throw SweepError("the base netlist does not load: " + netlist_.file + ":" + std::to_string(in.line) +
                                     ": '" + in.name + "': no deliverable named " + in.plugin + " in " +
                                     manifest_.files_text(),
                                 3);
        }
        // Catches misspelt parameters of the base netlist before any run is sized, as far as the
        // manifest knows the plug-in.
        for (const auto& [name, values] : in.parameters) {
            const zelhost::ManifestParameter* p = entry ? entry->parameter(name) : nullptr;
            if (entry && !p)
                throw SweepError("the base netlist does not load: " + netlist_.file + ":" + std::to_string(in.line) +
                                 ": '" + in.name + ".parameters." + name + "': " + entry->name +
                                 " has no such parameter");
        }
        instances_[in.name] = {&in, entry};
    }
    // The shortest run of the sweep, so that a metric's window has to fit all of them: a netlist
    // stop time of 10 with a stop_time axis of 5 and 20 gives 5. Random axes are skipped because
    // they have no list of values.
    double min_stop_time(const Sweep& s) const {
        double t = stop_time_;
        for (const auto& a : s.axes)
            if (a.target.kind == Target::Kind::Simulation && a.target.key == "stop_time" && !a.random())
                for (double v : a.values) t = std::min(t, v);
        return t;
    }

    // A netlist instance with its manifest entry; both pointers are borrowed.
    struct Known {
        const zelsim::Instance* instance;
        const zelhost::ManifestEntry* entry;  // null: a plug-in file the manifest does not describe
    };
    // Looks up an instance by name, with line and text serving only the error message. The
    // reference points into instances_ and stays valid while the Reader lives.
    const Known& instance(const std::string& name, int64_t line, const std::string& text) const {
        const auto it = instances_.find(name);
        if (it == instances_.end()) {
            std::string known;
            for (const auto& [k, v] : instances_) known += (known.empty() ? "" : ", ") + k;
            fail(line, text, "the base netlist has no instance '" + name + "'; expected one of: " + known);
        }
        return it->second;
    }
    // "inst.var" or "inst.x[k]"; returns the variable's unit.
    std::string variable(const std::string& text, int64_t line) const {
        // Splits at the first dot: "amp.x[0]" is instance amp and variable x[0], which matches the
        // manifest variable with index 0. Text such as ".x" or "amp." is refused.
        const auto dot = text.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
            fail(line, text, "expected a variable as instance.variable");
        const Known& k = instance(text.substr(0, dot), line, text);
        const std::string var = text.substr(dot + 1);
        // Without a manifest entry the variable's name cannot be checked, so it is accepted with
        // an empty unit.
        if (!k.entry) return "";
        std::string known;
        for (const auto& v : k.entry->variables) {
            if (v.name == var || var == "x[" + std::to_string(v.index) + "]") return v.unit;
            known += (known.empty() ? "" : ", ") + v.name;
        }
        fail(line, text, k.entry->name + " has no variable '" + var + "'; expected one of: " + known);
    }

    // ---- axes -----------------------------------------------------------------------
    std::size_t count(const toml::node& n, const std::string& name) const {
        // Serves both the runs and the length of a spaced axis. The upper bound keeps a linspace
        // from filling memory with values that could not all be run.
        const auto v = n.value<int64_t>();
        if (!v || *v < 1) fail(line_of(n), name, "expected a positive whole number");
        if (*v > static_cast<int64_t>(kMaxRuns)) fail(line_of(n), name, "expected at most " + std::to_string(kMaxRuns));
        return static_cast<std::size_t>(*v);
    }

    // Reads one axis: its name fixes what it varies and its unit, then exactly one of six forms
    // gives its values. A fixed form fills a.values with at least one number, which size_runs
    // relies on when it divides by the length.
    Axis axis(const toml::table& t) {
        Axis a;
        a.line = line_of(t);
        check_keys(t, "axis", {"name", "values", "linspace", "logspace", "uniform", "normal", "lognormal"});
        a.name = string_in(t, "name", "axis");
        target(a);
        int draws = 0;
        // contains yields a bool, so the sum counts the forms given; none and several are both
        // refused.
        for (const char* k : {"values", "linspace", "logspace", "uniform", "normal", "lognormal"}) draws += t.contains(k);
        if (draws != 1)
            fail(a.line, a.name, "expected exactly one of values, linspace, logspace, uniform, normal, lognormal");
        if (const toml::node* v = t.get("values")) {
            const auto* arr = v->as_array();
            if (!arr) fail(line_of(*v), a.name + ".values", "expected an array of numbers");
            for (const auto& e : *arr) a.values.push_back(number(e, a.name + ".values"));
            if (a.values.empty()) fail(line_of(*v), a.name + ".values", "expected at least one value");
        }
        for (const char* k : {"linspace", "logspace"}) {
            const toml::node* v = t.get(k);
            if (!v) continue;
            const std::string where = a.name + "." + k;
            const auto& r = table(*v, where);
            check_keys(r, where, {"from", "to", "count"});
            const double from = number_in(r, "from", where), to = number_in(r, "to", where);
            if (!r.get("count")) fail(line_of(r), where + ".count", "missing; expected a positive whole number");
            const std::size_t n = count(*r.get("count"), where + ".count");
            // The second letter tells "logspace" from "linspace".
            const bool log = k[1] == 'o';
            if (log && !(from > 0 && to > 0)) fail(line_of(r), where, "expected from > 0 and to > 0 for a logspace");
            for (std::size_t i = 0; i < n; ++i) {
                // f runs from 0 to 1; a count of 1 would divide by zero, so it gets 0 and the axis
                // holds just from. With from 1, to 100 and count 3 the middle point has f = 0.5,
                // which gives 10 for a logspace and 50.5 for a linspace.
                const double f = n == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(n - 1);
                // The end points exactly as written.
                a.values.push_back(i == 0 ? from
                                   : i + 1 == n ? to
                                   : log        ? from * std::pow(to / from, f)
                                                : from + f * (to - from));
            }
        }
        // Does nothing for an axis with a fixed list of values.
        random_draw(t, a);
        return a;
    }
    // Stores the two numbers of a random form in a.a and a.b, whose meaning depends on a.draw: the
    // bounds for uniform, otherwise the centre and spread. For lognormal these belong to the
    // logarithm, as values_of takes the exponential afterwards.
    void random_draw(const toml::table& t, Axis& a) const {
        struct Form {
            const char* key;
            Axis::Draw draw;
            const char *first, *second;
        };
        for (const Form f : {Form{"uniform", Axis::Draw::Uniform, "from", "to"},
                             Form{"normal", Axis::Draw::Normal, "mean", "std"},
                             Form{"lognormal", Axis::Draw::Lognormal, "mu", "sigma"}}) {
            const toml::node* v = t.get(f.key);
            if (!v) continue;
            const std::string where = a.name + "." + f.key;
            const auto& r = table(*v, where);
            check_keys(r, where, {f.first, f.second});
            a.draw = f.draw;
            a.a = number_in(r, f.first, where);
            a.b = number_in(r, f.second, where);
            // A uniform range must have a width, but a spread of 0 is allowed for the other two
            // and makes every draw the same.
            if (f.draw == Axis::Draw::Uniform && !(a.b > a.a)) fail(line_of(r), where, "expected to > from");
            if (f.draw != Axis::Draw::Uniform && !(a.b >= 0)) fail(line_of(r), where, std::string("expected ") + f.second + " >= 0");
        }
    }

    // What the name varies: a simulation setting, an input's number, an initial value or a parameter.
    void target(Axis& a) const {
        std::string name = a.name;
        // The prefix is optional, so "simulation.stop_time" and "stop_time" name the same setting.
        // Settings are tried before the other forms.
        if (name.rfind("simulation.", 0) == 0) name.erase(0, 11);
        if (const zelsim::SettingKey* key = zelsim::simulation_key(name)) {
            if (!key->sweep)
                fail(a.line, a.name, "a sweep does not vary this [simulation] setting; expected one of: " + swept_settings());
            a.target.kind = Target::Kind::Simulation;
            a.target.key = name;
            a.unit = key->unit;
            return;
        }
        // The initial. and input. prefixes are claimed before parameter_target, so an instance
        // called initial or input cannot have its parameters swept under that name.
        if (name.rfind("initial.", 0) == 0) {
            a.target.kind = Target::Kind::Initial;
            a.target.key = name.substr(8);
            a.unit = variable(a.target.key, a.line);
            return;
        }
        if (name.rfind("input.", 0) == 0) return input_target(a, name.substr(6));
        parameter_target(a);
    }
    void input_target(Axis& a, const std::string& rest) const {
        // The variable itself contains a dot, so the split is at the last one: "amp.u.amplitude"
        // gives variable amp.u and field amplitude.
        const auto dot = rest.rfind('.');
        if (dot == std::string::npos) fail(a.line, a.name, "expected input.<instance>.<variable>.<field>");
        Target& t = a.target;
        t.kind = Target::Kind::Input;
        t.input_var = rest.substr(0, dot);
        t.input_field = rest.substr(dot + 1);
        const std::string var_unit = variable(t.input_var, a.line);
        const zelsim::Input* in = nullptr;
        // The match is on text, so the axis must spell the variable as var.text() gives it. If
        // several inputs match, the last one is taken.
        for (const auto& i : netlist_.inputs)
            if (i.var.text() == t.input_var) in = &i;
        if (!in) fail(a.line, a.name, "the base netlist has no [[input]] driving " + t.input_var);
        using K = zelsim::TimeFunction::Kind;
        const std::map<K, std::string> names = {{K::Constant, "constant"}, {K::Step, "step"}, {K::Ramp, "ramp"},
                                                {K::Sine, "sine"}, {K::Table, "table"}};
        // at throws for a kind missing from names, so a new TimeFunction kind needs an entry here.
        t.input_function = names.at(in->f.kind);
        // A constant has one number, which is addressed by the field name "constant" and has the
        // unit of the variable.
        if (in->f.kind == K::Constant && t.input_field == "constant") {
            a.unit = var_unit;
            return;
        }
        const auto fields = kFunctionFields.find(t.input_function);
        // Reached for a constant with another field, for a table, and for a field the function
        // lacks. For a table known stays empty, and the message leaves out the list of choices.
        if (fields == kFunctionFields.end() || !fields->second.count(t.input_field)) {
            std::string known = t.input_function == "constant" ? "constant" : "";
            if (fields != kFunctionFields.end())
                for (const auto& f : fields->second) known += (known.empty() ? "" : ", ") + f;
            fail(a.line, a.name,
                 "the input of " + t.input_var + " is a " + t.input_function + " with no number '" + t.input_field +
                     "'" + (known.empty() ? "" : "; expected one of: " + known));
        }
        const std::string& f = t.input_field;
        // Only times, frequency and phase have units of their own; levels such as before, after,
        // amplitude and offset share the driven variable's unit.
        a.unit = (f == "time" || f == "start" || f == "stop") ? "s"
                 : f == "frequency"                          ? "Hz"
                 : f == "phase"                              ? "rad"
                                                             : var_unit;
    }
    // Resolves "instance.parameter" or "instance.parameter[k]". t.element ends as k for the second
    // form; for the first it is left as it was, and the checks below read a negative value as the
    // whole parameter.
    void parameter_target(Axis& a) const {
        std::string name = a.name;
        Target& t = a.target;
        const auto bracket = name.find('[');
        if (bracket != std::string::npos) {
            int element = -1;
            // sscanf reports 1 once the number is read, even when no bracket closes it, so the
            // last character is tested separately.
            if (name.back() != ']' || std::sscanf(name.c_str() + bracket, "[%d]", &element) != 1 || element < 0)
                fail(a.line, a.name, "expected instance.parameter[k] with k a whole number >= 0");
            t.element = element;
            name.erase(bracket);
        }
        const auto dot = name.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
            fail(a.line, a.name,
                 "expected instance.parameter, a simulation setting (" + swept_settings() +
                     "), input.<var>.<field> or initial.<var>");
        t.instance = name.substr(0, dot);
        t.key = name.substr(dot + 1);
        const Known& k = instance(t.instance, a.line, a.name);
        const auto base = k.instance->parameters.find(t.key);
        // The element count comes from the netlist's value, or is 1 if it gives none; the
        // manifest's count takes precedence when there is an entry.
        int32_t count = base == k.instance->parameters.end() ? 1 : static_cast<int32_t>(base->second.size());
        if (k.entry) {
            const zelhost::ManifestParameter* p = k.entry->parameter(t.key);
            if (!p) {
                std::string known;
                for (const auto& q : k.entry->parameters) known += (known.empty() ? "" : ", ") + q.name;
                fail(a.line, a.name, k.entry->name + " has no parameter '" + t.key + "'; expected one of: " + known);
            }
            count = p->count;
            a.unit = p->unit;
        }
        // An axis varies one number, so a parameter of 3 elements needs an index from 0 to 2,
        // while a scalar may be named plainly or with [0].
        if (count > 1 && t.element < 0)
            fail(a.line, a.name, "a vector of " + std::to_string(count) + "; name one element as " + a.name + "[k]");
        if (t.element >= count)
            fail(a.line, a.name, "element " + std::to_string(t.element) + " of a parameter with " +
                                     std::to_string(count) + " element(s)");
        // One element says nothing about the others, so the rest of the vector has to come from
        // the base netlist.
        if (t.element >= 0 && base == k.instance->parameters.end())
            fail(a.line, a.name, "the base netlist gives no value for " + t.instance + "." + t.key +
                                     "; give the whole vector there");
    }

    // ---- metrics --------------------------------------------------------------------
    Metric metric(const toml::table& t, double stop_time) const {
        using K = Metric::Kind;
        static const std::map<std::string, K> kinds = {
            {"final", K::Final},   {"min", K::Min},         {"max", K::Max},
            {"mean", K::Mean},     {"rms", K::Rms},         {"peak_to_peak", K::PeakToPeak},
            {"crossing", K::Crossing}, {"settling_time", K::Settling}, {"value_at", K::ValueAt}};
        Metric m;
        m.line = line_of(t);
        check_keys(t, "metric", {"name", "kind", "var", "from", "to", "level", "time", "target", "band", "relative_band"});
        m.name = string_in(t, "name", "metric");
        const std::string kind = string_in(t, "kind", "metric " + m.name);
        const auto k = kinds.find(kind);
        if (k == kinds.end())
            fail(line_of(*t.get("kind")), m.name + ".kind",
                 "unknown metric '" + kind + "'; expected one of: final, min, max, mean, rms, peak_to_peak, crossing, "
                 "settling_time, value_at");
        m.kind = k->second;
        m.var = string_in(t, "var", "metric " + m.name);
        m.unit = variable(m.var, line_of(*t.get("var")));
        // These two kinds yield a time, so their unit replaces that of the variable.
        if (m.kind == K::Crossing || m.kind == K::Settling) m.unit = "s";
        if (t.contains("from")) m.from = number_in(t, "from", m.name);
        if (t.contains("to")) m.to = number_in(t, "to", m.name);
        // The window needs only to overlap the run: with a stop time of 10, from 5 to 20 passes,
        // while from 12 is refused.
        if (!(m.from < m.to) || m.to <= 0 || m.from >= stop_time)
            fail(m.line, m.name, "an empty time window [" + window_text(m.from) + ", " + window_text(m.to) +
                                     "] (the runs cover [0, " + window_text(stop_time) + "])");
        // Checks both ways: the key is refused for other kinds and demanded for the one it belongs
        // to. It must run before number_in reads the key.
        const auto require = [&](const char* key, K only) {
            if (t.contains(key) && m.kind != only) fail(m.line, m.name + "." + key, "not a setting of a " + kind + " metric");
            if (!t.contains(key) && m.kind == only) fail(m.line, m.name + "." + key, "missing; a " + kind + " metric needs it");
        };
        require("level", K::Crossing);
        require("time", K::ValueAt);
        if (m.kind == K::Crossing) m.level = number_in(t, "level", m.name);
        if (m.kind == K::ValueAt) {
            m.time = number_in(t, "time", m.name);
            // Both ends of the window and of the run are allowed.
            if (m.time < 0 || m.time > stop_time || m.time < m.from || m.time > m.to)
                fail(m.line, m.name + ".time", "outside the window and the runs' time span");
        }
        settling(t, m, kind);
        return m;
    }
    // Reads the band of a settling_time metric, and for other kinds only makes sure that none of
    // its keys is present.
    void settling(const toml::table& t, Metric& m, const std::string& kind) const {
        const bool is = m.kind == Metric::Kind::Settling;
        for (const char* key : {"target", "band", "relative_band"})
            if (t.contains(key) && !is) fail(m.line, m.name + "." + key, "not a setting of a " + kind + " metric");
        if (!is) return;
        // Equal flags mean both keys or neither.
        if (t.contains("band") == t.contains("relative_band"))
            fail(m.line, m.name, "a settling_time metric needs exactly one of band, relative_band");
        m.relative_band = t.contains("relative_band");
        m.band = number_in(t, m.relative_band ? "relative_band" : "band", m.name);
        if (!(m.band > 0)) fail(m.line, m.name, "expected a positive band");
        // The assignment is intended: it records whether a target was given, so that a target of 0
        // differs from none.
        if ((m.has_target = t.contains("target"))) m.target = number_in(t, "target", m.name);
    }
    static std::string window_text(double v) { return zelhost::general_text(v, 6); }

    void check_unique(const Sweep& s) const {
        // Axes and metrics share one set of names with the summary's own columns, since each name
        // heads a column.
        std::set<std::string> seen = {"run", "status", "wall_time", "steps", "message"};
        for (const auto& a : s.axes)
            if (!seen.insert(a.name).second) fail(a.line, a.name, "named twice (or a reserved column name)");
        for (const auto& m : s.metrics) {
            if (!seen.insert(m.name).second) fail(m.line, m.name, "named twice (or a reserved column name)");
            if (m.name.find_first_of(",\"\n") != std::string::npos) fail(m.line, m.name, "expected a name without , or \"");
        }
    }
    // Computes the grid points and the total runs. For a product, axes of 3 and 4 values with runs
    // = 5 give 12 points and 60 runs; zipped axes of 4 values give 4 points and 20 runs. Random
    // axes add no points, so a sweep with only random axes has one point.
    void size_runs(Sweep& s, const toml::table& h) const {
        std::size_t grid = 1, zip_length = 0;
        bool any_random = false;
        for (const auto& a : s.axes) {
            if (a.random()) {
                any_random = true;
                continue;
            }
            if (s.zip) {
                // A zip_length of 0 means no fixed axis has been seen yet, as an axis has at least
                // one value.
                if (zip_length && a.values.size() != zip_length)
                    fail(a.line, a.name, "combine = \"zip\" needs axes of one length: " + std::to_string(zip_length) +
                                             " before, " + std::to_string(a.values.size()) + " here");
                zip_length = a.values.size();
            } else {
                // Dividing the limit instead of multiplying the grid keeps the test itself from
                // overflowing.
                if (grid > kMaxRuns / a.values.size())
                    fail(a.line, a.name, "the grid exceeds " + std::to_string(kMaxRuns) + " runs");
                grid *= a.values.size();
            }
        }
        s.grid_points = s.zip ? std::max<std::size_t>(zip_length, 1) : grid;
        if (any_random && !h.contains("runs"))
            fail(line_of(h), "sweep.runs", "missing; random axes need runs = N draws per grid point");
        // The same division test; runs_per_point must be at least 1 here, which count ensures for
        // a value from the file.
        if (s.grid_points > kMaxRuns / s.runs_per_point)
            fail(line_of(h), "sweep.runs", "the sweep exceeds " + std::to_string(kMaxRuns) + " runs");
        s.total_runs = s.grid_points * s.runs_per_point;
    }

    const zelhost::Manifest& manifest_;
    zelsim::Netlist netlist_;
    std::map<std::string, Known> instances_;
    double stop_time_ = 1;
};

// Box-Muller transform, keeping only the cosine half, so each normal value uses two uniform draws.
// uniform_draw stays above zero, which keeps the logarithm finite; its smallest value, 2 to the
// power -54, limits a draw to about 8.7 standard deviations.
double normal_draw(uint64_t seed, uint64_t run, uint64_t axis) {
    const double u1 = uniform_draw(seed, run, axis, 0), u2 = uniform_draw(seed, run, axis, 1);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

}  // namespace

// Hashes seed, run, axis and k into a number above zero, with no generator state to keep. axis * 2
// + k leaves room for two draws per axis: axis 3 uses 6 and 7, so k must be 0 or 1 or it would
// repeat the next axis's draw.
double uniform_draw(uint64_t seed, uint64_t run, uint64_t axis, uint64_t k) {
    const uint64_t h = splitmix64(splitmix64(splitmix64(seed) ^ run) ^ (axis * 2 + k));
    // The top 53 bits fill a double's precision, and the added half keeps the result from being 0.
    return (static_cast<double>(h >> 11) + 0.5) * 0x1.0p-53;
}

// Computes the axis values of one run, in the order of axes; run must be below total_runs. The
// runs_per_point runs of one grid point are consecutive and differ only in their random axes.
std::vector<double> Sweep::values_of(std::size_t run) const {
    std::vector<double> v(axes.size());
    std::size_t point = run / runs_per_point;
    // Product: the first axis varies slowest.
    std::size_t stride = grid_points;
    // With axes of 3 and 4 values, grid_points is 12. For point 7 the first stride is 4 and 7 / 4
    // picks index 1; the next stride is 1 and 7 % 4 picks index 3. Random axes leave the stride
    // alone.
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const Axis& a = axes[i];
        switch (a.draw) {
            case Axis::Draw::Values:
                if (zip) v[i] = a.values[point];
                else {
                    stride /= a.values.size();
                    v[i] = a.values[(point / stride) % a.values.size()];
                }
                break;
            // Draws depend on the run and the axis's position in the list, so moving an axis
            // changes its random values.
            case Axis::Draw::Uniform: v[i] = a.a + (a.b - a.a) * uniform_draw(seed, run, i, 0); break;
            case Axis::Draw::Normal: v[i] = a.a + a.b * normal_draw(seed, run, i); break;
            case Axis::Draw::Lognormal: v[i] = std::exp(a.a + a.b * normal_draw(seed, run, i)); break;
        }
    }
    return v;
}

// Hashes what determines the rows: netlist text, combination, runs, seed, axes and metrics. The
// time limit, traces, output path and plug-in files are left out, so changing them keeps the
// fingerprint. Any change to the mixed text or its order makes existing summaries look like
// another sweep's.
std::string Sweep::fingerprint() const {
    uint64_t h = 1469598103934665603ULL;
    const auto mix = [&](const std::string& s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
        // The byte 0xff does not occur in UTF-8 text, so it marks the end of a string: "ab" then
        // "c" hashes differently from "a" then "bc".
        h = (h ^ 0xff) * 1099511628211ULL;
    };
    const auto num = zelhost::exact_text;
    mix(base_text);
    mix(zip ? "zip" : "product");
    mix(std::to_string(runs_per_point) + "/" + std::to_string(seed));
    for (const auto& a : axes) {
        // The enum goes in as a number, so reordering Axis::Draw would change the fingerprints;
        // the same holds for Metric::Kind below.
        mix(a.name + ":" + std::to_string(static_cast<int>(a.draw)) + ":" + num(a.a) + ":" + num(a.b));
        for (double v : a.values) mix(num(v));
    }
    for (const auto& m : metrics)
        mix(m.name + ":" + std::to_string(static_cast<int>(m.kind)) + ":" + m.var + ":" + num(m.from) + ":" +
            num(m.to) + ":" + num(m.level) + ":" + num(m.time) + ":" + (m.has_target ? num(m.target) : "-") + ":" +
            num(m.band) + (m.relative_band ? "r" : "a"));
    // Sixteen zero-padded hex digits and the terminator need 17 bytes, so the text has a fixed
    // width and fits.
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Reads, parses and checks a sweep file; an empty output_override leaves the output to the file.
// The size limit in read_text applies before parsing, and a TOML syntax error is turned into a
// SweepError with path and line.
Sweep read_sweep(const std::string& path, const zelhost::Manifest& manifest, const std::string& output_override) {
    const std::string text = read_text(path, "sweep file");
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        throw SweepError(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    return Reader(path, manifest).read(root, output_override);
}

}  // namespace zelsweep
