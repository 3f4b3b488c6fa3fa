// zelhost list: the plug-ins of the build's manifest, as a table or JSON.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace zelhost::tool {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct ListOptions {
    bool json = false;
};

void add_options(CLI::App& c, ListOptions& o) { c.add_flag("--json", o.json, "Print JSON"); }

// N as a host would size the group: the component's own, else one past the
// highest index a method reads.
int32_t listed_n(const ManifestEntry& e) { return e.n > 0 ? e.n : e.highest_index_read + 1; }

void print_json(const Manifest& m) {
    ordered_json j = ordered_json::array();
    for (const auto& e : m.entries) {
        std::error_code ec;
        j.push_back({{"name", e.name}, {"component", e.component}, {"file", e.path.string()},
                     {"built", fs::exists(e.path, ec)}, {"N", listed_n(e)}, {"N_fixed", e.n > 0},
                     {"equations", e.equations.size()},
                     {"parameters", e.parameters.size()}, {"modes", e.modes}, {"zero_crossings", e.zero_crossings},
                     {"assertions", e.assertions}});
        j.back()["subsystem"] = e.subsystem;
    }
    std::cout << j.dump(2) << "\n";
}

// The plug-ins of the basic library (subsystem "basic"), or all the others.
void print_table(const Manifest& m, bool basic) {
    std::printf("%-30s %-38s %4s %4s %6s %5s %4s %7s  %s\n", "deliverable", "component", "N", "eqs", "params", "modes",
                "zcs", "asserts", "file");
    for (const auto& e : m.entries) {
        if ((e.subsystem == "basic") != basic) continue;
        std::error_code ec;
        std::printf("%-30s %-38s %4d %4zu %6zu %5d %4d %7d  %s%s\n", e.name.c_str(), e.component.c_str(),
                    listed_n(e), e.equations.size(), e.parameters.size(), e.modes,
                    e.zero_crossings, e.assertions, e.file.c_str(), fs::exists(e.path, ec) ? "" : "  (not built)");
    }
}

int run_list(Host& host, const ListOptions& o) {
    const Manifest* m = host.manifest(true);
    if (o.json) {
        print_json(*m);
        return exit_code::kOk;
    }
    std::printf("%zu plug-in(s) in %s\n", m->entries.size(), m->file.string().c_str());
    // The basic library is listed apart, after the others.
    print_table(*m, false);
    const auto n_basic = std::count_if(m->entries.begin(), m->entries.end(), [](const auto& e) { return e.subsystem == "basic"; });
    if (n_basic > 0) {
        std::printf("\nbasic library: %td plug-in(s)\n", n_basic);
        print_table(*m, true);
    }
    return exit_code::kOk;
}

}  // namespace

Command add_list(CLI::App& app, Host& host) {
    auto o = std::make_shared<ListOptions>();
    CLI::App* c = app.add_subcommand("list", "List the plug-ins of the build");
    add_options(*c, *o);
    return {c, [&host, o] { return run_list(host, *o); }};
}

}  // namespace zelhost::tool
