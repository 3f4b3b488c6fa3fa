// zelhost eval: runs setup and every method of a plug-in once at a point and
// prints each output.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "group_text.hpp"
#include "number_text.hpp"
#include "suggest.hpp"

namespace zelhost::tool {

namespace {

using nlohmann::ordered_json;

// The repeatable options stay raw text here, because checking them needs the loaded plug-in: its
// variable count, its mode count and, if listed, its manifest entry.
struct EvalOptions {
    std::string plugin;
    std::vector<std::string> params, xs, modes;
    bool json = false;
};

void add_options(CLI::App& c, EvalOptions& o) {
    c.add_option("PLUGIN", o.plugin, "Plug-in file or deliverable name")->required();
    c.add_option("--param", o.params, "Parameter value(s): NAME=V or NAME=V1,V2,V3 for a vector (repeatable)");
    c.add_option("--x", o.xs, "Variable value: I=V, I an index or a variable name (repeatable; others 0)");
    c.add_option("--mode", o.modes, "Force mode I to 0 or 1 after GRP_MODES: I=V (repeatable)");
    c.add_flag("--json", o.json, "Print JSON");
}

// ---- reading the values ----------------------------------------------------------------------
// A finite double, the whole text: no "", "nan", "inf", "1e400", "1,2".
double parse_double(const std::string& text, const std::string& what) {
    std::string t = text;
    // from_chars rejects a leading plus sign, so one is removed first: "+1.5" is read as 1.5.
    // Error messages still quote the text as given.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double v = 0;
    const char* b = t.data();
    const char* e = b + t.size();
    auto r = std::from_chars(b, e, v);
    // Requiring the parse to end at the last character rejects trailing text: "1,2" stops at the
    // comma. "1e400" is consumed whole, so it passes this test and gets the range message instead.
    if (t.empty() || r.ec == std::errc::invalid_argument || r.ptr != e)
        throw UsageError(what + ": \"" + text + "\" is not a number");
    if (r.ec == std::errc::result_out_of_range) throw UsageError(what + ": \"" + text + "\" is out of the range of a double");
    // from_chars accepts "inf" and "nan" as valid text, so they have to be refused separately.
    if (!std::isfinite(v)) throw UsageError(what + ": \"" + text + "\" is not a finite number");
    return v;
}
// The whole text must be an integer, so "3.5" is refused at the point. A negative number is
// accepted here; variable_index and force_modes do the range check, since only they know the upper
// limit.
long parse_index(const std::string& text, const std::string& what) {
    long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size())
        throw UsageError(what + ": \"" + text + "\" is not an index");
    return v;
}
std::pair<std::string, std::string> split_assign(const std::string& s, const std::string& option) {
    // Splits at the first equals sign, so "a=b=c" gives "a" and "b=c". Either half can come back
    // empty; the callers deal with that.
    const auto k = s.find('=');
    if (k == std::string::npos) throw UsageError(option + " " + s + ": expected NAME=VALUE");
    return {s.substr(0, k), s.substr(k + 1)};
}

// --param NAME=V1,V2,...: checked against the manifest's parameters when there is one.
ParamSet read_params(const Plugin& p, const std::vector<std::string>& params) {
    const ManifestEntry* m = p.manifest();
    ParamSet ps;
    for (const auto& a : params) {
        auto [name, values] = split_assign(a, "--param");
        if (name.empty()) throw UsageError("--param " + a + ": empty parameter name");
        std::vector<double> v;
        std::size_t start = 0;
        // Takes one piece per round: for "1,2,3" start moves through 0, 2 and 4, and the round
        // that finds no further comma reads the last piece and ends the loop. An empty piece, as
        // in "1,,2" or "1,", is refused by parse_double.
        while (true) {
            const auto k = values.find(',', start);
            v.push_back(parse_double(values.substr(start, k == std::string::npos ? std::string::npos : k - start), "--param " + name));
            if (k == std::string::npos) break;
            start = k + 1;
        }
        // Without a manifest entry neither the name nor the number of values can be checked here,
        // and the parameter is passed on as given.
        if (m) {
            const ManifestParameter* mp = m->parameter(name);
            if (mp == nullptr) {
                std::vector<std::string> known;
                for (const auto& q : m->parameters) known.push_back(q.name);
                throw UsageError("--param " + name + ": " + p.name() + " has no parameter of that name (parameters: " +
                                 (known.empty() ? "none" : joined(known)) + ")" + did_you_mean(name, known));
            }
            if (static_cast<int32_t>(v.size()) != mp->count)
                throw UsageError("--param " + name + ": takes " + std::to_string(mp->count) + " value(s), got " + std::to_string(v.size()));
        }
        // A repeated name is an error rather than a silent override, unlike a repeated --x.
        if (ps.has(name)) throw UsageError("--param " + name + " given twice");
        ps.set(name, v);
    }
    return ps;
}

// The index of --x I=V's I: a number, or a variable name of the manifest.
long variable_index(const Plugin& p, const std::string& a, const std::string& idx) {
    const ManifestEntry* m = p.manifest();
    const int32_t n = p.n_variables();
    // Stays -1 until an index is found, which is how the name search below recognises a miss.
    long i = -1;
    // A leading digit selects the index form; other text is looked up as a name when there is a
    // manifest. The cast matters because isdigit is undefined for negative char values.
    if (!idx.empty() && std::isdigit(static_cast<unsigned char>(idx[0]))) i = parse_index(idx, "--x " + a);
    else if (m) {
        std::vector<std::string> known;
        for (const auto& v : m->variables) {
            if (v.name == idx) i = v.index;
            // Names are collected during the search so that the error can list them all and
            // suggest a close one.
            known.push_back(v.name);
        }
        if (i < 0)
            throw UsageError("--x " + a + ": no variable named \"" + idx + "\"" +
                             (known.empty() ? " (the plug-in has no variable names: no manifest lists it; give an index)"
                                            : " (variables: " + joined(known) + ", or an index 0.." + std::to_string(n - 1) + ")" +
                                                  did_you_mean(idx, known)));
    } else if (!idx.empty() && idx[0] == '-') {
        // Without a manifest a leading minus is taken as a negative index, so "-1" is reported as
        // out of range instead of as not an index.
        throw UsageError("--x " + a + ": index " + idx + " out of range 0.." + std::to_string(n - 1));
    } else {
        throw UsageError("--x " + a + ": \"" + idx + "\" is not an index");
    }
    // Applies to typed indices and to those taken from the manifest alike, because read_point uses
    // the result to address the vector unchecked. With 3 variables, 3 is refused and 2 is the last
    // one accepted.
    if (i < 0 || i >= n) throw UsageError("--x " + a + ": index " + std::to_string(i) + " out of range 0.." + std::to_string(n - 1));
    return i;
}

// The point: every variable 0 but those --x sets.
std::vector<double> read_point(const Plugin& p, const std::vector<std::string>& xs) {
    std::vector<double> x(static_cast<std::size_t>(p.n_variables()), 0.0);
    for (const auto& a : xs) {
        auto [idx, val] = split_assign(a, "--x");
        const long i = variable_index(p, a, idx);
        // Arguments are applied in order, so the last one wins: 0=1 followed by 0=2 leaves 2, also
        // when one of them uses the variable's name.
        x[static_cast<std::size_t>(i)] = parse_double(val, "--x " + idx);
    }
    return x;
}

// --mode I=V over the modes GRP_MODES gave.
void force_modes(std::vector<int32_t>& modes, const std::vector<std::string>& mode_args) {
    // Changes the vector in place and never resizes it, so a plug-in without modes refuses every
    // --mode argument. Modes not mentioned keep the value GRP_MODES gave.
    for (const auto& a : mode_args) {
        auto [idx, val] = split_assign(a, "--mode");
        const long i = parse_index(idx, "--mode " + a);
        if (i < 0 || i >= static_cast<long>(modes.size()))
            throw UsageError("--mode " + a + ": index out of range (" + std::to_string(modes.size()) + " mode(s))");
        if (val != "0" && val != "1") throw UsageError("--mode " + a + ": a mode is 0 or 1");
        modes[static_cast<std::size_t>(i)] = val == "1";
    }
}

// ---- what the methods gave -------------------------------------------------------------------
// One evaluation and what it was made of.
struct Evaluated {
    // Holds references only. The plug-in, parameters, instance, point and evaluation are locals of
    // run_eval and must outlive this object, as they do while it prints.
    const Plugin& p;
    const ParamSet& ps;
    const Instance& inst;
    const std::vector<double>& x;
    const Evaluation& ev;
    // Gives a null pointer when there are no modes, instead of relying on what data() returns for
    // an empty vector.
    const int32_t* modes() const { return ev.modes.empty() ? nullptr : ev.modes.data(); }
};

std::string list_text(const std::vector<int32_t>& v) {
    if (v.empty()) return "(empty)";
    std::string s;
    for (int32_t i : v) s += (s.empty() ? "" : " ") + std::to_string(i);
    return s;
}
// The range is optional: pass null when the plug-in's table has none for this assertion. Kind 0 is
// an error and any other value is shown as a warning.
std::string assertion_report(const AssertInfo& a, const SourceRange* r) {
    return std::string(a.diag.kind == 0 ? "error" : "warning") + ": " + safe(a.message) + " (" + safe(a.identifier) + ") at " +
           (r ? format_range(*r) : "(no range)");
}

ordered_json parameters_json(const Evaluated& e) {
    ordered_json j = ordered_json::object();
    // Without a manifest there are no names or slots to go by, so the result is an empty object.
    if (const ManifestEntry* m = e.p.manifest())
        for (const auto& q : m->parameters) {
            ordered_json vals = ordered_json::array();
            // A vector's elements lie next to each other from its slot on: slot 4 with count 3
            // reads entries 4, 5 and 6. The block is null only for a plug-in without setup,
            // because run_eval stops earlier if setup returned none; zeros are shown then.
            for (int32_t c = 0; c < q.count; ++c) vals.push_back(e.inst.block() ? e.inst.block()[q.slot + c] : 0.0);
            j[q.name] = {{"slot", q.slot}, {"supplied", e.ps.has(q.name)}, {"values", vals}};
        }
    return j;
}

ordered_json equations_json(const Evaluated& e) {
    ordered_json eqs = ordered_json::array();
    for (std::size_t i = 0; i < e.ev.equations.size(); ++i) {
        const auto& o = e.ev.equations[i];
        ordered_json q{{"index", i}, {"form", form_of(e.p.group().equations[i])}};
        // The two patterns are written for every equation, while the numeric keys that follow
        // appear only if the evaluation holds that result. A reader of the JSON must expect them
        // to be absent.
        q["jac_pattern"] = o.jac_pattern.ints;
        q["dep_pattern"] = o.dep_pattern.ints;
        if (o.residual) q["residual"] = o.residual->doubles[0];
        if (o.jac_values) q["jacobian"] = o.jac_values->doubles;
        if (o.row) q["row"] = o.row->doubles;
        if (o.deriv_values) q["derivative_coefficients"] = o.deriv_values->doubles;
        // Computed for every equation, so this key is present whether the equation gives a
        // residual or a coefficient row. It uses the same modes as the evaluation, forced ones
        // included.
        q["value"] = equation_value(e.inst, i, e.x.data(), e.modes());
        ordered_json faults = ordered_json::array();
        // Each optional result becomes a pointer or null, so one loop can handle those that are
        // present. The key is written only if at least one fault was found.
        for (const auto* f : {o.residual ? &*o.residual : nullptr, o.jac_values ? &*o.jac_values : nullptr, o.row ? &*o.row : nullptr})
            if (f && !f->clean()) faults.push_back(f->fault());
        if (!faults.empty()) q["faults"] = faults;
        eqs.push_back(q);
    }
    return eqs;
}

void add_tables_json(ordered_json& j, const Evaluation& ev, const GroupTables& t) {
    // Created even when the plug-in gives no such output, so readers find an empty array rather
    // than a missing key. The assertions below follow the same rule.
    j["zero_crossings"] = ordered_json::array();
    if (ev.zc)
        for (std::size_t i = 0; i < ev.zc->doubles.size(); ++i) {
            ordered_json z{{"index", i}, {"signal", ev.zc->doubles[i]}};
            // The info table can be absent or shorter than the signals; the signal is then still
            // listed, without its kind.
            if (t.zc_infos && i < t.n_zc_infos) z["kind"] = t.zc_infos[i].kind;
            j["zero_crossings"].push_back(z);
        }
    j["assertions"] = ordered_json::array();
    if (ev.asserts)
        for (std::size_t i = 0; i < ev.asserts->ints.size(); ++i) {
            ordered_json a{{"index", i}, {"result", ev.asserts->ints[i]}};
            if (t.assert_infos && i < t.n_assert_infos) {
                const AssertInfo& info = t.assert_infos[i];
                a["kind"] = info.diag.kind == 0 ? "error" : "warning";
                a["message"] = safe(info.message);
                a["identifier"] = safe(info.identifier);
                // The ranges come from a table with its own length, so they are checked separately
                // from the infos.
                if (t.assert_ranges && i < t.n_assert_ranges) a["range"] = format_range(t.assert_ranges[i]);
            }
            j["assertions"].push_back(a);
        }
}

void print_json(const Evaluated& e) {
    // ordered_json keeps insertion order, so the order of the assignments below is the order of
    // the keys in the output.
    ordered_json j;
    j["plugin"] = e.p.name();
    j["parameters"] = parameters_json(e);
    j["x"] = e.x;
    j["modes"] = e.ev.modes;
    // The modes GRP_MODES gives at this point, next to the ones actually used above; the two
    // differ where --mode changed a value.
    if (e.ev.modes_out) j["modes_at_x"] = e.ev.modes_out->ints;
    j["equations"] = equations_json(e);
    add_tables_json(j, e.ev, e.p.group().tables);
    std::cout << j.dump(2) << "\n";
}

void print_point(const Evaluated& e) {
    const ManifestEntry* m = e.p.manifest();
    std::printf("%s%s%s\n", e.p.name().c_str(), m ? " — " : "", m ? m->component.c_str() : "");
    if (m) {
        if (m->parameters.empty()) std::printf("parameters: none\n");
        else std::printf("parameters (parameter block):\n");
        for (const auto& q : m->parameters) {
            std::string vals;
            // Reads the parameter block rather than the --param text, so the values shown are
            // those the methods work with, also for parameters that were not supplied.
            for (int32_t c = 0; c < q.count; ++c) vals += (c ? ", " : "") + shortest_text(e.inst.block() ? e.inst.block()[q.slot + c] : 0.0);
            std::printf("  slot %-3d %-24s = %s%s\n", q.slot, q.name.c_str(), vals.c_str(), e.ps.has(q.name) ? "" : "   (not supplied)");
        }
    } else if (e.inst.has_setup()) {
        std::string names;
        for (const auto& l : e.inst.setup_lookups()) names += (names.empty() ? "" : ", ") + l.name;
        std::printf("parameters looked up: %s\n", names.c_str());
    }
    std::printf("variables:\n");
    for (int32_t i = 0; i < e.p.n_variables(); ++i)
        std::printf("  %-16s = %s\n", e.p.variable_label(i).c_str(), shortest_text(e.x[static_cast<std::size_t>(i)]).c_str());
    if (e.ev.modes.empty()) std::printf("modes: none\n");
    else {
        std::printf("modes:");
        for (std::size_t i = 0; i < e.ev.modes.size(); ++i) {
            // The mark comes from comparing values, not from the --mode arguments: forcing a mode
            // to the value GRP_MODES already gave shows no mark.
            const bool forced = e.ev.modes_out && e.ev.modes_out->ints.size() > i && e.ev.modes_out->ints[i] != e.ev.modes[i];
            std::printf(" [%zu]=%d%s", i, e.ev.modes[i], forced ? "(forced)" : "");
        }
        std::printf("\n");
    }
}

void print_equation(const Evaluated& e, std::size_t i) {
    const Plugin& p = e.p;
    const ManifestEntry* m = p.manifest();
    const auto& o = e.ev.equations[i];
    const auto& eq = p.group().equations[i];
    std::printf("  %zu  %-22s %s\n", i, form_of(eq).c_str(), eq.range() ? format_range(*eq.range()).c_str() : "");
    if (o.row) {
        std::string s;
        for (std::size_t jdx = 0; jdx < o.row->doubles.size(); ++jdx) {
            const double c = o.row->doubles[jdx];
            // The row is dense, one coefficient per variable, whereas the pattern lists variable
            // indices; hence the search for each position.
            const bool listed = std::find(o.dep_pattern.ints.begin(), o.dep_pattern.ints.end(), static_cast<int32_t>(jdx)) != o.dep_pattern.ints.end();
            // Plain zeros outside the pattern are left out to keep the row short. The sign test is
            // needed because -0.0 compares equal to 0.0 and would otherwise be hidden. For a row
            // of 0, 2, -0.0 with only variable 0 listed, all three entries are shown.
            if (c != 0.0 || listed || std::signbit(c)) s += "\n       " + p.variable_label(static_cast<int32_t>(jdx)) + ": " + shortest_text(c);
        }
        std::printf("     coefficient row (non-zero and listed entries):%s\n", s.c_str());
        std::printf("     dependencies %s\n", list_text(o.dep_pattern.ints).c_str());
    }
    // An equation without a residual method gets its value from equation_value, labelled as the
    // product of its row and x.
    if (o.residual) std::printf("     residual F(x) = %s\n", shortest_text(o.residual->doubles[0]).c_str());
    else std::printf("     F(x) = row . x = %s\n", shortest_text(equation_value(e.inst, i, e.x.data(), e.modes())).c_str());
    if (o.jac_values) {
        std::printf("     jacobian:");
        // Value k belongs to the variable at position k of the pattern, so the pattern must have
        // at least as many entries as there are values.
        for (std::size_t k = 0; k < o.jac_values->doubles.size(); ++k)
            std::printf("%s d/d%s = %s", k ? "," : "", p.variable_label(o.jac_pattern.ints[k]).c_str(), shortest_text(o.jac_values->doubles[k]).c_str());
        std::printf("\n");
    }
    if (o.deriv_values) {
        std::string s;
        // Only the manifest tells which variables the derivative coefficients belong to. Without
        // it, or for an equation it doesn't cover, numbered placeholders are used, so coefficients
        // 2 and 0.5 print as 2*der(v1) + 0.5*der(v2) = F(x).
        const std::vector<int32_t>* dv = (m && i < m->equations.size()) ? &m->equations[i].derivatives : nullptr;
        for (std::size_t k = 0; k < o.deriv_values->doubles.size(); ++k)
            s += (k ? " + " : "") + shortest_text(o.deriv_values->doubles[k]) + "*der(" +
                 (dv && k < dv->size() ? p.variable_label((*dv)[k]) : "v" + std::to_string(k + 1)) + ")";
        std::printf("     %s = F(x)\n", s.c_str());
    }
    for (const auto* f : {o.residual ? &*o.residual : nullptr, o.jac_values ? &*o.jac_values : nullptr, o.row ? &*o.row : nullptr,
                          o.deriv_values ? &*o.deriv_values : nullptr})
        if (f && !f->clean()) std::printf("     FAULT: %s\n", f->fault().c_str());
}

void print_tables(const Evaluation& ev, const GroupTables& t) {
    // A missing result and an empty table read differently: only the former prints "none". Kind
    // and ranges stay blank for a signal that has no info entry.
    if (!ev.zc) std::printf("zero-crossings: none\n");
    else {
        std::printf("zero-crossings:\n");
        for (std::size_t i = 0; i < ev.zc->doubles.size(); ++i) {
            std::string rs;
            const char* kind = "";
            if (t.zc_infos && i < t.n_zc_infos) {
                kind = zc_kind_text(t.zc_infos[i].kind);
                rs = zc_ranges_text(t, t.zc_infos[i]);
            }
            std::printf("  %zu  signal %-24s %s  %s\n", i, shortest_text(ev.zc->doubles[i]).c_str(), kind, rs.c_str());
        }
    }
    if (!ev.asserts) std::printf("assertions: none\n");
    else {
        std::size_t failed = 0;
        // Adds 1 for each result of 0, so results 1, 0, 1 print as "2 of 3 hold".
        for (int32_t r : ev.asserts->ints) failed += r == 0;
        std::printf("assertions: %zu of %zu hold\n", ev.asserts->ints.size() - failed, ev.asserts->ints.size());
        for (std::size_t i = 0; i < ev.asserts->ints.size(); ++i) {
            // Without an info entry there is no message to print, so such an assertion shows up
            // only in the count above.
            if (ev.asserts->ints[i] == 1 || !t.assert_infos || i >= t.n_assert_infos) continue;
            std::printf("  %s\n", assertion_report(t.assert_infos[i], t.assert_ranges && i < t.n_assert_ranges ? &t.assert_ranges[i] : nullptr).c_str());
        }
    }
}

void print_text(const Evaluated& e) {
    print_point(e);
    std::printf("equations:\n");
    for (std::size_t i = 0; i < e.ev.equations.size(); ++i) print_equation(e, i);
    print_tables(e.ev, e.p.group().tables);
}

int run_eval(Host& host, const EvalOptions& o) {
    // Comes before load because, unlike check, this command runs the plug-in's code in its own
    // process, and a crash there would end the tool without saying which plug-in caused it.
    report_crashes_of(o.plugin, "running setup and its methods");
    auto p = host.load(o.plugin);
    // Parameters and point are read before the instance is created, so a mistake on the command
    // line is reported without running setup.
    const ParamSet ps = read_params(*p, o.params);
    const std::vector<double> x = read_point(*p, o.xs);
    Instance inst(*p, ps);
    // A plug-in without setup may have no block, but one whose setup returns null is refused here;
    // the printing code would otherwise show its parameters as 0.
    if (inst.has_setup() && inst.block() == nullptr) {
        std::fprintf(stderr, "zelhost: %s: setup returned no parameter block\n", p->name().c_str());
        return exit_code::kNotPlugin;
    }
    // Modes: from GRP_MODES at x, with --mode overrides.
    std::vector<int32_t> modes = modes_at(inst, x.data());
    // Has to sit between modes_at and evaluate: the overrides replace what GRP_MODES gave, and
    // every equation is then evaluated with the result. An index can be checked only now that the
    // number of modes is known.
    force_modes(modes, o.modes);
    const Evaluation ev = evaluate(inst, x, &modes);
    const Evaluated e{*p, ps, inst, x, ev};
    if (o.json) print_json(e);
    else print_text(e);
    return exit_code::kOk;
}

}  // namespace

Command add_eval(CLI::App& app, Host& host) {
    // The options must outlive this function, since the parser writes to them later; the callable
    // returned below shares ownership and reads them when it runs.
    auto o = std::make_shared<EvalOptions>();
    CLI::App* c = app.add_subcommand("eval", "Run setup and every method once and print each output");
    add_options(*c, *o);
    return {c, [&host, o] { return run_eval(host, *o); }};
}

}  // namespace zelhost::tool
