// zelhost: lists, inspects, evaluates, conformance-checks and simulates plug-ins.
#include <CLI/CLI.hpp>
#if defined(ZEL_HAVE_SIMULATE)
#include "run.hpp"
#endif
#if defined(ZEL_HAVE_SWEEP)
#include "command.hpp"
#endif
#if defined(ZEL_HAVE_SMALL_SIGNAL)
#include "small_signal_run.hpp"
#endif
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "zelhost/check.hpp"
#include "zelhost/loader.hpp"
#include "zelhost/platform.hpp"
#include "zelhost/suggest.hpp"
#include "zelhost/number_text.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace zelhost;

namespace {

// Exit codes (also in --help and host/README.md).
enum Exit : int {
    kOk = 0,
    kFindings = 1,    // check: at least one finding (a crash of a plug-in included)
    kUsage = 2,       // bad command line: unknown option, malformed value, index or name out of range
    kNotFound = 3,    // no such file or deliverable, or the platform cannot load the file
    kNotPlugin = 4,   // loadable, but not a plug-in: no zelFunction, null register_group, no group
    kManifest = 5,    // the manifest is missing or malformed where one is needed
};
constexpr const char* kExitHelp =
    "Exit codes: 0 success (check: no findings); 1 check found at least one fault, or simulate stopped early\n"
    "(a failed error assertion or initialisation, a solver failure, a stall, the step or wall-time limit);\n"
    "2 bad command line or value; 3 plug-in not found, not loadable, or contradicted by its manifest entry (a stale\n"
    "build); 4 not a plug-in (no zelFunction, null register_group, no group); 5 manifest missing or malformed;\n"
    "6 simulate: malformed netlist, unknown name, non-square or singular system, too many output rows;\n"
    "7 simulate: an output refused or not writable; 70 inspect/eval/simulate: a plug-in crashed;\n"
    "130/143 simulate: stopped by SIGINT/SIGTERM.\n"
    "sweep: 0 every run ok; 1 some runs failed (their rows say why); 3-5 base netlist's plug-ins or manifest;\n"
    "6 bad sweep or base netlist; 7 summary, trace or plot not written; 8 output folder holds another sweep's\n"
    "summary; 9 sbatch missing or failing, or runs without a row; 130 interrupted (re-run to resume).";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int exit_for(LoadCode c) { return load_exit_code(c); }

// A finite double, the whole text: no "", "nan", "inf", "1e400", "1,2".
double parse_double(const std::string& text, const std::string& what) {
    std::string t = text;
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double v = 0;
    const char* b = t.data();
    const char* e = b + t.size();
    auto r = std::from_chars(b, e, v);
    if (t.empty() || r.ec == std::errc::invalid_argument || r.ptr != e)
        throw UsageError(what + ": \"" + text + "\" is not a number");
    if (r.ec == std::errc::result_out_of_range) throw UsageError(what + ": \"" + text + "\" is out of the range of a double");
    if (!std::isfinite(v)) throw UsageError(what + ": \"" + text + "\" is not a finite number");
    return v;
}
long parse_index(const std::string& text, const std::string& what) {
    long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size())
        throw UsageError(what + ": \"" + text + "\" is not an index");
    return v;
}
std::pair<std::string, std::string> split_assign(const std::string& s, const std::string& option) {
    const auto k = s.find('=');
    if (k == std::string::npos) throw UsageError(option + " " + s + ": expected NAME=VALUE");
    return {s.substr(0, k), s.substr(k + 1)};
}

std::string list_text(const std::vector<int32_t>& v) {
    if (v.empty()) return "(empty)";
    std::string s;
    for (int32_t i : v) s += (s.empty() ? "" : " ") + std::to_string(i);
    return s;
}
std::string form_of(const EquationDecl& e) {
    if (e.linear < 0) return "(no linear flag)";
    return std::string(e.linear == 1 ? "linear" : "nonlinear") + (e.is_differential() ? " differential" : " algebraic");
}
const char* zc_kind_text(int64_t k) {
    switch (k) {
        case 0: return "kind 0 (holds where signal >= 0)";
        case 1: return "kind 1 (holds where signal > 0)";
        case 2: return "kind 2 (max of strict and non-strict)";
    }
    return "unknown kind";
}
std::string safe(const char* s) { return s ? s : "(null)"; }

struct Globals {
    std::string manifest_path;
    std::optional<Manifest> manifest;
    bool manifest_tried = false;
    std::string manifest_error;
};
Globals G;

const Manifest* manifest(bool required) {
    if (!G.manifest_tried) {
        G.manifest_tried = true;
        try {
            G.manifest = G.manifest_path.empty() ? Manifest::load_default() : Manifest::load(G.manifest_path);
        } catch (const LoadError& e) {
            G.manifest_error = e.what();
        }
    }
    if (!G.manifest && required) throw LoadError(LoadCode::BadManifest, G.manifest_error);
    return G.manifest ? &*G.manifest : nullptr;
}

std::unique_ptr<Plugin> load(const std::string& plugin_name) {
    // A name needs the manifest; a path uses it when there is one.
    std::error_code ec;
    const bool is_file = fs::exists(plugin_name, ec);
    return Plugin::load(plugin_name, manifest(!is_file && plugin_name.find('/') == std::string::npos && plugin_name.find('.') == std::string::npos));
}

// The first word that is not an option (or the value of --manifest): the
// command. A word that names none is reported with the commands there are.
std::string unknown_command(int argc, char** argv, const CLI::App& app) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--manifest") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        std::vector<std::string> names;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
        if (std::find(names.begin(), names.end(), a) != names.end()) return "";
        return "unknown command '" + a + "'" + did_you_mean(a, names) + "; the commands are " + joined(names);
    }
    return "";
}

// ---- list ----------------------------------------------------------------------------
// N as a host would size the group: the component's own, else one past the
// highest index a method reads.
int32_t listed_n(const ManifestEntry& e) { return e.n > 0 ? e.n : e.highest_index_read + 1; }

int cmd_list(bool json) {
    const Manifest* m = manifest(true);
    if (json) {
        ordered_json j = ordered_json::array();
        for (const auto& e : m->entries) {
            std::error_code ec;
            j.push_back({{"name", e.name}, {"component", e.component}, {"file", e.path.string()},
                         {"built", fs::exists(e.path, ec)}, {"N", listed_n(e)}, {"N_fixed", e.n > 0},
                         {"equations", e.equations.size()},
                         {"parameters", e.parameters.size()}, {"modes", e.modes}, {"zero_crossings", e.zero_crossings},
                         {"assertions", e.assertions}});
            j.back()["subsystem"] = e.subsystem;
        }
        std::cout << j.dump(2) << "\n";
        return kOk;
    }
    std::printf("%zu plug-in(s) in %s\n", m->entries.size(), m->file.string().c_str());
    // The basic library (subsystem "basic") is listed apart, after the others.
    auto table = [&](bool basic) {
        std::printf("%-30s %-38s %4s %4s %6s %5s %4s %7s  %s\n", "deliverable", "component", "N", "eqs", "params", "modes",
                    "zcs", "asserts", "file");
        for (const auto& e : m->entries) {
            if ((e.subsystem == "basic") != basic) continue;
            std::error_code ec;
            std::printf("%-30s %-38s %4d %4zu %6zu %5d %4d %7d  %s%s\n", e.name.c_str(), e.component.c_str(),
                        listed_n(e), e.equations.size(), e.parameters.size(), e.modes,
                        e.zero_crossings, e.assertions, e.file.c_str(), fs::exists(e.path, ec) ? "" : "  (not built)");
        }
    };
    table(false);
    const auto n_basic = std::count_if(m->entries.begin(), m->entries.end(), [](const auto& e) { return e.subsystem == "basic"; });
    if (n_basic > 0) {
        std::printf("\nbasic library: %td plug-in(s)\n", n_basic);
        table(true);
    }
    return kOk;
}

// ---- inspect -----------------------------------------------------------------------------
ordered_json range_json(const SourceRange* r) {
    if (r == nullptr) return nullptr;
    return {{"file", safe(r->file)}, {"begin", {r->begin_line, r->begin_col}}, {"end", {r->end_line, r->end_col}},
            {"text", format_range(*r)}};
}

ordered_json declaration_json(const Plugin& p) {
    const GroupModel& g = p.group();
    const ManifestEntry* m = p.manifest();
    ordered_json j;
    j["plugin"] = p.name();
    j["file"] = p.path().string();
    if (m) j["component"] = m->component;
    j["N"] = p.n_variables();
    j["N_source"] = p.n_variables_source();
    j["variables"] = ordered_json::array();
    if (m)
        for (const auto& v : m->variables) {
            ordered_json var{{"index", v.index}, {"name", v.name}, {"kind", v.kind}};
            if (!v.direction.empty()) var["direction"] = v.direction;
            var["unit"] = v.unit;
            var["meaning"] = v.meaning;
            var["nominal"] = v.nominal;
            j["variables"].push_back(var);
        }
    j["parameters"] = ordered_json::array();
    if (m)
        for (const auto& prm : m->parameters)
            j["parameters"].push_back({{"name", prm.name},
                                       {"count", prm.count},
                                       {"slot", prm.slot},
                                       {"unit", prm.unit},
                                       {"meaning", prm.meaning},
                                       {"read", prm.read}});
    j["equations"] = ordered_json::array();
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const auto& e = g.equations[i];
        ordered_json q;
        q["index"] = i;
        q["form"] = form_of(e);
        q["range"] = range_json(e.range());
        q["slots"] = e.slot_order;
        if (e.param_declared) q["param_slot"] = e.param_slot;
        for (int32_t s : {7, 11})
            if (e.has(s)) q[s == 7 ? "jac_pattern" : "dep_pattern"] = read_list(p, e.method(s));
        if (m && i < m->equations.size() && m->equations[i].differential()) q["derivatives"] = m->equations[i].derivatives;
        j["equations"].push_back(q);
    }
    ordered_json gm = ordered_json::array();
    for (const auto& x : g.group_methods) gm.push_back({{"slot", x.slot}, {"name", group_slot_name(x.slot)}, {"size", x.size}});
    j["group_methods"] = gm;
    const auto& t = g.tables;
    j["zero_crossings"] = ordered_json::array();
    for (uint64_t i = 0; t.zc_infos && i < t.n_zc_infos; ++i) {
        const DiagInfo& d = t.zc_infos[i];
        ordered_json z{{"index", i}, {"kind", d.kind}, {"ranges", ordered_json::array()}};
        for (int64_t k = 0; k < d.range_count; ++k) {
            const int64_t r = d.first_range + k;
            if (t.zc_ranges && r >= 0 && static_cast<uint64_t>(r) < t.n_zc_ranges) z["ranges"].push_back(range_json(&t.zc_ranges[r]));
        }
        j["zero_crossings"].push_back(z);
    }
    j["assertions"] = ordered_json::array();
    for (uint64_t i = 0; t.assert_infos && i < t.n_assert_infos; ++i) {
        const AssertInfo& a = t.assert_infos[i];
        j["assertions"].push_back({{"index", i},
                                   {"kind", a.diag.kind == 0 ? "error" : (a.diag.kind == 1 ? "warning" : "unknown")},
                                   {"message", safe(a.message)},
                                   {"identifier", safe(a.identifier)},
                                   {"range", t.assert_ranges && i < t.n_assert_ranges ? range_json(&t.assert_ranges[i]) : nullptr}});
    }
    j["setup"] = g.setup != nullptr;
    j["violations"] = ordered_json::array();
    for (const auto& v : p.registration().violations())
        j["violations"].push_back({{"equation", v.equation}, {"slot", v.slot}, {"call", v.call}, {"what", v.what}});
    return j;
}

void print_declaration(const Plugin& p) {
    const GroupModel& g = p.group();
    const ManifestEntry* m = p.manifest();
    std::printf("%s%s%s\n  file %s\n", p.name().c_str(), m ? " — " : "", m ? m->component.c_str() : "", p.path().string().c_str());
    std::printf("  N = %d (%s)\n", p.n_variables(), p.n_variables_source().c_str());
    if (m && !m->variables.empty()) {
        std::printf("variables (kind, unit, typical magnitude, meaning):\n");
        for (const auto& v : m->variables) {
            const std::string kind = v.direction.empty() ? v.kind : v.kind + " " + v.direction;
            std::printf("  x[%d]%*s %-10s %-12s %-8s %-7s %s\n", v.index, v.index < 10 ? 1 : 0, "", v.name.c_str(),
                        kind.c_str(), v.unit.c_str(), general_text(v.nominal, 6).c_str(), v.meaning.c_str());
        }
    }
    if (m) {
        if (m->parameters.empty()) std::printf("parameters: none\n");
        else {
            std::printf("parameters (lookup order; unit, whether a method reads it, meaning):\n");
            for (const auto& prm : m->parameters)
                std::printf("  slot %-3d %-24s %-12s %-10s %-8s %s\n", prm.slot, prm.name.c_str(),
                            prm.count == 1 ? "scalar" : ("vector of " + std::to_string(prm.count)).c_str(),
                            prm.unit.c_str(), prm.read ? "read" : "not read", prm.meaning.c_str());
        }
    }
    std::printf("equations:\n");
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const auto& e = g.equations[i];
        std::printf("  %zu  %-22s %s\n", i, form_of(e).c_str(), e.range() ? format_range(*e.range()).c_str() : "(no range)");
        std::string slots;
        if (e.param_declared) slots.append("param ").append(std::to_string(e.param_slot)).append(";");
        for (int32_t s : e.slot_order) slots.append(" ").append(std::to_string(s));
        std::printf("     slots %s\n", slots.c_str());
        auto labels = [&](const std::vector<int32_t>& l) {
            std::string s;
            for (int32_t v : l) {
                if (!s.empty()) s += ", ";
                s += p.variable_label(v);
            }
            return s.empty() ? std::string("(empty)") : s;
        };
        if (e.has(7) && e.linear != 1) std::printf("     jacobian pattern  %s\n", labels(read_list(p, e.method(7))).c_str());
        if (e.has(11)) std::printf("     dependencies      %s\n", labels(read_list(p, e.method(11))).c_str());
        if (m && i < m->equations.size() && m->equations[i].differential())
            std::printf("     time derivatives  %s\n", labels(m->equations[i].derivatives).c_str());
    }
    std::printf("group methods:");
    for (const auto& x : g.group_methods) std::printf(" %s(size %d)", group_slot_name(x.slot).c_str(), x.size);
    std::printf("\n");
    const auto& t = g.tables;
    if (t.n_zc_infos == 0) std::printf("zero-crossings: none\n");
    else {
        std::printf("zero-crossings:\n");
        for (uint64_t i = 0; t.zc_infos && i < t.n_zc_infos; ++i) {
            const DiagInfo& d = t.zc_infos[i];
            std::string rs;
            for (int64_t k = 0; k < d.range_count; ++k) {
                const int64_t r = d.first_range + k;
                if (t.zc_ranges && r >= 0 && static_cast<uint64_t>(r) < t.n_zc_ranges) rs += (rs.empty() ? "" : ", ") + format_range(t.zc_ranges[r]);
            }
            std::printf("  %llu  %s  %s\n", static_cast<unsigned long long>(i), zc_kind_text(d.kind), rs.c_str());
        }
    }
    if (t.n_assert_infos == 0) std::printf("assertions: none\n");
    else {
        std::printf("assertions:\n");
        for (uint64_t i = 0; t.assert_infos && i < t.n_assert_infos; ++i) {
            const AssertInfo& a = t.assert_infos[i];
            std::printf("  %llu  %-7s %s  %s\n     \"%s\"\n", static_cast<unsigned long long>(i), a.diag.kind == 0 ? "error" : "warning",
                        t.assert_ranges && i < t.n_assert_ranges ? format_range(t.assert_ranges[i]).c_str() : "(no range)",
                        safe(a.identifier).c_str(), safe(a.message).c_str());
        }
    }
    std::printf("setup/cleanup: %s\n", g.setup ? "declared" : "none");
    const auto v = p.registration().violations();
    if (!v.empty()) {
        std::printf("protocol violations (%zu):\n", v.size());
        for (const auto& x : v) std::printf("  %s%s: %s\n", x.equation >= 0 ? ("equation " + std::to_string(x.equation) + ": ").c_str() : "", x.call.c_str(), x.what.c_str());
    }
}

int cmd_inspect(const std::string& plugin_name, bool json) {
    auto p = load(plugin_name);
    if (json) std::cout << declaration_json(*p).dump(2) << "\n";
    else print_declaration(*p);
    return kOk;
}

// ---- eval ----------------------------------------------------------------------------------
std::string assertion_report(const AssertInfo& a, const SourceRange* r) {
    return std::string(a.diag.kind == 0 ? "error" : "warning") + ": " + safe(a.message) + " (" + safe(a.identifier) + ") at " +
           (r ? format_range(*r) : "(no range)");
}

int cmd_eval(const std::string& plugin_name, const std::vector<std::string>& params, const std::vector<std::string>& xs,
             const std::vector<std::string>& mode_args, bool json) {
    auto p = load(plugin_name);
    const ManifestEntry* m = p->manifest();
    const GroupModel& g = p->group();
    const int32_t n = p->n_variables();
    ParamSet ps;
    for (const auto& a : params) {
        auto [name, values] = split_assign(a, "--param");
        if (name.empty()) throw UsageError("--param " + a + ": empty parameter name");
        std::vector<double> v;
        std::size_t start = 0;
        while (true) {
            const auto k = values.find(',', start);
            v.push_back(parse_double(values.substr(start, k == std::string::npos ? std::string::npos : k - start), "--param " + name));
            if (k == std::string::npos) break;
            start = k + 1;
        }
        if (m) {
            const ManifestParameter* mp = m->parameter(name);
            if (mp == nullptr) {
                std::vector<std::string> known;
                for (const auto& q : m->parameters) known.push_back(q.name);
                throw UsageError("--param " + name + ": " + p->name() + " has no parameter of that name (parameters: " +
                                 (known.empty() ? "none" : joined(known)) + ")" + did_you_mean(name, known));
            }
            if (static_cast<int32_t>(v.size()) != mp->count)
                throw UsageError("--param " + name + ": takes " + std::to_string(mp->count) + " value(s), got " + std::to_string(v.size()));
        }
        if (ps.has(name)) throw UsageError("--param " + name + " given twice");
        ps.set(name, v);
    }
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    for (const auto& a : xs) {
        auto [idx, val] = split_assign(a, "--x");
        long i = -1;
        if (!idx.empty() && std::isdigit(static_cast<unsigned char>(idx[0]))) i = parse_index(idx, "--x " + a);
        else if (m) {
            std::vector<std::string> known;
            for (const auto& v : m->variables) {
                if (v.name == idx) i = v.index;
                known.push_back(v.name);
            }
            if (i < 0)
                throw UsageError("--x " + a + ": no variable named \"" + idx + "\"" +
                                 (known.empty() ? " (the plug-in has no variable names: no manifest lists it; give an index)"
                                                : " (variables: " + joined(known) + ", or an index 0.." + std::to_string(n - 1) + ")" +
                                                      did_you_mean(idx, known)));
        } else if (!idx.empty() && idx[0] == '-') {
            throw UsageError("--x " + a + ": index " + idx + " out of range 0.." + std::to_string(n - 1));
        } else {
            throw UsageError("--x " + a + ": \"" + idx + "\" is not an index");
        }
        if (i < 0 || i >= n) throw UsageError("--x " + a + ": index " + std::to_string(i) + " out of range 0.." + std::to_string(n - 1));
        x[static_cast<std::size_t>(i)] = parse_double(val, "--x " + idx);
    }
    Instance inst(*p, ps);
    if (inst.has_setup() && inst.block() == nullptr) {
        std::fprintf(stderr, "zelhost: %s: setup returned no parameter block\n", p->name().c_str());
        return kNotPlugin;
    }
    // Modes: from GRP_MODES at x, with --mode overrides.
    std::vector<int32_t> modes = modes_at(inst, x.data());
    for (const auto& a : mode_args) {
        auto [idx, val] = split_assign(a, "--mode");
        const long i = parse_index(idx, "--mode " + a);
        if (i < 0 || i >= static_cast<long>(modes.size()))
            throw UsageError("--mode " + a + ": index out of range (" + std::to_string(modes.size()) + " mode(s))");
        if (val != "0" && val != "1") throw UsageError("--mode " + a + ": a mode is 0 or 1");
        modes[static_cast<std::size_t>(i)] = val == "1";
    }
    const Evaluation ev = evaluate(inst, x, &modes);
    const auto& t = g.tables;

    if (json) {
        ordered_json j;
        j["plugin"] = p->name();
        j["parameters"] = ordered_json::object();
        if (m)
            for (const auto& q : m->parameters) {
                ordered_json vals = ordered_json::array();
                for (int32_t c = 0; c < q.count; ++c) vals.push_back(inst.block() ? inst.block()[q.slot + c] : 0.0);
                j["parameters"][q.name] = {{"slot", q.slot}, {"supplied", ps.has(q.name)}, {"values", vals}};
            }
        j["x"] = x;
        j["modes"] = ev.modes;
        if (ev.modes_out) j["modes_at_x"] = ev.modes_out->ints;
        j["equations"] = ordered_json::array();
        for (std::size_t i = 0; i < ev.equations.size(); ++i) {
            const auto& o = ev.equations[i];
            ordered_json q{{"index", i}, {"form", form_of(g.equations[i])}};
            q["jac_pattern"] = o.jac_pattern.ints;
            q["dep_pattern"] = o.dep_pattern.ints;
            if (o.residual) q["residual"] = o.residual->doubles[0];
            if (o.jac_values) q["jacobian"] = o.jac_values->doubles;
            if (o.row) q["row"] = o.row->doubles;
            if (o.deriv_values) q["derivative_coefficients"] = o.deriv_values->doubles;
            q["value"] = equation_value(inst, i, x.data(), ev.modes.empty() ? nullptr : ev.modes.data());
            ordered_json faults = ordered_json::array();
            for (const auto* f : {o.residual ? &*o.residual : nullptr, o.jac_values ? &*o.jac_values : nullptr, o.row ? &*o.row : nullptr})
                if (f && !f->clean()) faults.push_back(f->fault());
            if (!faults.empty()) q["faults"] = faults;
            j["equations"].push_back(q);
        }
        j["zero_crossings"] = ordered_json::array();
        if (ev.zc)
            for (std::size_t i = 0; i < ev.zc->doubles.size(); ++i) {
                ordered_json z{{"index", i}, {"signal", ev.zc->doubles[i]}};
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
                    if (t.assert_ranges && i < t.n_assert_ranges) a["range"] = format_range(t.assert_ranges[i]);
                }
                j["assertions"].push_back(a);
            }
        std::cout << j.dump(2) << "\n";
        return kOk;
    }

    std::printf("%s%s%s\n", p->name().c_str(), m ? " — " : "", m ? m->component.c_str() : "");
    if (m) {
        if (m->parameters.empty()) std::printf("parameters: none\n");
        else std::printf("parameters (parameter block):\n");
        for (const auto& q : m->parameters) {
            std::string vals;
            for (int32_t c = 0; c < q.count; ++c) vals += (c ? ", " : "") + shortest_text(inst.block() ? inst.block()[q.slot + c] : 0.0);
            std::printf("  slot %-3d %-24s = %s%s\n", q.slot, q.name.c_str(), vals.c_str(), ps.has(q.name) ? "" : "   (not supplied)");
        }
    } else if (inst.has_setup()) {
        std::string names;
        for (const auto& l : inst.setup_lookups()) names += (names.empty() ? "" : ", ") + l.name;
        std::printf("parameters looked up: %s\n", names.c_str());
    }
    std::printf("variables:\n");
    for (int32_t i = 0; i < n; ++i) std::printf("  %-16s = %s\n", p->variable_label(i).c_str(), shortest_text(x[static_cast<std::size_t>(i)]).c_str());
    if (ev.modes.empty()) std::printf("modes: none\n");
    else {
        std::printf("modes:");
        for (std::size_t i = 0; i < ev.modes.size(); ++i) {
            const bool forced = ev.modes_out && ev.modes_out->ints.size() > i && ev.modes_out->ints[i] != ev.modes[i];
            std::printf(" [%zu]=%d%s", i, ev.modes[i], forced ? "(forced)" : "");
        }
        std::printf("\n");
    }
    std::printf("equations:\n");
    for (std::size_t i = 0; i < ev.equations.size(); ++i) {
        const auto& o = ev.equations[i];
        const auto& e = g.equations[i];
        std::printf("  %zu  %-22s %s\n", i, form_of(e).c_str(), e.range() ? format_range(*e.range()).c_str() : "");
        if (o.row) {
            std::string s;
            for (std::size_t jdx = 0; jdx < o.row->doubles.size(); ++jdx) {
                const double c = o.row->doubles[jdx];
                const bool listed = std::find(o.dep_pattern.ints.begin(), o.dep_pattern.ints.end(), static_cast<int32_t>(jdx)) != o.dep_pattern.ints.end();
                if (c != 0.0 || listed || std::signbit(c)) s += "\n       " + p->variable_label(static_cast<int32_t>(jdx)) + ": " + shortest_text(c);
            }
            std::printf("     coefficient row (non-zero and listed entries):%s\n", s.c_str());
            std::printf("     dependencies %s\n", list_text(o.dep_pattern.ints).c_str());
        }
        if (o.residual) std::printf("     residual F(x) = %s\n", shortest_text(o.residual->doubles[0]).c_str());
        else std::printf("     F(x) = row . x = %s\n", shortest_text(equation_value(inst, i, x.data(), ev.modes.empty() ? nullptr : ev.modes.data())).c_str());
        if (o.jac_values) {
            std::printf("     jacobian:");
            for (std::size_t k = 0; k < o.jac_values->doubles.size(); ++k)
                std::printf("%s d/d%s = %s", k ? "," : "", p->variable_label(o.jac_pattern.ints[k]).c_str(), shortest_text(o.jac_values->doubles[k]).c_str());
            std::printf("\n");
        }
        if (o.deriv_values) {
            std::string s;
            const std::vector<int32_t>* dv = (m && i < m->equations.size()) ? &m->equations[i].derivatives : nullptr;
            for (std::size_t k = 0; k < o.deriv_values->doubles.size(); ++k)
                s += (k ? " + " : "") + shortest_text(o.deriv_values->doubles[k]) + "*der(" +
                     (dv && k < dv->size() ? p->variable_label((*dv)[k]) : "v" + std::to_string(k + 1)) + ")";
            std::printf("     %s = F(x)\n", s.c_str());
        }
        for (const auto* f : {o.residual ? &*o.residual : nullptr, o.jac_values ? &*o.jac_values : nullptr, o.row ? &*o.row : nullptr,
                              o.deriv_values ? &*o.deriv_values : nullptr})
            if (f && !f->clean()) std::printf("     FAULT: %s\n", f->fault().c_str());
    }
    if (!ev.zc) std::printf("zero-crossings: none\n");
    else {
        std::printf("zero-crossings:\n");
        for (std::size_t i = 0; i < ev.zc->doubles.size(); ++i) {
            std::string rs;
            const char* kind = "";
            if (t.zc_infos && i < t.n_zc_infos) {
                const DiagInfo& d = t.zc_infos[i];
                kind = zc_kind_text(d.kind);
                for (int64_t k = 0; k < d.range_count; ++k) {
                    const int64_t r = d.first_range + k;
                    if (t.zc_ranges && r >= 0 && static_cast<uint64_t>(r) < t.n_zc_ranges) rs += (rs.empty() ? "" : ", ") + format_range(t.zc_ranges[r]);
                }
            }
            std::printf("  %zu  signal %-24s %s  %s\n", i, shortest_text(ev.zc->doubles[i]).c_str(), kind, rs.c_str());
        }
    }
    if (!ev.asserts) std::printf("assertions: none\n");
    else {
        std::size_t failed = 0;
        for (int32_t r : ev.asserts->ints) failed += r == 0;
        std::printf("assertions: %zu of %zu hold\n", ev.asserts->ints.size() - failed, ev.asserts->ints.size());
        for (std::size_t i = 0; i < ev.asserts->ints.size(); ++i) {
            if (ev.asserts->ints[i] == 1 || !t.assert_infos || i >= t.n_assert_infos) continue;
            std::printf("  %s\n", assertion_report(t.assert_infos[i], t.assert_ranges && i < t.n_assert_ranges ? &t.assert_ranges[i] : nullptr).c_str());
        }
    }
    return kOk;
}

// ---- check -------------------------------------------------------------------------------------
// Runs in the child: load and check one plug-in; prints findings; 0 clean, 1 findings, 3/4 load failure.
// What the plug-in printed (it prints nothing) is a finding of its own.
int check_one(const std::string& plugin_name, const CheckOptions& opt) {
    OutputCapture capture;
    std::FILE* report = capture.report();
    install_crash_reporter(plugin_name + ": ", opt.timeout_seconds);
    try {
        set_activity("loading");
        auto p = load(plugin_name);
        install_crash_reporter(p->name() + ": ", opt.timeout_seconds);
        CheckOptions o = opt;
        o.on_finding = [report](const Finding& f) {
            std::fprintf(report, "%s\n", f.line().c_str());
            std::fflush(report);
        };
        const bool clean = check_plugin(*p, o).empty();
        const OutputCapture::Printed printed = capture.printed(120);
        if (printed.bytes > 0) {
            const std::string first = printed.start.substr(0, printed.start.find_first_of("\r\n"));
            o.on_finding({p->name(), "output",
                          "wrote " + std::to_string(printed.bytes) + " byte(s) to stdout or stderr (a plug-in prints nothing), starting \"" +
                              first + "\""});
        }
        return clean && printed.bytes == 0 ? kOk : kFindings;
    } catch (const LoadError& e) {
        std::fprintf(report, "%s: load: %s\n", plugin_name.c_str(), e.what());
        std::fflush(report);
        return exit_for(e.code);
    }
}

int cmd_check(std::vector<std::string> plugin_names, bool all, bool child, const CheckOptions& opt) {
    if (child) {
        if (plugin_names.size() != 1) throw UsageError("--child takes exactly one plug-in");
        return check_one(plugin_names[0], opt);
    }
    if (all) {
        if (!plugin_names.empty()) throw UsageError("check: give plug-ins or --all, not both");
        const Manifest* m = manifest(true);
        for (const auto& e : m->entries) plugin_names.push_back(e.path.string());
    }
    if (plugin_names.empty()) throw UsageError("check: name at least one plug-in, or --all");
    int passed = 0, failed = 0, worst_load = 0;
    for (const auto& s : plugin_names) {
        std::vector<std::string> args = {"check", "--child", "--seed", std::to_string(opt.seed), "--points", std::to_string(opt.points),
                                         "--timeout", std::to_string(opt.timeout_seconds)};
        if (!G.manifest_path.empty()) args.insert(args.begin(), {"--manifest", G.manifest_path});
        args.push_back(s);
        const ChildResult r = run_child([&] { return check_one(s, opt); }, args);
        if (r.exited && r.code == kOk) {
            ++passed;
        } else if (r.exited && (r.code == kNotFound || r.code == kNotPlugin || r.code == kManifest)) {
            ++failed;
            worst_load = std::max(worst_load, r.code);
        } else {
            ++failed;
            if (!(r.exited && (r.code == kFindings || r.code == kCrashExit || r.code == kTimeoutExit)))
                std::printf("%s: the check's child process ended with %s\n", s.c_str(), r.how.c_str());
        }
    }
    std::printf("checked %zu plug-in(s): %d passed, %d with findings\n", plugin_names.size(), passed, failed);
    if (worst_load != 0) return worst_load;
    return failed == 0 ? kOk : kFindings;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zelhost: the stand-in host. Lists, inspects, evaluates and conformance-checks plug-ins"
#if defined(ZEL_HAVE_SIMULATE)
                 ", and simulates networks of them"
#endif
                 ".\nPLUGIN is a plug-in file path or a deliverable name from the build's manifest."};
    app.footer(kExitHelp);
    app.require_subcommand(1);
    app.add_option("--manifest", G.manifest_path,
                   "Manifest to use (default: $ZELHOST_MANIFEST, else <zelhost dir>/../plugins/manifest.json)");

    bool json = false, all = false, child = false;
    std::string plugin;
    std::vector<std::string> params, xs, modes, plugin_names;
    CheckOptions opt;

    auto* list = app.add_subcommand("list", "List the plug-ins of the build");
    list->add_flag("--json", json, "Print JSON");
    auto* inspect = app.add_subcommand("inspect", "Show the declared group of a plug-in");
    inspect->add_option("PLUGIN", plugin, "Plug-in file or deliverable name")->required();
    inspect->add_flag("--json", json, "Print JSON");
    auto* eval = app.add_subcommand("eval", "Run setup and every method once and print each output");
    eval->add_option("PLUGIN", plugin, "Plug-in file or deliverable name")->required();
    eval->add_option("--param", params, "Parameter value(s): NAME=V or NAME=V1,V2,V3 for a vector (repeatable)");
    eval->add_option("--x", xs, "Variable value: I=V, I an index or a variable name (repeatable; others 0)");
    eval->add_option("--mode", modes, "Force mode I to 0 or 1 after GRP_MODES: I=V (repeatable)");
    eval->add_flag("--json", json, "Print JSON");
    auto* check = app.add_subcommand("check", "Conformance check, each plug-in in a child process; one line per finding");
    check->add_option("PLUGIN", plugin_names, "Plug-in files or deliverable names");
    check->add_flag("--all", all, "Check every plug-in of the manifest");
    check->add_option("--seed", opt.seed, "Seed of the random points and parameter values");
    check->add_option("--points", opt.points, "Random points per parameter set")->check(CLI::Range(1, 10000));
    check->add_option("--timeout", opt.timeout_seconds, "Seconds a plug-in's check may take before it counts as a hang (default 120)")
        ->check(CLI::Range(1u, 86400u));
    check->add_flag("--child", child, "(internal) check one plug-in in this process")->group("");

#if defined(ZEL_HAVE_SIMULATE)
    zelsim::RunOptions run;
    auto* simulate = app.add_subcommand("simulate", "Simulate a network of plug-ins described by a TOML netlist");
    simulate->add_option("NETLIST", run.netlist, "The netlist (.toml)")->required()->check(CLI::ExistingFile);
    simulate->add_option("--csv", run.csv,
                         "Trace of the recorded variables (default: <netlist stem>.csv in the current directory)");
    simulate->add_option("--plot", run.plot, "Plot the netlist's plot signals to this .png, .svg or .pdf");
    simulate->add_option("--signal", run.plot_signals, "A recorded variable to plot instead (repeatable)");
    simulate->add_flag("--dense", run.dense, "Dense instead of sparse (KLU) linear algebra");
    simulate->add_flag("--progress", run.progress, "Show a progress bar (default: when stderr is a terminal)");
    simulate->add_flag("--quiet", run.quiet, "Print no summary");
    simulate->add_option("--max-wall", run.max_wall, "Stop the run after this many seconds of wall time")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                char* end = nullptr;
                const double s = std::strtod(v.c_str(), &end);
                const bool ok = !v.empty() && end == v.c_str() + v.size() && std::isfinite(s) && s > 0;
                return ok ? "" : "'" + v + "': expected a positive, finite number of seconds";
            },
            "SECONDS"));
    simulate->add_flag("--force", run.force, "Write the trace even when it has more than a million rows");
    simulate->add_flag("--check", run.check_only,
                       "Load, assemble and check the netlist (exit 0, or its error's code), then stop: nothing is run or written");
    simulate->add_flag("--measure-method-share", run.measure_method_share,
                       "Run twice to measure the share of wall time spent in plug-in methods");
#endif
#if defined(ZEL_HAVE_SWEEP)
    zelsweep::SweepCommand sweep_cmd;
    auto* sweep = app.add_subcommand("sweep", "Run a parameter sweep or Monte Carlo set of a netlist (exit codes: host/README.md)");
    sweep->add_option("SWEEP", sweep_cmd.sweep_file, "The sweep (.toml)")->required()->check(CLI::ExistingFile);
    sweep->add_option("--output", sweep_cmd.output, "Output folder (default: [sweep] output, else <sweep stem> beside it)");
    sweep->add_option("--jobs", sweep_cmd.jobs, "Runs at a time (default: every core)")->check(CLI::Range(1, 4096));
    sweep->add_flag("--progress", sweep_cmd.progress, "Show a progress bar (default: when stderr is a terminal)");
    sweep->add_flag("--quiet", sweep_cmd.quiet, "Print no report");
    sweep->add_option("--plot", sweep_cmd.plot, "Plot a metric of the summary to this .png, .svg or .pdf");
    sweep->add_option("--metric", sweep_cmd.metric, "The metric to plot (default: the first)");
    sweep->add_flag("--slurm", sweep_cmd.slurm, "Run as a Slurm job array");
    sweep->add_option("--partition", sweep_cmd.partition, "Slurm partition");
    sweep->add_option("--array-size", sweep_cmd.array_size, "Array tasks (default: min(runs, 100))")->check(CLI::Range(1, 100000));
    sweep->add_flag("--emit", sweep_cmd.emit, "With --slurm: only write the sbatch script");
    sweep->add_flag("--wait", sweep_cmd.wait, "With --slurm: wait for the array, then merge");
    sweep->add_flag("--merge", sweep_cmd.merge, "Merge the array tasks' chunks into the summary");
    sweep->add_option("--task", sweep_cmd.task, "(array task) run chunk I of --array-size")->check(CLI::NonNegativeNumber);
#endif

#if defined(ZEL_HAVE_SMALL_SIGNAL)
    // Small-signal analysis (host/sim/small_signal_run.hpp).
    zelsim::SmallSignalOptions small;
    bool at_equilibrium = false;
    auto periodic_options = [&](CLI::App* c) {
        c->add_flag("--periodic", small.periodic, "The periodic steady state by shooting (modes: Floquet modes)");
        c->add_option("--period", small.period, "Its period (default: 1 / the frequency of the sine inputs)");
        c->add_option("--advance", small.advances, "VAR=RADIANS: an angle that turns by this much per period (repeatable)");
        c->add_flag("--from-simulation", small.from_simulation,
                    "Start from the simulated state at the netlist's stop_time");
    };
    auto operating_point = [&](CLI::App* c) {
        c->add_option("NETLIST", small.netlist, "The netlist (.toml)")->required()->check(CLI::ExistingFile);
        c->add_option("--at", small.at, "Operating point: the simulated state at this time (default: the equilibrium)");
        c->add_flag("--steady", at_equilibrium, "Operating point: the equilibrium (the default)");
        periodic_options(c);
    };
    auto* steady = app.add_subcommand("steady", "Operating point: the equilibrium G(t, y, 0) = 0 by Newton");
    steady->add_option("NETLIST", small.netlist, "The netlist (.toml)")->required()->check(CLI::ExistingFile);
    periodic_options(steady);
    auto* linearize = app.add_subcommand("linearize", "The linear DAE E dx/dt = A x + B u, y = C x + D u, as JSON");
    operating_point(linearize);
    linearize->add_option("--out", small.out, "Write the JSON here (default: stdout)");
    auto* modes_cmd = app.add_subcommand("modes", "Finite modes of the linearisation with participation factors");
    operating_point(modes_cmd);
    auto* bode = app.add_subcommand("bode", "Frequency response of one recorded variable to one input");
    operating_point(bode);
    bode->add_option("--input", small.input, "An [[input]] variable of the netlist")->required();
    bode->add_option("--output", small.output, "A recorded variable")->required();
    bode->add_option("--from", small.from, "Lowest frequency (Hz)")->required();
    bode->add_option("--to", small.to, "Highest frequency (Hz)")->required();
    bode->add_option("--points", small.points, "Frequencies on the log grid (default 200)");
    bode->add_option("--csv", small.out, "The response as CSV (default: <netlist>_bode.csv beside it)");
    bode->add_option("--plot", small.plot, "Plot magnitude and phase to this .png, .svg or .pdf");
    for (CLI::App* c : {steady, linearize, modes_cmd, bode})
        c->footer("Exit codes: 0 success; 1 the analysis failed; 2 bad command line; 3-5 a load error; 6 bad netlist "
                  "or argument; 7 an output not written.");
#endif

    if (const std::string e = unknown_command(argc, argv, app); !e.empty()) {
        std::fprintf(stderr, "zelhost: %s\n(zelhost --help lists the commands)\n", e.c_str());
        return kUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "zelhost: %s\n(zelhost --help lists the commands)\n", e.what());
        return kUsage;
    }
    try {
        if (*list) return cmd_list(json);
        if (*inspect || *eval) {
            // A plug-in that crashes in registration or in a method ends this
            // process with a message and exit 70, not by the signal.
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
            install_crash_reporter(plugin + ": ", 0);
            set_activity(*inspect ? "registering its group" : "running setup and its methods");
        }
        if (*inspect) return cmd_inspect(plugin, json);
        if (*eval) return cmd_eval(plugin, params, xs, modes, json);
        if (*check) return cmd_check(plugin_names, all, child, opt);
#if defined(ZEL_HAVE_SIMULATE)
        if (*simulate) {
            run.manifest = G.manifest_path;
            return zelsim::run_simulation(run);
        }
#endif
#if defined(ZEL_HAVE_SWEEP)
        if (*sweep) {
            sweep_cmd.manifest = G.manifest_path;
            std::error_code ec;
            sweep_cmd.zelhost = fs::read_symlink("/proc/self/exe", ec).string();
            if (sweep_cmd.zelhost.empty()) sweep_cmd.zelhost = fs::absolute(argv[0]).string();
            return zelsweep::run_sweep_command(sweep_cmd);
        }
#endif
#if defined(ZEL_HAVE_SMALL_SIGNAL)
        small.manifest = G.manifest_path;
        if (at_equilibrium && !small.at.empty()) {
            std::fprintf(stderr, "zelhost: --at and --steady: give one operating point\n");
            return kUsage;
        }
        if (*steady) return zelsim::run_steady(small);
        if (*linearize) return zelsim::run_linearize(small);
        if (*modes_cmd) return zelsim::run_modes(small);
        if (*bode) return zelsim::run_bode(small);
#endif
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zelhost: %s\n", e.what());
        return kUsage;
    } catch (const LoadError& e) {
        std::fprintf(stderr, "zelhost: %s\n", e.what());
        return exit_for(e.code);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelhost: %s\n", e.what());
        return kUsage;
    }
    return kUsage;
}
