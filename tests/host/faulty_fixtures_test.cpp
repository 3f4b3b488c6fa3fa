// zelhost check against the variants of one sound fixture (tests/fixtures/
// faulty_plugin.cpp): each variant makes one protocol fault, and the check
// must report it with its manifest beside it and, where the fault does not
// need a manifest to be seen, on the bare file; the sound one has no finding.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "command.hpp"

namespace {

// What one zelhost run gave back: its exit code and its text. The tests stream the text into their
// failure messages, so a failed expectation shows the whole report.
struct Result {
    int code;
    std::string out;
};
Result run(const std::string& cmd) {
    const zeltest::CommandResult r = zeltest::run_command(cmd);
    return {r.exit, r.output};
}
// The checked file: in fixtures/faulty (manifest beside it) or fixtures/faulty-bare.
std::string fixture(const std::string& fault, bool bare) {
    // The fault name is part of the file name, so each name in kFaults must have a built file in
    // both directories, unless its bare pattern is null. For example ("zc_kind", true) gives
    // <ZEL_FIXTURE_DIR>/faulty-bare/faulty_zc_kind followed by the suffix.
    return std::string(ZEL_FIXTURE_DIR) + (bare ? "/faulty-bare/faulty_" : "/faulty/faulty_") + fault + ZEL_FIXTURE_SUFFIX;
}
// Builds one shell command, with the program and the file quoted so that spaces in their paths
// survive. The options stay unquoted because "--timeout 60" has to reach zelhost as two arguments.
Result check(const std::string& fault, bool bare, const std::string& options = "--timeout 60") {
    return run(std::string("\"") + ZELHOST_EXE + "\" check " + options + " \"" + fixture(fault, bare) + "\"");
}
// Searches the output line by line, so ^ and $ in a pattern mean the ends of one report line and a
// pattern cannot match across two lines. A part of a line is enough unless the pattern is
// anchored. Text after the last newline is not looked at.
bool has_line(const std::string& out, const std::string& pattern) {
    const std::regex re(pattern);
    std::size_t a = 0;
    // a is the start of the current line and b its newline; the substring leaves the newline out,
    // and the next line starts at b + 1.
    for (std::size_t b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
        if (std::regex_search(out.substr(a, b - a), re)) return true;
    return false;
}

// One row of the table below. The name serves three purposes: it selects the fixture file, labels
// the row in failure messages and becomes the last part of the test name.
struct Fault {
    const char* name;
    const char* with_manifest;  // a line of the report (regex); exit 1 (a manifest the plug-in contradicts is a finding too)
    const char* bare;           // the same on the bare file; null: only a manifest shows the fault
    // Rows that leave this out get the same limit as check's own default; only "hangs" sets a
    // shorter one, so that its test ends after about two seconds instead of a minute.
    const char* options = "--timeout 60";
};
// Both patterns are regular expressions inside ordinary string literals, so a literal bracket,
// brace or parenthesis takes two backslashes. The bare pattern is often shorter or different
// because the names and counts come from the manifest: "jac_wrong" expects "x[3] b" with it and
// "x[3]" without. For "deriv_overrun" the bare file has no declared list to measure against, so
// the extra coefficient shows as a value that is 0.0 under every parameter set.
const Fault kFaults[] = {
    {"entry_host_field", "entry: zelFunction changed the host fields", "entry: zelFunction changed the host fields"},
    {"range_index", "equation 1: ne_eqn_add_range: range index 0, expected the equation number 1",
     "equation 1: ne_eqn_add_range: range index 0"},
    {"linear_before_range", "equation 3: ne_eqn_set_switched_linear: out of order", "equation 3: ne_eqn_set_switched_linear: out of order"},
    {"unknown_slot", "equation 2, slot 5: ne_eqn_set_method: slot 5 is not an equation method slot",
     "equation 2, slot 5: ne_eqn_set_method: slot 5 is not"},
    {"size_without_method", "group slot 15 GRP_PATTERN_15: ne_eqn_group_set_method: GRP_PATTERN_15 has a size but no method",
     "GRP_PATTERN_15 has a size but no method"},
    {"register_keeps_state", "declaration: second registration differs at call \\d+: ne_eqn_set_method\\(eq 4, 9,",
     "declaration: second registration differs"},
    {"ranges_on_stack", "declaration: ne_eqn_add_range: equation 0's source range table lies on register_group's stack",
     "declaration: ne_eqn_add_range: equation 0's source range table lies on register_group's stack"},
    {"zc_kind", "zero-crossing 0: kind 3, expected 0, 1 or 2", "zero-crossing 0: kind 3"},
    {"assert_not_in_catalogue", "assertion 0: identifier \"equation_language:matrix:NonZero\" is not in the message catalogue",
     "assertion 0: identifier .* is not in the message catalogue"},
    {"range_other_file", "equation 2: source range names \"Test.Other\", expected the component \"Test.Sound\"",
     "equation 2: source range names \"Test.Other\""},
    {"pattern9_not_empty", "equation 0, slot 9 EQN_PATTERN_9: writes \\{2\\}, expected only the terminator", "equation 0, slot 9 EQN_PATTERN_9: writes \\{2\\}"},
    {"dep_differs", "equation 2, slot 11 EQN_DEP_PATTERN: writes \\{2 3 4 5\\}, slot 7 writes \\{2 4 5\\}", "equation 2, slot 11 EQN_DEP_PATTERN: writes \\{2 3 4 5\\}"},
    {"list_not_ascending", "equation 3, slot 7 EQN_JAC_PATTERN: list \\{5 3\\} not strictly ascending", "equation 3, slot 7 EQN_JAC_PATTERN: list \\{5 3\\}"},
    {"lookup_order", "setup: looked up \\(g, k\\), expected each parameter once in order \\(k, g\\)", nullptr},
    {"lookup_before_alloc", "setup: looked up k before vql_calloc", "setup: looked up k before vql_calloc"},
    {"two_callocs", "setup: made 2 vql_calloc calls, expected 1", "setup: made 2 vql_calloc calls"},
    {"cleanup_no_free", "cleanup: freed 0 pointer\\(s\\), expected exactly its block", "cleanup: freed 0 pointer"},
    {"block_without_memory", "setup \\(vql_calloc failing\\): returned a block although vql_calloc returned null",
     "setup \\(vql_calloc failing\\): returned a block"},
    {"vector_count_short", "manifest: parameter \"g\" count: the manifest says 2, setup copies 1 element",
     "setup: block slot\\(s\\) \\{2\\} of 3 hold none of the parameter values it was handed .*g 1 element\\(s\\) from slot 1"},
    {"method_writes_block", "wrote to its parameter block .*while evaluating", "wrote to its parameter block .*while evaluating"},
    {"jac_overrun", "equation 3, slot 8 EQN_JAC_VALUES: wrote 8 byte\\(s\\) past its output of 2 double", "equation 3, slot 8 EQN_JAC_VALUES: wrote 8 byte"},
    {"residual_reads_x1", "equation 1, slot 3 EQN_RESIDUAL: output depends on x\\[0\\] or x\\[1\\]", "equation 1, slot 3 EQN_RESIDUAL: output depends on x\\[0\\] or x\\[1\\]"},
    {"jac_wrong", "equation 1, slot 8 EQN_JAC_VALUES: entry for x\\[3\\] b is \\S+, central difference of the residual gives",
     "equation 1, slot 8 EQN_JAC_VALUES: entry for x\\[3\\] is \\S+, central difference"},
    {"pattern_omits_var", "equation 3, slot 7 EQN_JAC_PATTERN: the residual changes with x\\[4\\] c .* omits it",
     "equation 3, slot 7 EQN_JAC_PATTERN: the residual changes with x\\[4\\]"},
    {"branch_from_x", "equation 2, slot 3 EQN_RESIDUAL: with mode\\(s\\) 0 held out of step with the variables",
     "equation 2, slot 3 EQN_RESIDUAL: with mode\\(s\\) 0 held out of step with the variables"},
    {"mode_value_2", "group slot 1 GRP_MODES: mode 1 is 2, expected 0 or 1", "group slot 1 GRP_MODES: mode 1 is 2"},
    {"asserts_read_x", "group slot 9 GRP_ASSERTS: results change with the variables while the modes stay fixed",
     "group slot 9 GRP_ASSERTS: results change with the variables"},
    {"modes_read_modes", "group slot 1 GRP_MODES: the modes it writes depend on the modes passed in", "group slot 1 GRP_MODES: the modes it writes depend"},
    {"deriv_overrun", "equation 1, slot 0 EQN_DERIV_VALUES: wrote 8 byte\\(s\\) past its output of 1 double",
     "equation 1, slot 0 EQN_DERIV_VALUES: value 1 is 0.0 under every parameter set tried"},
    {"deriv_reads_x", "equation 1, slot 0 EQN_DERIV_VALUES: value 0 changes with the variables", "equation 1, slot 0 EQN_DERIV_VALUES: value 0 changes"},
    {"method_allocates", "methods: a method called the allocator", "methods: a method called the allocator"},
    {"keeps_state", "equation 2, slot 3 EQN_RESIDUAL: a second call at the same inputs gives another result",
     "equation 2, slot 3 EQN_RESIDUAL: a second call at the same inputs"},
    {"prints", "output: wrote \\d+ byte\\(s\\) to stdout or stderr .*res1 at b", "output: wrote \\d+ byte\\(s\\) to stdout or stderr"},
    {"nonfinite_jacobian", "equation 3, slot 8 EQN_JAC_VALUES: value 0 is -?inf at finite variables",
     "equation 3, slot 8 EQN_JAC_VALUES: value 0 is -?inf at finite variables"},
    {"row_overrun", "N: the manifest says 6, the coefficient row of equation 4 has 7 entries",
     "equation 4, EQN_PARAM_LINEAR_COEFFS: wrote 8 byte\\(s\\) past its output of 6 double"},
    {"hangs", "timed out while evaluating every method", "timed out while evaluating every method", "--timeout 2"},
    {"variable_at_x1", "manifest: variable \"a\" index: the manifest says 1, x\\[0\\] and x\\[1\\] are the host's", nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Fault.
// It makes a failing parameter print as its name instead of as raw bytes.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FaultyFixture : public testing::TestWithParam<Fault> {};

// Runs the check once or twice per row: first with the manifest, then on the bare file if the row
// has a pattern for it. The exit code and the line are checked separately, since exit 1 alone
// would also come from a finding about something else.
TEST_P(FaultyFixture, IsReportedWithItsManifestAndWhereItCanBeOnTheBareFile) {
    const Fault& f = GetParam();
    const Result m = check(f.name, false, f.options);
    EXPECT_EQ(m.code, 1) << m.out;
    EXPECT_TRUE(has_line(m.out, f.with_manifest)) << "expected: " << f.with_manifest << "\n--- output:\n" << m.out;
    // A null pattern must leave here, before it is used to build a regex or a message.
    if (f.bare == nullptr) return;
    const Result b = check(f.name, true, f.options);
    EXPECT_EQ(b.code, 1) << b.out;
    EXPECT_TRUE(has_line(b.out, f.bare)) << "expected: " << f.bare << "\n--- output:\n" << b.out;
    // Only the file's own findings: nothing is blamed on the wrong equation.
    if (std::string(f.name) == "row_overrun") {
        // The overrun is in equation 4, so a line naming one of the equations before it would put
        // the blame in the wrong place.
        EXPECT_FALSE(has_line(b.out, "equation [0-3]")) << b.out;
    }
}

// A manifest entry the plug-in contradicts is a finding naming both values, and
// the check goes on: the derivative coefficients are fenced to the manifest's
// derivative list, so the overrun is reported beside the contradiction.
TEST(Check, AContradictedManifestEntryIsAFindingAndTheCheckGoesOn) {
    const Result r = check("deriv_overrun", false);
    EXPECT_EQ(r.code, 1) << r.out;
    // Anchored at both ends, so the wording of the whole line is fixed: the manifest lists one
    // variable, x[3], while two coefficients are written.
    EXPECT_TRUE(has_line(r.out, "^faulty_deriv_overrun: manifest: equation 1 derivatives: the manifest says \\[3\\], the plug-in writes 2 "
                                "derivative coefficient\\(s\\)$")) << r.out;
    // One listed derivative makes room for one double; the second coefficient is the 8 bytes
    // beyond it.
    EXPECT_TRUE(has_line(r.out, "EQN_DERIV_VALUES: wrote 8 byte")) << r.out;
    // Neither phrase may appear, as the contradiction must be reported as a finding of the check
    // and not as a failure to load.
    EXPECT_FALSE(has_line(r.out, "stale build|load:")) << r.out;
}
// Makes one test per row, named after the fault, so a single fault can be run by filter.
// GoogleTest needs these names to be unique and free of spaces and punctuation other than the
// underscore.
INSTANTIATE_TEST_SUITE_P(Check, FaultyFixture, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

TEST(Check, TheSoundFixtureHasNoFindingWithOrWithoutItsManifest) {
    for (bool bare : {false, true}) {
        const Result r = check("none", bare);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "^checked 1 plug-in\\(s\\): 1 passed, 0 with findings$")) << r.out;
        // The first newline is also the last character, so there is exactly one line. Empty output
        // would satisfy this comparison as well, since both sides wrap to npos; the summary
        // expectation above is what rules that out.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "nothing but the summary:\n" << r.out;
    }
}

// A file name without a directory is the file in the working directory, not a
// library for the platform loader to search for: named like a host library
// on zelhost's search path, the sound fixture is still what gets checked.
TEST(Check, AFileNameWithoutADirectoryIsTheFileInTheWorkingDirectory) {
    const std::filesystem::path dir = std::filesystem::path(ZEL_FIXTURE_DIR) / "shadowing";
    const std::string name = std::string("libne_bld") + ZEL_FIXTURE_SUFFIX;
    std::filesystem::create_directories(dir);
    // Overwriting lets the test run again in a build tree that still holds the copy from an
    // earlier run.
    std::filesystem::copy_file(fixture("none", false), dir / name, std::filesystem::copy_options::overwrite_existing);
    // The cd happens in the command's own shell, so the working directory of the test process does
    // not change. The name is passed without any slash, which is the case under test.
    const Result r = run("cd \"" + dir.string() + "\" && \"" + ZELHOST_EXE + "\" check " + name);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "^checked 1 plug-in\\(s\\): 1 passed")) << r.out;
}

TEST(Check, TheHangLimitIsAnOptionOfAtLeastOneSecond) {
    // Zero, a negative number and a word are all refused with exit 2. The fixture is the sound
    // one, so the code can only come from the option and cannot be mistaken for the 1 of a
    // finding.
    for (const char* bad : {"--timeout 0", "--timeout -1", "--timeout x"}) {
        const Result r = check("none", false, bad);
        EXPECT_EQ(r.code, 2) << bad << "\n" << r.out;
    }
}

}  // namespace
