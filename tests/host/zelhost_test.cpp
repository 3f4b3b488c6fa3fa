// zelhost as a user runs it: output, findings and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "command.hpp"

namespace {

// One finished run of the tool. Findings and error messages are looked for in the same text, so a
// test does not depend on which stream carried them.
struct Result {
    int code;
    std::string out;  // stdout and stderr
};
// Puts the build's manifest in front of the arguments, so that deliverables can be given by name
// whatever the environment says. Arguments that already begin with --manifest are passed on as
// they are, which lets a case name a manifest of its own. Only the very start is tested; the
// option anywhere later would not be noticed.
Result zelhost(const std::string& args) {
    const bool own_manifest = args.rfind("--manifest", 0) == 0;
    const zeltest::CommandResult r = zeltest::run_command(
        std::string("\"") + ZELHOST_EXE + "\" " +
        (own_manifest ? "" : std::string("--manifest \"") + ZEL_BUILD_MANIFEST + "\" ") + args);
    return {r.exit, r.output};
}
std::string fixture(const std::string& name) { return std::string(ZEL_FIXTURE_DIR) + "/" + name + ZEL_FIXTURE_SUFFIX; }
// Splits at each newline and leaves the newline out. A last line without one is dropped: "a\nb"
// gives only "a".
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::size_t a = 0;
    for (std::size_t b; (b = s.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(s.substr(a, b - a));
    return v;
}

// Each fault of the broken fixture, as the check must word it (regex, whole line).
TEST(Check, ReportsEveryFaultOfTheBrokenFixture) {
    // All the faults sit in one plug-in and are found in one run, so this also shows that an early
    // finding does not stop the later checks.
    const Result r = zelhost("check " + fixture("broken_plugin"));
    EXPECT_EQ(r.code, 1) << r.out;
    // Raw strings, so a regex backslash is written once here. Because whole lines are matched, a
    // pattern whose tail may vary has to end in ".*".
    const std::vector<std::string> expected = {
        R"(broken_fixture: entry: zelFunction changed the host fields of the EntryRecord)",
        R"(broken_fixture: equation 1: ne_eqn_add_range: range index 0, expected the equation number 1)",
        R"(broken_fixture: equation 2: ne_eqn_set_switched_linear: out of order after ne_eqn_group_add_equation \(ne_eqn_add_range missing\))",
        R"(broken_fixture: equation 2, slot 5: ne_eqn_set_method: slot 5 is not an equation method slot)",
        R"(broken_fixture: group slot 15 GRP_PATTERN_15: ne_eqn_group_set_method_size: size of GRP_PATTERN_15 not immediately followed by its method .*)",
        R"(broken_fixture: group slot 15 GRP_PATTERN_15: ne_eqn_group_set_method: GRP_PATTERN_15 has a size but no method)",
        R"(broken_fixture: assertion 0: range count 2, expected 1)",
        R"(broken_fixture: equation 0, slot 11 EQN_DEP_PATTERN: writes \{2 3 4\}, slot 7 writes \{2 3\} .*)",
        R"(broken_fixture: equation 2, slot 9 EQN_PATTERN_9: writes \{3\}, expected only the terminator -1)",
        R"(broken_fixture: setup: looked up \(beta, alpha\), expected each parameter once in order \(alpha, beta\))",
        R"(broken_fixture: equation 2, slot 8 EQN_JAC_VALUES: wrote 8 byte\(s\) past its output of 1 double\(s\))",
        R"(broken_fixture: equation 1, slot 11 EQN_DEP_PATTERN: row entry for x\[4\] c is 1 but the dependency list \{2\} omits it)",
        R"(broken_fixture: equation 2, slot 3 EQN_RESIDUAL: output depends on x\[0\] or x\[1\] .*)",
        R"(broken_fixture: group slot 9 GRP_ASSERTS: results change with the variables while the modes stay fixed: .*)",
        R"(broken_fixture: cleanup: freed 0 pointer\(s\), expected exactly its block)",
        R"(broken_fixture: cleanup: 1 block\(s\) still live after cleanup)",
        R"(broken_fixture: equation 0, slot 8 EQN_JAC_VALUES: entry for x\[3\] b is \S+, central difference of the residual gives \S+ \(at x .*\))",
        R"(broken_fixture: equation 3, slot 3 EQN_RESIDUAL: with the modes held fixed the residual jumps .* where mode\(s\) 0 change: it follows the variables, not the modes passed in)",
        R"(broken_fixture: equation 3, slot 8 EQN_JAC_VALUES: with the modes held fixed the entry for x\[5\] d jumps from .* where mode\(s\) 0 change: .*)",
    };
    const auto got = lines(r.out);
    for (const auto& e : expected) {
        const std::regex re(e);
        bool found = false;
        // The order of the findings does not matter, and a finding that is not in the list is no
        // failure here; only the two exclusions below reject lines.
        for (const auto& l : got) found = found || std::regex_match(l, re);
        EXPECT_TRUE(found) << "missing finding: " << e << "\n--- output:\n" << r.out;
    }
    // No finding for the equations and tables that are right (equation 0's range, the zero-crossing).
    for (const auto& l : got) {
        // These look for plain text anywhere in the line, so they hold whatever the wording of a
        // wrong finding might be.
        EXPECT_EQ(l.find("zero-crossing 0"), std::string::npos) << l;
        EXPECT_EQ(l.find("equation 0: ne_eqn_add_range"), std::string::npos) << l;
    }
}

TEST(Check, ACrashIsAFindingAndTheNextPluginIsStillChecked) {
    // The crashing plug-in comes first on purpose: the second can only be counted as passed if the
    // check outlives the crash. The exit code is still 1, the same as for any other finding.
    const Result r = zelhost("check " + fixture("crash_plugin") + " damping_plugin");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("crash_fixture: crashed (SIGSEGV) while evaluating every method"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("checked 2 plug-in(s): 1 passed, 1 with findings"), std::string::npos) << r.out;
}

TEST(Eval, APluginThatCrashesEndsWithAMessageAndExit70) {
    // eval has no next plug-in to go on to, so here the crash ends the command with a code of its
    // own, where check turns it into a finding with exit 1.
    const Result r = zelhost("eval " + fixture("crash_plugin"));
    EXPECT_EQ(r.code, 70) << r.out;
    EXPECT_NE(r.out.find("crash_plugin.so: crashed (SIGSEGV) while running setup and its methods"), std::string::npos)
        << r.out;
}

// The basic library is listed apart, after the other deliverables.
TEST(List, ShowsTheBasicLibraryAsAGroupOfItsOwn) {
    const Result r = zelhost("list");
    ASSERT_EQ(r.code, 0) << r.out;
    const auto v = lines(r.out);
    // The heading is found by its prefix because the rest of that line is not fixed here.
    const auto heading = std::find_if(v.begin(), v.end(), [](const std::string& l) { return l.rfind("basic library: ", 0) == 0; });
    // A build without the basic library has no row beginning with "basic_", and then there is no
    // grouping to test. The leading newline in the search keeps a match inside another row from
    // counting.
    if (r.out.find("\nbasic_") == std::string::npos) GTEST_SKIP() << "no basic library in this build";
    ASSERT_NE(heading, v.end()) << r.out;
    for (auto it = v.begin(); it != heading; ++it) EXPECT_NE(it->rfind("basic_", 0), 0u) << *it;
    // The heading, the line after it and at least one row must be there; without this the loop
    // below could run over nothing and pass.
    ASSERT_GT(v.end() - heading, 2);
    // Starts two lines down to skip the heading and the line under it. From there to the end each
    // row must belong to the basic library.
    for (auto it = heading + 2; it != v.end(); ++it) EXPECT_EQ(it->rfind("basic_", 0), 0u) << *it;
}

TEST(Inspect, ShowsTheDeclarationWithNames) {
    const Result r = zelhost("inspect damping_plugin");
    EXPECT_EQ(r.code, 0) << r.out;
    // A sample from each part of the text: component name, source range, parameter slot, variable
    // names, a group method with its size, and the line shown when there are no assertions.
    for (const char* s : {"Brivane.Damping", "Brivane.Damping:38:12-38:33", "slot 0   alpha", "x[3] w1, x[4] w2, x[5] tau",
                          "GRP_PATTERN_15(size 0)", "assertions: none"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    const Result j = zelhost("inspect damping_plugin --json");
    EXPECT_EQ(j.code, 0);
    // The line breaks and spaces are part of the expected text, so a change of the JSON
    // indentation fails here even if the values stay the same.
    EXPECT_NE(j.out.find("\"dep_pattern\": [\n        3,\n        4,\n        5\n      ]"), std::string::npos) << j.out;
}

// Every deliverable of the build explains itself, read from inspect --json as
// a user sees it: each variable has a kind, a unit, a meaning and a positive
// typical magnitude, a direction exactly when it is a through variable; every
// variable an equation names is described; a state is what some equation
// differentiates, and a differentiated variable is a state or, when it is
// also a port, says so; each parameter has a unit and a meaning.
TEST(Manifest, InspectDescribesEveryVariableAndParameterOfEveryDeliverable) {
    using nlohmann::json;
    // The names come from the tool's own list, so a new deliverable is covered without a change to
    // this test.
    const Result l = zelhost("list --json");
    ASSERT_EQ(l.code, 0) << l.out;
    const json list = json::parse(l.out);
    ASSERT_FALSE(list.empty());
    const std::set<std::string> kinds = {"across", "through", "input", "state", "output", "internal"};
    for (const auto& e : list) {
        const std::string name = e.at("name").get<std::string>();
        SCOPED_TRACE(name);
        const Result r = zelhost("inspect " + name + " --json");
        ASSERT_EQ(r.code, 0) << r.out;
        const json d = json::parse(r.out);
        const int n = d.at("N").get<int>();
        // The two commands must agree, and n is then the upper bound for the indices below.
        EXPECT_EQ(e.at("N").get<int>(), n) << "list --json and inspect disagree on N";

        // Keyed by index, as the equations refer to variables by index. It has to be complete
        // before the equations are read.
        std::map<int, json> described;
        for (const auto& v : d.at("variables")) {
            const int index = v.at("index").get<int>();
            SCOPED_TRACE("x[" + std::to_string(index) + "] " + v.at("name").get<std::string>());
            // x[0] and x[1] belong to the host, so a described variable starts at 2; with N = 6
            // the allowed indices are 2 to 5.
            EXPECT_TRUE(index >= 2 && index < n);
            // emplace refuses an index that is already present, which is how a second description
            // of the same variable is noticed.
            EXPECT_TRUE(described.emplace(index, v).second) << "described twice";
            const std::string kind = v.at("kind").get<std::string>();
            EXPECT_EQ(kinds.count(kind), 1u) << kind;
            if (kind == "through") {
                // A missing direction reads as an empty string and fails the next line with a
                // message, where at() would throw and end the test.
                const std::string dir = v.value("direction", "");
                EXPECT_TRUE(dir == "in" || dir == "out") << dir;
            } else {
                EXPECT_FALSE(v.contains("direction"));
            }
            EXPECT_NE(v.at("unit").get<std::string>(), "");
            EXPECT_NE(v.at("meaning").get<std::string>(), "");
            const double nominal = v.at("nominal").get<double>();
            // Infinity is greater than zero, so the finite test is needed beside the sign test.
            EXPECT_TRUE(std::isfinite(nominal) && nominal > 0) << nominal;
        }
        // Collects the differentiated variables of all equations first, because a state may be
        // differentiated by any one of them; only then can each variable's kind be judged.
        std::set<int> differentiated;
        for (const auto& q : d.at("equations")) {
            // An equation that lacks one of these keys counts as having an empty list. All three
            // lists must name described variables, but only "derivatives" adds to the set.
            for (const char* key : {"dep_pattern", "jac_pattern", "derivatives"})
                for (const auto& i : q.value(key, json::array())) {
                    EXPECT_EQ(described.count(i.get<int>()), 1u) << "equation " << q.at("index") << " " << key
                                                                  << " names x[" << i << "], which is not described";
                    if (std::string(key) == "derivatives") differentiated.insert(i.get<int>());
                }
        }
        for (const auto& [index, v] : described) {
            const std::string kind = v.at("kind").get<std::string>();
            if (kind == "state") {
                // One direction of the rule: a variable called a state needs an equation that
                // differentiates it. The branch below takes the other direction, where an "input"
                // or "internal" variable that is differentiated is refused whatever its meaning
                // says.
                EXPECT_EQ(differentiated.count(index), 1u) << "x[" << index << "] is a state that no equation differentiates";
            } else if (differentiated.count(index) == 1) {
                // A port or an output that is also a state says so in its meaning.
                EXPECT_TRUE((kind == "across" || kind == "through" || kind == "output") &&
                            v.at("meaning").get<std::string>().find("state") != std::string::npos)
                    << "x[" << index << "] is differentiated but described as " << kind;
            }
        }
        for (const auto& p : d.at("parameters")) {
            SCOPED_TRACE(p.at("name").get<std::string>());
            EXPECT_NE(p.at("unit").get<std::string>(), "");
            EXPECT_NE(p.at("meaning").get<std::string>(), "");
            // Only the presence and the type are fixed; a parameter that is not read is allowed.
            EXPECT_TRUE(p.at("read").is_boolean());
        }
    }
}

// The text table and list --json give the same N for every deliverable, also
// for those whose N follows from the highest variable index their methods read.
TEST(List, TextAndJsonAgreeOnN) {
    const Result t = zelhost("list");
    const Result j = zelhost("list --json");
    ASSERT_EQ(t.code, 0);
    ASSERT_EQ(j.code, 0);
    std::map<std::string, int> text_n;
    for (const auto& line : lines(t.out)) {
        std::istringstream in(line);
        std::string name, component;
        int n = 0;
        // Reads name, component and N from the front of a row. Headings and other lines without a
        // number in third place fail the extraction and are passed over. A stray entry would do no
        // harm, as only names from the JSON list are looked up.
        if (in >> name >> component >> n) text_n[name] = n;
    }
    const auto list = nlohmann::json::parse(j.out);
    for (const auto& e : list) {
        const std::string name = e.at("name").get<std::string>();
        // Must come before the lookups below, since operator[] on a missing name would insert it
        // with N = 0 and hide that the row was absent.
        ASSERT_EQ(text_n.count(name), 1u) << name << "\n" << t.out;
        EXPECT_EQ(e.at("N").get<int>(), text_n[name]) << name;
        // Two entries are the host's, so a component with any variable of its own has N of at
        // least 3.
        EXPECT_GT(text_n[name], 2) << name;
    }
}

// A manifest written before components described themselves still loads: its
// variables and parameters show the defaults.
TEST(Manifest, AnEntryWithoutDescriptionsLoadsWithDefaults) {
    // The plug-in crashes when its methods are evaluated, yet inspect is expected to finish with
    // exit 0 on it.
    const Result r = zelhost("inspect " + fixture("crash_plugin") + " --json");
    ASSERT_EQ(r.code, 0) << r.out;
    const auto d = nlohmann::json::parse(r.out);
    ASSERT_EQ(d.at("variables").size(), 1u);
    const auto& v = d.at("variables")[0];
    EXPECT_EQ(v.at("kind"), "");
    EXPECT_EQ(v.at("unit"), "");
    EXPECT_EQ(v.at("nominal"), 1.0);
    // An unknown direction is left out altogether, while kind and unit appear as empty strings.
    EXPECT_FALSE(v.contains("direction"));
}

TEST(Eval, PrintsRowsAndValues) {
    // With alpha = 2 the row holds -2 for w1 and 2 for w2. Only x[3] is set, so F = -2 * 1.5 = -3
    // and the variables that were not given add nothing.
    const Result r = zelhost("eval damping_plugin --param alpha=2 --x 3=1.5");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const char* s : {"alpha                    = 2", "x[3] w1: -2", "x[4] w2: 2", "F(x) = row . x = -3"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // alpha absent: the -0.0 entry shows as such.
    const Result z = zelhost("eval damping_plugin --x w1=1");
    // The minus sign must survive the printing: the entry is a negative zero, which compares equal
    // to 0 and would be lost if it were shown as plain 0. This run also names the variable instead
    // of giving its index.
    EXPECT_NE(z.out.find("x[3] w1: -0"), std::string::npos) << z.out;
    EXPECT_NE(z.out.find("(not supplied)"), std::string::npos) << z.out;
}

TEST(Eval, ShowsModesSignalsAndFailedAssertionsAsAHostReportsThem) {
    // The two values are chosen so that mode 0 is on and the assertion fails. The exit code stays
    // 0 all the same: eval shows failed assertions and overruns as part of its result, where check
    // would count them as findings.
    const Result r = zelhost("eval " + fixture("broken_plugin") + " --x 2=-1 --x 3=0.5");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("modes: [0]=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signal 0.5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Test.Broken:20:1-20:9"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error: Input must be non zero (equation_language:matrix:NonZeroInputRequired) at Test.Broken:21:1-21:9"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FAULT: wrote 8 byte(s) past its output"), std::string::npos) << r.out;
}

// Bad input: a clear message and the documented exit code, never a crash.
TEST(BadInput, ClearMessageAndDocumentedExitCode) {
    // The message is a part of the expected output, not the whole of it, and is compared as plain
    // text, so brackets and dots need no escaping.
    struct Case {
        std::string args;
        int code;
        std::string message;
    };
    // Grouped by exit code: 2 for a command line that cannot be carried out, 3 for a plug-in that
    // is not found or cannot be loaded, 4 for a library that loads but lacks a usable entry, 5 for
    // an unreadable manifest. Some commands appear twice, each time for another part of the same
    // message. The bounds follow from damping_plugin: N = 6 gives the indices 0..5, alpha takes
    // one value, so "1,2" is one too many, and there are no modes. "-1" is treated as a name, not
    // as an index.
    const std::vector<Case> cases = {
        {"eval damping_plugin --param alpha=1e400", 2, "out of the range of a double"},
        {"eval damping_plugin --param alpha=nan", 2, "not a finite number"},
        {"eval damping_plugin --param alpha=inf", 2, "not a finite number"},
        {"eval damping_plugin --param alpha=", 2, "is not a number"},
        {"eval damping_plugin --param alpha=1,2", 2, "takes 1 value(s), got 2"},
        {"eval damping_plugin --param alpha=2x", 2, "is not a number"},
        {"eval damping_plugin --param gamma=1", 2, "has no parameter of that name (parameters: alpha)"},
        {"eval damping_plugin --param alpha", 2, "expected NAME=VALUE"},
        {"eval damping_plugin --x 6=1", 2, "index 6 out of range 0..5"},
        {"eval damping_plugin --x -1=1", 2, "no variable named"},
        {"eval damping_plugin --x 3=abc", 2, "is not a number"},
        {"eval damping_plugin --x speed=1", 2, "no variable named \"speed\""},
        {"eval damping_plugin --mode 0=1", 2, "index out of range (0 mode(s))"},
        {"frobnicate", 2, "zelhost --help"},
        {"frobnicate", 2, "unknown command 'frobnicate'; the commands are list, inspect, eval, check"},
        {"--manifest x.json inspekt damping_plugin", 2, "unknown command 'inspekt'; did you mean 'inspect'?"},
        {"inspect damping", 3, "no deliverable named damping in"},
        {"inspect damping", 3, "did you mean 'damping_plugin'?"},
        {"inspect dampnig_plugin", 3, "did you mean 'damping_plugin'?"},
        {"eval damping_plugin --x wq=1", 2, "no variable named \"wq\" (variables: tau_opp, w1, w2, tau, or an index 0..5)"},
        {"eval damping_plugin --param alhpa=1", 2, "(parameters: alpha); did you mean 'alpha'?"},
        {"check", 2, "name at least one plug-in, or --all"},
        {"inspect no_such_plugin", 3, "no deliverable named no_such_plugin"},
        {"inspect /nonexistent/tpx.so", 3, "no such file"},
        {"inspect " + fixture("not_a_plugin"), 3, "not a loadable plug-in"},
        {"inspect " + fixture("no_entry"), 4, "exports no zelFunction"},
        {"inspect " + fixture("null_register"), 4, "zelFunction left register_group null"},
        {"check " + fixture("no_entry"), 4, "exports no zelFunction"},
        {"--manifest /nonexistent/manifest.json list", 5, "cannot read manifest"},
    };
    for (const auto& c : cases) {
        const Result r = zelhost(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(Help, DocumentsTheExitCodesAndEveryCommand) {
    const Result r = zelhost("--help");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Exit codes: 0 success"), std::string::npos) << r.out;
    // The two spaces before the name match the indented command list, so a mention of the word in
    // running text after a single space is not enough.
    for (const char* command : {"list", "inspect", "eval", "check", "simulate"})
        EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << command << "\n" << r.out;
}

// --version: the project's version and the commit configured from (hex digits, or "unknown"), exit 0.
TEST(Help, VersionNamesTheProjectVersionAndTheCommit) {
    const Result r = zelhost("--version");
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string head = std::string("zelhost ") + ZEL_PROJECT_VERSION + " (commit ";
    // The prefix has to be right before the commit can be cut out, as the next line counts from
    // the length of head; hence an assertion that ends the test.
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // Takes what stands between head and the closing parenthesis.
    const std::string commit = r.out.substr(head.size(), r.out.find(')') - head.size());
    // A commit is at least seven hex digits, in lower case only.
    EXPECT_TRUE(commit == "unknown" || (commit.size() >= 7 && commit.find_first_not_of("0123456789abcdef") == std::string::npos))
        << r.out;
    // Nothing may follow the parenthesis but one newline.
    EXPECT_EQ(r.out.substr(r.out.find(')')), ")\n");
}

// A copied zelhost looks for its manifest where the help says: beside it, in ../plugins.
TEST(Manifest, ACopiedToolLooksBesideItselfAndSaysWhere) {
    namespace fs = std::filesystem;
    // The directory name is fixed, so whatever an interrupted run left there is removed first; an
    // old manifest would make the first run below succeed.
    const fs::path dir = fs::temp_directory_path() / "zel-copied-zelhost";
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::copy_file(ZELHOST_EXE, dir / "bin" / "zelhost");
    // Unsets the environment variable so that an inherited value cannot point the copy at some
    // other manifest. The command is run directly because the helper above would add --manifest
    // and bypass the search.
    const std::string cmd = "env -u ZELHOST_MANIFEST " + (dir / "bin" / "zelhost").string() + " list";
    zeltest::CommandResult r = zeltest::run_command(cmd);
    // The first run must fail, and its message must name the exact path that was tried,
    // bin/../plugins resolved to plugins beside bin.
    EXPECT_EQ(r.exit, 5) << r.output;
    EXPECT_NE(r.output.find((dir / "plugins" / "manifest.json").string()), std::string::npos) << r.output;
    fs::create_directories(dir / "plugins");
    // Puts a manifest at the path just reported; the same command must now succeed, which shows
    // that the message names the place really searched.
    fs::copy_file(ZEL_BUILD_MANIFEST, dir / "plugins" / "manifest.json");
    r = zeltest::run_command(cmd);
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("damping_plugin"), std::string::npos) << r.output;
    // The checks above are expectations, not assertions, so a failed one still reaches this
    // cleanup.
    fs::remove_all(dir);
}

}  // namespace
