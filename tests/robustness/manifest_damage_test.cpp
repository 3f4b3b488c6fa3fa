// A manifest that contradicts its plug-ins (a stale build, a hand edit) is
// refused at every load with the field and both values, exit 3: by inspect,
// by check and by simulate, never a memory fault (this test also runs in the
// ASan build). Without a manifest, a plug-in loaded by path is described by
// its own declaration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "command.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How one run of the command line tool ended. A negative exit value from the runner counts as not
// having exited, so a run that died without an exit code shows up as exited == false instead of as
// just another wrong code.
struct Result {
    bool exited;
    int code;
    std::string out;
};
// Only the executable path is quoted here. args is appended as it stands, so callers put in the
// spaces between options themselves, as in the trailing space after a --manifest path.
Result zelhost(const std::string& args) {
    const zeltest::CommandResult r = zeltest::run_command(std::string("\"") + ZELHOST_EXE + "\" " + args);
    return {r.exit >= 0, r.exit, r.output};
}

// The tests share one scratch folder and one parsed manifest, both set up once for the suite.
// build stays as loaded: damaged() edits a copy, so no case sees the damage of another.
class ManifestDamage : public testing::Test {
protected:
    static inline fs::path dir;
    static inline json build;  // the build's manifest with absolute file paths

    static void SetUpTestSuite() {
        // The process id in the name keeps test processes running at the same time out of each
        // other's folder.
        dir = fs::temp_directory_path() / ("zel_manifest_damage_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ifstream in(ZEL_BUILD_MANIFEST);
        build = json::parse(in);
        // The damaged manifests are written to another folder, so a path relative to the build's
        // manifest would lose its base there. An entry that is already absolute stays as it is,
        // because joining a path with an absolute one yields the absolute one.
        for (auto& e : build["plugins"])
            e["file"] = (fs::path(ZEL_BUILD_MANIFEST).parent_path() / e["file"].get<std::string>()).string();
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // Returns a reference into m, so a change made through it lands in the manifest itself. An
    // unknown name throws, which fails the test instead of leaving a manifest undamaged without
    // notice.
    static json& entry(json& m, const std::string& name) {
        for (auto& e : m["plugins"])
            if (e["name"] == name) return e;
        throw std::runtime_error("no entry " + name);
    }
    // The build's manifest with one entry changed, written to dir/<tag>.json.
    static std::string damaged(const std::string& tag, const std::string& deliverable, const std::function<void(json&, json&)>& change) {
        // change receives the entry and also the whole copy, because some damage needs a second
        // entry: "other_file" takes the file of pump_load_plugin and puts it under damping_plugin.
        json m = build;
        change(entry(m, deliverable), m);
        const fs::path f = dir / (tag + ".json");
        // The stream is a temporary, closed at the end of this statement, so the text is fully
        // written before the path is handed to another process.
        std::ofstream(f) << m.dump(1);
        return f.string();
    }
    // The smallest netlist that makes simulate load the plug-in: one component and no parameters.
    // Its file is named after the deliverable, so cases on the same plug-in rewrite the same
    // content.
    static std::string netlist_of(const std::string& deliverable) {
        const fs::path f = dir / (deliverable + ".toml");
        std::ofstream(f) << "[components.a]\nplugin = \"" << deliverable << "\"\n";
        return f.string();
    }
};

// Each case makes one manifest entry disagree with its plug-in and runs three commands on it. For
// example, N = 5 leaves x[0] to x[4] while the plug-in's lists read x[5], so the message must name
// both. inspect and simulate must refuse with exit 3, whereas check must report the contradiction
// as a finding and exit 1.
TEST_F(ManifestDamage, EveryContradictedFieldIsNamedWithBothValuesAndExits3OrIsACheckFinding) {
    struct Case {
        std::string tag, deliverable;
        std::function<void(json&, json&)> change;
        std::string message;
    };
    // pmsm_1_0_load_plugin: equation 2 is nonlinear differential with one derivative, x[9]; N = 19.
    // pmsm_2_1_plugin: equation 2 carries x[10] and x[13]. current_est_plugin reads up to x[7].
    const Case cases[] = {
        {"n_too_small", "damping_plugin", [](json& e, json&) { e["N"] = 5; }, "N: the manifest says 5, the plug-in's lists read x[5]"},
        {"n_huge", "damping_plugin", [](json& e, json&) { e["N"] = 2000000000; },
         "N: the manifest says 2000000000, the host takes N from 2 to 4096 and the plug-in shows N = 6"},
        {"n_negative", "damping_plugin", [](json& e, json&) { e["N"] = -3; }, "N: the manifest says -3, the host takes N from 2"},
        {"n_too_large", "current_est_plugin", [](json& e, json&) { e["N"] = 9; },
         "N: the manifest says 9, the plug-in uses no variable above x[7]"},
        {"highest_index", "current_est_plugin", [](json& e, json&) { e["highest_index_read"] = 3; },
         "highest_index_read: the manifest says 3, the plug-in's lists read x[7]"},
        {"no_n", "current_est_plugin", [](json& e, json&) { e.erase("highest_index_read"); },
         "N: the manifest gives neither N nor highest_index_read"},
        {"other_file", "damping_plugin", [](json& e, json& m) { e["file"] = entry(m, "pump_load_plugin")["file"]; },
         "component: the manifest says \"Brivane.Damping\", the plug-in's source ranges name \"Brivane.Pump_Load_Model\""},
        {"derivative_999", "pmsm_1_0_load_plugin", [](json& e, json&) { e["equations"][2]["derivatives"] = {999}; },
         "equation 2 derivatives: the manifest says [999], x[999] is outside x[2]..x[18]"},
        {"derivative_minus_1", "pmsm_1_0_load_plugin", [](json& e, json&) { e["equations"][2]["derivatives"] = {-1}; },
         "equation 2 derivatives: the manifest says [-1], x[-1] is outside x[2]..x[18]"},
        {"no_derivatives", "pmsm_1_0_load_plugin", [](json& e, json&) { e["equations"][2]["derivatives"] = json::array(); },
         "equation 2 derivatives: the manifest says [], the plug-in writes 1 derivative coefficient(s)"},
        {"extra_derivative", "pmsm_2_1_plugin", [](json& e, json&) { e["equations"][2]["derivatives"] = {10, 13, 14}; },
         "equation 2 derivatives: the manifest says [10 13 14], the plug-in writes 2 derivative coefficient(s)"},
        {"descending_derivatives", "pmsm_2_1_plugin", [](json& e, json&) { e["equations"][2]["derivatives"] = {13, 10}; },
         "equation 2 derivatives: the manifest says [13 10], the variables must ascend strictly"},
        {"algebraic_with_derivative", "pmsm_1_0_load_plugin", [](json& e, json&) { e["equations"][0]["derivatives"] = {3}; },
         "equation 0 derivatives: the manifest says [3], the plug-in declares an algebraic equation"},
        {"no_equations", "pmsm_1_0_load_plugin", [](json& e, json&) { e["equations"] = json::array(); },
         "equations: the manifest says 0, the plug-in declares 13"},
        {"wrong_form", "damping_plugin", [](json& e, json&) { e["equations"][0]["form"] = "nonlinear differential"; },
         "equation 0 form: the manifest says \"nonlinear differential\", the plug-in declares linear algebraic"},
        {"scalar_count_3", "damping_plugin", [](json& e, json&) { e["parameters"][0]["count"] = 3; },
         "parameter \"alpha\" count: the manifest says 3, setup copies 1 element(s)"},
        {"renamed_parameter", "damping_plugin", [](json& e, json&) { e["parameters"][0]["name"] = "alfa"; },
         "parameter \"alfa\": the manifest lists it, the plug-in's setup never looks it up"},
        {"missing_parameter", "rotational_friction_plugin", [](json& e, json&) { e["parameters"].erase(2); },
         "parameter \"visc_coef\": the plug-in's setup looks it up, the manifest does not list it"},
        {"wrong_slot", "rotational_friction_plugin", [](json& e, json&) { e["parameters"][1]["slot"] = 2; },
         "parameter \"Col_trq\" slot: the manifest says 2, setup puts it at slot 1"},
        {"modes", "rotational_friction_plugin", [](json& e, json&) { e["modes"] = 2; }, "modes: the manifest says 2, the plug-in declares 5"},
        {"variable_index", "damping_plugin", [](json& e, json&) { e["variables"][1]["index"] = 99; },
         "variable \"w1\" index: the manifest says 99, outside x[0]..x[5]"},
        {"variable_twice", "damping_plugin", [](json& e, json&) { e["variables"][2]["name"] = "w1"; },
         "variable \"w1\": the manifest names two variables so"},
        {"variable_at_x1", "damping_plugin", [](json& e, json&) { e["variables"][0]["index"] = 1; },
         "variable \"tau_opp\" index: the manifest says 1, x[0] and x[1] are the host's"},
    };
    // A sentinel for simulate: the file given as --csv already holds a known line, and the refusal
    // must come before the trace is opened for writing, since opening would truncate it. It is
    // read back after each case.
    const fs::path csv = dir / "trace.csv";
    std::ofstream(csv) << "left alone\n";
    for (const Case& c : cases) {
        const std::string m = "--manifest " + damaged(c.tag, c.deliverable, c.change) + " ";
        for (const std::string& command : {"inspect " + c.deliverable, "check " + c.deliverable,
                                           "simulate --quiet --csv " + csv.string() + " " + netlist_of(c.deliverable)}) {
            const Result r = zelhost(m + command);
            const std::string what = c.tag + ": " + command + "\n" + r.out;
            EXPECT_TRUE(r.exited) << what;
            // rfind with position 0 matches only at the start, so this selects the check command
            // and not a plug-in whose name contains the word.
            if (command.rfind("check", 0) == 0) {
                // A finding about the plug-in, and the check runs to its end.
                EXPECT_EQ(r.code, 1) << what;
                EXPECT_NE(r.out.find(c.deliverable + ": manifest: " + c.message), std::string::npos) << what << "expected: " << c.message;
                // Exit 1 alone does not tell which findings were made, so the output must also be
                // free of these two words.
                EXPECT_EQ(r.out.find("crashed"), std::string::npos) << what;
                EXPECT_EQ(r.out.find("timed out"), std::string::npos) << what;
                continue;
            }
            // Reached by inspect and simulate only; check has continued above.
            EXPECT_EQ(r.code, 3) << what;
            EXPECT_NE(r.out.find("the manifest entry " + c.deliverable + " does not describe this plug-in"), std::string::npos) << what;
            // A substring search, so an expected text may stop early: the one for N = -3 ends at
            // "from 2" and leaves the rest of the sentence open.
            EXPECT_NE(r.out.find(c.message), std::string::npos) << what << "expected: " << c.message;
        }
        std::ifstream in(csv);
        std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(trace, "left alone\n") << c.tag << ": simulate wrote its trace";
    }
}

// These manifests fail while being read, before any comparison with a plug-in, hence exit 5 and
// not 3. The expected texts begin at the field, leaving out the part of its path that leads to the
// entry.
TEST_F(ManifestDamage, MalformedManifestsEndWithExit5) {
    const fs::path fifo = dir / "fifo.json";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // the host has to look at the file type first. /dev/zero below is the counterpart that opens
    // at once but has no end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string manifest, message;
    };
    // Several values would pass if they were merely converted: 6.5 truncates to 6 and 4294967302
    // is 2^32 + 6, which cut to 32 bits is also 6, the N that damping_plugin really has. Likewise
    // 9.5 truncates to 9, the right derivative. The files are all written while this array is
    // built, so two cases sharing a tag would both read the later one.
    const Case cases[] = {
        {damaged("n_float", "damping_plugin", [](json& e, json&) { e["N"] = 1e30; }),
         ".N: expected an integer within 32 bits, got 1e+30"},
        {damaged("n_fraction", "damping_plugin", [](json& e, json&) { e["N"] = 6.5; }), ".N: expected an integer within 32 bits, got 6.5"},
        {damaged("n_wide", "damping_plugin", [](json& e, json&) { e["N"] = 4294967302; }),
         ".N: expected an integer within 32 bits, got 4294967302"},
        {damaged("derivative_float", "pmsm_1_0_load_plugin", [](json& e, json&) { e["equations"][2]["derivatives"] = {9.5}; }),
         ".equations[2].derivatives[0]: expected an integer within 32 bits, got 9.5"},
        {damaged("count_text", "damping_plugin", [](json& e, json&) { e["parameters"][0]["count"] = "1"; }),
         ".parameters[0].count: expected an integer within 32 bits, got \"1\""},
        {fifo.string(), "fifo.json: not a regular file"},
        {"/dev/zero", "cannot read manifest /dev/zero: not a regular file"},
    };
    for (const Case& c : cases) {
        // damping_plugin is inspected even where the damage sits in the entry of
        // pmsm_1_0_load_plugin: a malformed entry stops the load whichever plug-in is asked for.
        const Result r = zelhost("--manifest " + c.manifest + " inspect damping_plugin");
        EXPECT_TRUE(r.exited) << c.manifest << "\n" << r.out;
        EXPECT_EQ(r.code, 5) << c.manifest << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.manifest << "\n" << r.out << "expected: " << c.message;
    }
}

// Parameters and N can come from the plug-in's own declaration, but variable names cannot, so x is
// set by index here and a name is turned down.
TEST_F(ManifestDamage, AFileNoManifestListsIsDescribedByItsDeclaration) {
    // A copy of a plug-in in a folder of its own: no manifest beside it, and the build's does not list it.
    const fs::path copy = dir / "alone" / "damping.so";
    fs::create_directories(copy.parent_path());
    // The source path can be used directly because the suite's setup made it absolute.
    fs::copy_file(entry(build, "damping_plugin")["file"].get<std::string>(), copy, fs::copy_options::overwrite_existing);
    // The manifest passed does list the original of this copy, so the copy has to be told apart by
    // its file and not by the component it contains.
    const std::string m = std::string("--manifest ") + ZEL_BUILD_MANIFEST + " ";

    const Result inspect = zelhost(m + "inspect " + copy.string());
    EXPECT_EQ(inspect.code, 0) << inspect.out;
    for (const char* s : {"Brivane.Damping", "N = 6 (declared; no manifest lists the file)", "slot 0   alpha"})
        EXPECT_NE(inspect.out.find(s), std::string::npos) << s << "\n" << inspect.out;
    // With alpha = 2 and x[3] = 1.5 the result is -2 * 1.5 = -3, which shows that both the
    // parameter and the indexed variable reached the plug-in.
    const Result eval = zelhost(m + "eval " + copy.string() + " --param alpha=2 --x 3=1.5");
    EXPECT_EQ(eval.code, 0) << eval.out;
    EXPECT_NE(eval.out.find("F(x) = row . x = -3"), std::string::npos) << eval.out;
    // The misspelt name is refused with exit 2, and the message can still offer alpha, as
    // parameter names are known without a manifest entry.
    const Result wrong = zelhost(m + "eval " + copy.string() + " --param alfa=2");
    EXPECT_EQ(wrong.code, 2) << wrong.out;
    EXPECT_NE(wrong.out.find("(parameters: alpha)"), std::string::npos) << wrong.out;
    // w1 is a name the build's manifest gives to a variable of damping_plugin. It must not be
    // carried over to the copy.
    const Result unnamed = zelhost(m + "eval " + copy.string() + " --x w1=1");
    EXPECT_EQ(unnamed.code, 2) << unnamed.out;
    EXPECT_NE(unnamed.out.find("no variable named \"w1\" (the plug-in has no variable names: no manifest lists it"), std::string::npos)
        << unnamed.out;
    // Having no manifest entry is not a finding: check ends with 0 here, unlike the 1 it gives for
    // a contradicting entry.
    const Result check = zelhost(m + "check " + copy.string());
    EXPECT_EQ(check.code, 0) << check.out;
}

}  // namespace
