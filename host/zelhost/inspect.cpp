// zelhost inspect: the declared group of a plug-in with the manifest's names.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "group_text.hpp"
#include "number_text.hpp"

namespace zelhost::tool {

namespace {

using nlohmann::ordered_json;

struct InspectOptions {
    std::string plugin;
    bool json = false;
};

void add_options(CLI::App& c, InspectOptions& o) {
    c.add_option("PLUGIN", o.plugin, "Plug-in file or deliverable name")->required();
    c.add_flag("--json", o.json, "Print JSON");
}

// ---- JSON ----------------------------------------------------------------------------------
ordered_json range_json(const SourceRange* r) {
    // The result is JSON null, so the "range" key stays present for an equation without a range.
    if (r == nullptr) return nullptr;
    return {{"file", safe(r->file)}, {"begin", {r->begin_line, r->begin_col}}, {"end", {r->end_line, r->end_col}},
            {"text", format_range(*r)}};
}

// Both arrays are created even when m is null, so a reader of the JSON finds "variables" and
// "parameters" with or without a manifest entry.
void add_manifest_json(ordered_json& j, const ManifestEntry* m) {
    j["variables"] = ordered_json::array();
    if (m)
        for (const auto& v : m->variables) {
            ordered_json var{{"index", v.index}, {"name", v.name}, {"kind", v.kind}};
            // The one key of a variable that can be absent; the others are written even when their
            // text is empty.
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
}

// Joins two sources by position: equation i as the plug-in registered it, and entry i of the
// manifest's equations for the derivatives.
ordered_json equations_json(const Plugin& p) {
    const GroupModel& g = p.group();
    const ManifestEntry* m = p.manifest();
    ordered_json eqs = ordered_json::array();
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const auto& e = g.equations[i];
        ordered_json q;
        q["index"] = i;
        q["form"] = form_of(e);
        q["range"] = range_json(e.range());
        q["slots"] = e.slot_order;
        // Left out when no parameter method was declared, so the key's absence carries that
        // meaning.
        if (e.param_declared) q["param_slot"] = e.param_slot;
        // Slot 7 gives the Jacobian pattern and slot 11 the dependency pattern; a slot the
        // equation doesn't have leaves its key out. Unlike the text output, the Jacobian pattern
        // is given for linear equations too.
        for (int32_t s : {7, 11})
            if (e.has(s)) q[s == 7 ? "jac_pattern" : "dep_pattern"] = read_list(p, e.method(s));
        // The manifest may list fewer equations than the plug-in registered, so the index is
        // checked before it is used.
        if (m && i < m->equations.size() && m->equations[i].differential()) q["derivatives"] = m->equations[i].derivatives;
        eqs.push_back(q);
    }
    return eqs;
}

void add_tables_json(ordered_json& j, const GroupTables& t) {
    j["zero_crossings"] = ordered_json::array();
    // The pointer is tested along with the count, so a null table with a nonzero count gives an
    // empty array instead of a null dereference.
    for (uint64_t i = 0; t.zc_infos && i < t.n_zc_infos; ++i) {
        const DiagInfo& d = t.zc_infos[i];
        ordered_json z{{"index", i}, {"kind", d.kind}, {"ranges", ordered_json::array()}};
        for (int64_t k = 0; k < d.range_count; ++k) {
            const int64_t r = d.first_range + k;
            // The sign is tested before the cast, because a negative r would turn into a huge
            // unsigned number. Indices past the table are dropped, so "ranges" can be shorter than
            // range_count.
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
}

// ordered_json keeps insertion order, so the order of the statements here is the order of the keys
// in the output. Without a manifest entry "component" is left out, while the arrays that
// add_manifest_json fills stay, empty.
ordered_json declaration_json(const Plugin& p) {
    const GroupModel& g = p.group();
    const ManifestEntry* m = p.manifest();
    ordered_json j;
    j["plugin"] = p.name();
    j["file"] = p.path().string();
    if (m) j["component"] = m->component;
    j["N"] = p.n_variables();
    j["N_source"] = p.n_variables_source();
    add_manifest_json(j, m);
    j["equations"] = equations_json(p);
    ordered_json gm = ordered_json::array();
    for (const auto& x : g.group_methods) gm.push_back({{"slot", x.slot}, {"name", group_slot_name(x.slot)}, {"size", x.size}});
    j["group_methods"] = gm;
    add_tables_json(j, g.tables);
    j["setup"] = g.setup != nullptr;
    j["violations"] = ordered_json::array();
    for (const auto& v : p.registration().violations())
        j["violations"].push_back({{"equation", v.equation}, {"slot", v.slot}, {"call", v.call}, {"what", v.what}});
    return j;
}

// ---- text ----------------------------------------------------------------------------------
void print_manifest(const ManifestEntry* m) {
    // Without a manifest entry this function prints nothing at all. With one, an empty variable
    // list drops its heading, while an empty parameter list is stated as "none".
    if (m && !m->variables.empty()) {
        std::printf("variables (kind, unit, typical magnitude, meaning):\n");
        for (const auto& v : m->variables) {
            const std::string kind = v.direction.empty() ? v.kind : v.kind + " " + v.direction;
            // The %*s prints an empty string padded to width 1 or 0, which adds a space after
            // one-digit indices so that x[7] and x[12] keep the next columns aligned.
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
}

void print_equations(const Plugin& p) {
    const GroupModel& g = p.group();
    const ManifestEntry* m = p.manifest();
    // Joins the labels of variable indices with commas. An empty list becomes "(empty)", so a
    // declared but empty pattern differs from one that isn't declared, which has no line.
    auto labels = [&](const std::vector<int32_t>& l) {
        std::string s;
        for (int32_t v : l) {
            if (!s.empty()) s += ", ";
            s += p.variable_label(v);
        }
        return s.empty() ? std::string("(empty)") : s;
    };
    std::printf("equations:\n");
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const auto& e = g.equations[i];
        std::printf("  %zu  %-22s %s\n", i, form_of(e).c_str(), e.range() ? format_range(*e.range()).c_str() : "(no range)");
        std::string slots;
        // With param_slot 3 and slot_order 5, 7 the line reads "slots param 3; 5 7".
        if (e.param_declared) slots.append("param ").append(std::to_string(e.param_slot)).append(";");
        for (int32_t s : e.slot_order) slots.append(" ").append(std::to_string(s));
        std::printf("     slots %s\n", slots.c_str());
        // Shown only for equations not flagged linear; a negative flag, meaning none was given,
        // still shows the pattern.
        if (e.has(7) && e.linear != 1) std::printf("     jacobian pattern  %s\n", labels(read_list(p, e.method(7))).c_str());
        if (e.has(11)) std::printf("     dependencies      %s\n", labels(read_list(p, e.method(11))).c_str());
        if (m && i < m->equations.size() && m->equations[i].differential())
            std::printf("     time derivatives  %s\n", labels(m->equations[i].derivatives).c_str());
    }
}

void print_tables(const GroupTables& t) {
    // "none" depends on the count alone; a nonzero count with a null table prints just the
    // heading.
    if (t.n_zc_infos == 0) std::printf("zero-crossings: none\n");
    else {
        std::printf("zero-crossings:\n");
        for (uint64_t i = 0; t.zc_infos && i < t.n_zc_infos; ++i) {
            const DiagInfo& d = t.zc_infos[i];
            // uint64_t is not the same type on every platform, so the cast makes the argument
            // match %llu.
            std::printf("  %llu  %s  %s\n", static_cast<unsigned long long>(i), zc_kind_text(d.kind), zc_ranges_text(t, d).c_str());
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
}

void print_declaration(const Plugin& p) {
    const GroupModel& g = p.group();
    const ManifestEntry* m = p.manifest();
    // Without a manifest entry the dash and the component both become empty strings, leaving the
    // name alone on its line.
    std::printf("%s%s%s\n  file %s\n", p.name().c_str(), m ? " — " : "", m ? m->component.c_str() : "", p.path().string().c_str());
    std::printf("  N = %d (%s)\n", p.n_variables(), p.n_variables_source().c_str());
    print_manifest(m);
    print_equations(p);
    std::printf("group methods:");
    for (const auto& x : g.group_methods) std::printf(" %s(size %d)", group_slot_name(x.slot).c_str(), x.size);
    std::printf("\n");
    print_tables(g.tables);
    std::printf("setup/cleanup: %s\n", g.setup ? "declared" : "none");
    const auto v = p.registration().violations();
    // The section is printed only when there is something to report, whereas the JSON holds a
    // "violations" array even if it is empty.
    if (!v.empty()) {
        std::printf("protocol violations (%zu):\n", v.size());
        // A negative equation index means the violation belongs to no single equation, and the
        // prefix is dropped; index 2 gives "equation 2: " before the call. The temporary string
        // behind c_str() lives until printf returns.
        for (const auto& x : v) std::printf("  %s%s: %s\n", x.equation >= 0 ? ("equation " + std::to_string(x.equation) + ": ").c_str() : "", x.call.c_str(), x.what.c_str());
    }
}

int run_inspect(Host& host, const InspectOptions& o) {
    // Must come before the load, since loading runs the plug-in's registration and a crash there
    // should already be reported under this activity.
    report_crashes_of(o.plugin, "registering its group");
    // The default mismatch policy, Refuse, applies. A LoadError is not caught here; it goes up to
    // the caller, which turns it into an exit code.
    auto p = host.load(o.plugin);
    if (o.json) std::cout << declaration_json(*p).dump(2) << "\n";
    else print_declaration(*p);
    return exit_code::kOk;
}

}  // namespace

// Parsing happens after this function returns and writes through references into *o. The returned
// closure shares ownership of the options, so they live until the command runs; host is held by
// reference and must outlive the command.
Command add_inspect(CLI::App& app, Host& host) {
    auto o = std::make_shared<InspectOptions>();
    CLI::App* c = app.add_subcommand("inspect", "Show the declared group of a plug-in");
    add_options(*c, *o);
    return {c, [&host, o] { return run_inspect(host, *o); }};
}

}  // namespace zelhost::tool
