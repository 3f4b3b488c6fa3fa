// zelhost check: the conformance check, each plug-in in a child process.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "commands.hpp"
#include "check.hpp"
#include "platform.hpp"

namespace zelhost::tool {

namespace {

// add_options binds these fields to the command line, and run_check reads them once parsing is
// over. The parent invocation walks the plug-in list and starts one child per name; an invocation
// with child set checks its single plug-in directly and reports through its exit code.
struct CheckCommandOptions {
    std::vector<std::string> plugins;
    bool all = false;
    bool child = false;
    CheckOptions check;
};

void add_options(CLI::App& c, CheckCommandOptions& o) {
    c.add_option("PLUGIN", o.plugins, "Plug-in files or deliverable names");
    c.add_flag("--all", o.all, "Check every plug-in of the manifest");
    c.add_option("--seed", o.check.seed, "Seed of the random points and parameter values");
    c.add_option("--points", o.check.points, "Random points per parameter set")->check(CLI::Range(1, 10000));
    c.add_option("--timeout", o.check.timeout_seconds, "Seconds a plug-in's check may take before it counts as a hang (default 120)")
        ->check(CLI::Range(1u, 86400u));
    // The empty group name keeps this flag out of the help text; child_args is what passes it.
    c.add_flag("--child", o.child, "(internal) check one plug-in in this process")->group("");
}

// Runs in the child: load and check one plug-in; prints findings; 0 clean, 1 findings, 3/4 load failure.
// What the plug-in printed (it prints nothing) is a finding of its own.
int check_one(Host& host, const std::string& plugin_name, const CheckOptions& opt) {
    OutputCapture capture;
    // Findings go to this stream rather than to stdout, because whatever arrives on stdout or
    // stderr during the check is counted against the plug-in below.
    std::FILE* report = capture.report();
    // Installed before loading, since load already runs plug-in code. Only the name as typed is
    // known at this point; the second call switches the prefix to the plug-in's own name.
    install_crash_reporter(plugin_name + ": ", opt.timeout_seconds);
    try {
        set_activity("loading");
        // A manifest entry that contradicts the plug-in is a finding, and the check goes on.
        auto p = host.load(plugin_name, Plugin::OnMismatch::Keep);
        install_crash_reporter(p->name() + ": ", opt.timeout_seconds);
        CheckOptions o = opt;
        o.on_finding = [report](const Finding& f) {
            std::fprintf(report, "%s\n", f.line().c_str());
            // Flushed per finding, so lines already reported survive if a later method crashes or
            // hangs the child.
            std::fflush(report);
        };
        const bool clean = check_plugin(*p, o).empty();
        const OutputCapture::Printed printed = capture.printed(120);
        if (printed.bytes > 0) {
            const std::string first = printed.start.substr(0, printed.start.find_first_of("\r\n"));
            // This finding is raised after check_plugin returned, so it isn't part of clean; that
            // is why the exit code tests the byte count as well.
            o.on_finding({p->name(), "output",
                          "wrote " + std::to_string(printed.bytes) + " byte(s) to stdout or stderr (a plug-in prints nothing), starting \"" +
                              first + "\""});
        }
        return clean && printed.bytes == 0 ? exit_code::kOk : exit_code::kFailed;
    } catch (const LoadError& e) {
        // A table that does not outlive registration is the plug-in's fault: a finding.
        const bool finding = e.code == LoadCode::BadDeclaration;
        std::string what = e.what();
        std::error_code ec;
        // The message may begin with the absolute path, while the line printed below already
        // begins with the name as typed. The prefix is dropped only for a declaration finding and
        // only when it stands at position 0.
        if (const std::string file = std::filesystem::absolute(plugin_name, ec).string() + ": "; finding && what.rfind(file, 0) == 0)
            what.erase(0, file.size());
        std::fprintf(report, "%s: %s: %s\n", plugin_name.c_str(), finding ? "declaration" : "load", what.c_str());
        std::fflush(report);
        return finding ? exit_code::kFailed : load_exit_code(e.code);
    }
}

// This tool's command line that checks one plug-in in a child (Windows re-runs it).
std::vector<std::string> child_args(const Host& host, const std::string& plugin_name, const CheckOptions& opt) {
    std::vector<std::string> args = {"check", "--child", "--seed", std::to_string(opt.seed), "--points", std::to_string(opt.points),
                                     "--timeout", std::to_string(opt.timeout_seconds)};
    // The manifest option goes in front of the subcommand, giving --manifest PATH check --child
    // and so on, so the re-run process resolves names against the same manifest as the parent.
    if (!host.manifest_path.empty()) args.insert(args.begin(), {"--manifest", host.manifest_path});
    args.push_back(plugin_name);
    return args;
}

// These codes mean the plug-in was never checked, as opposed to checked with findings.
bool is_load_failure(int code) {
    return code == exit_code::kNotFound || code == exit_code::kNotPlugin || code == exit_code::kBadManifest;
}

int run_check(Host& host, const CheckCommandOptions& o) {
    const CheckOptions& opt = o.check;
    std::vector<std::string> plugin_names = o.plugins;
    if (o.child) {
        // Tested before --all and the empty list are looked at, so a child never starts children
        // of its own.
        if (plugin_names.size() != 1) throw UsageError("--child takes exactly one plug-in");
        return check_one(host, plugin_names[0], opt);
    }
    if (o.all) {
        if (!plugin_names.empty()) throw UsageError("check: give plug-ins or --all, not both");
        const Manifest* m = host.manifest(true);
        for (const auto& e : m->entries) plugin_names.push_back(e.path.string());
    }
    if (plugin_names.empty()) throw UsageError("check: name at least one plug-in, or --all");
    int passed = 0, failed = 0, worst_load = 0;
    for (const auto& s : plugin_names) {
        // Both forms of the same job are handed over: the callable and the equivalent command
        // line. They must stay in step, so an option added to CheckOptions also has to be passed
        // on in child_args.
        const ChildResult r = run_child([&] { return check_one(host, s, opt); }, child_args(host, s, opt));
        if (r.exited && r.code == exit_code::kOk) {
            ++passed;
        } else if (r.exited && is_load_failure(r.code)) {
            ++failed;
            worst_load = std::max(worst_load, r.code);
        } else {
            ++failed;
            // For these codes a line about the plug-in has already been printed, by check_one or
            // the crash reporter. Any other ending, such as an unexpected code or no normal exit,
            // would otherwise leave a failure without a reason.
            const bool reported = r.exited && (r.code == exit_code::kFailed || r.code == exit_code::kCrashed ||
                                               r.code == exit_code::kTimedOut);
            if (!reported) std::printf("%s: the check's child process ended with %s\n", s.c_str(), r.how.c_str());
        }
    }
    std::printf("checked %zu plug-in(s): %d passed, %d with findings\n", plugin_names.size(), passed, failed);
    // A load failure outranks findings, and the highest code wins: children ending with 1, 3 and 4
    // make the command return 4.
    if (worst_load != 0) return worst_load;
    return failed == 0 ? exit_code::kOk : exit_code::kFailed;
}

}  // namespace

Command add_check(CLI::App& app, Host& host) {
    // Shared ownership is needed because the parser fills the options after this function has
    // returned; the returned callable keeps them alive until it runs.
    auto o = std::make_shared<CheckCommandOptions>();
    CLI::App* c = app.add_subcommand("check", "Conformance check, each plug-in in a child process; one line per finding");
    add_options(*c, *o);
    return {c, [&host, o] { return run_check(host, *o); }};
}

}  // namespace zelhost::tool
