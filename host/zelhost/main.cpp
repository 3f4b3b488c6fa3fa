// zelhost: lists, inspects, evaluates, conformance-checks and simulates plug-ins.
// Each command lives in a file of its own; this one parses the line and runs it.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "commands.hpp"
#include "suggest.hpp"

using namespace zelhost;
using namespace zelhost::tool;

namespace {

// Also in host/README.md, with the table of exit_codes.hpp.
constexpr const char* kExitHelp =
    "Exit codes: 0 success (check: no findings); 1 check found at least one fault, or simulate stopped early\n"
    "(a failed error assertion or initialisation, a solver failure, a stall, the step or wall-time limit);\n"
    "2 bad command line or value; 3 plug-in not found, not loadable, or contradicted by its manifest entry (a stale\n"
    "build; check: a finding); 4 not a plug-in (no zelFunction, null register_group, no group, a table on its\n"
    "stack; check: a finding); 5 manifest missing or malformed, or a deliverable in two manifests;\n"
    "6 simulate: malformed netlist, unknown name, non-square or singular system, too many output rows;\n"
    "7 simulate: an output refused or not writable; 70 inspect/eval/simulate: a plug-in crashed;\n"
    "130/143 simulate, steady, linearize, modes, bode: stopped by SIGINT/SIGTERM.\n"
    "sweep: 0 every run ok; 1 some runs failed (their rows say why); 3-5 base netlist's plug-ins or manifest;\n"
    "6 bad sweep or base netlist; 7 summary, trace or plot not written; 8 output folder holds another sweep's\n"
    "summary; 9 sbatch missing or failing, or runs without a row; 130 interrupted (re-run to resume).";

// Every command of this build, in the order --help lists them.
std::vector<Command> add_commands(CLI::App& app, Host& host) {
    std::vector<Command> commands = {add_list(app, host), add_inspect(app, host), add_eval(app, host), add_check(app, host)};
#if defined(ZEL_HAVE_SIMULATE)
    commands.push_back(add_simulate(app, host));
#endif
#if defined(ZEL_HAVE_SWEEP)
    commands.push_back(add_sweep(app, host));
#endif
#if defined(ZEL_HAVE_SMALL_SIGNAL)
    for (Command& c : add_small_signal(app, host)) commands.push_back(std::move(c));
#endif
    return commands;
}

// The first word that is not an option (or the value of --manifest): the
// command. A word that names none is reported with the commands there are.
std::string unknown_command(int argc, char** argv, const CLI::App& app) {
    // Runs before CLI11 parses, so that a mistyped command gets a suggestion and the list of
    // commands. An empty result means no objection: either the word is a command or there is no
    // such word, and app.parse decides what follows.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The value of --manifest is a separate word and would otherwise be taken for the command.
        // In "--manifest m.json lst" the index jumps over "m.json" and "lst" is reported. The form
        // "--manifest=m.json" is one word with a dash and is skipped as an option.
        if (a == "--manifest") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        std::vector<std::string> names;
        // With a filter, get_subcommands goes through the registered commands; without one it
        // would return those already parsed, and at this point there are none. The names therefore
        // follow the ZEL_HAVE_ switches of the build.
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
        if (std::find(names.begin(), names.end(), a) != names.end()) return "";
        return "unknown command '" + a + "'" + did_you_mean(a, names) + "; the commands are " + joined(names);
    }
    return "";
}

// Parses the line: nothing to go on, else the exit status (help printed, or a bad line).
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    if (const std::string e = unknown_command(argc, argv, app); !e.empty()) {
        std::fprintf(stderr, "zelhost: %s\n(zelhost --help lists the commands)\n", e.c_str());
        return exit_code::kUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "zelhost: %s\n(zelhost --help lists the commands)\n", e.what());
        return exit_code::kUsage;
    }
    return std::nullopt;
}

int run(const std::vector<Command>& commands) {
    try {
        for (const Command& c : commands)
            if (*c.app) return c.run();
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zelhost: %s\n", e.what());
        return exit_code::kUsage;
    } catch (const LoadError& e) {
        std::fprintf(stderr, "zelhost: %s\n", e.what());
        return load_exit_code(e.code);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelhost: %s\n", e.what());
        return exit_code::kUsage;
    }
    return exit_code::kUsage;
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
    // The project's version and the commit it was configured from ("unknown" outside a checkout).
    app.set_version_flag("--version", std::string("zelhost ") + ZEL_VERSION + " (commit " + ZEL_COMMIT + ")",
                         "Print the version and the commit, and exit");
    Host host;
    host.argv0 = argv[0];
    // Repeated, or a list: the manifests combine (a deliverable in two of them is refused).
    app.add_option_function<std::vector<std::string>>(
           "--manifest",
           [&host](const std::vector<std::string>& files) {
               for (const auto& f : files)
                   host.manifest_path += (host.manifest_path.empty() ? "" : std::string(1, Manifest::kListSeparator)) + f;
           },
           std::string("Manifest to use; repeated, or files separated by '") + Manifest::kListSeparator +
               "', the manifests combine (default: $ZELHOST_MANIFEST, the same list, else <zelhost dir>/../plugins/manifest.json)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("FILE");
    const std::vector<Command> commands = add_commands(app, host);
    if (const std::optional<int> status = parse(app, argc, argv)) return *status;
    return run(commands);
}
