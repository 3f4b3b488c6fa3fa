// Names in a netlist: x[N] only in digits and within the component, instance
// names that can be referenced, instance.x[N] wherever a variable is named;
// and a netlist only from a bounded regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"

namespace {

namespace fs = std::filesystem;

using zeltest::CommandResult;
using zeltest::slurp;
// The timeout bounds a command that would otherwise hang (exit 124).
CommandResult run(const std::string& args) {
    // The manifest option goes before the subcommand, so a run sees the plug-ins of this build.
    // `args` is appended unquoted, so a path in it must hold no spaces.
    return zeltest::run_command("timeout 60 " + std::string(ZELHOST) + " --manifest " + ZEL_BUILD_MANIFEST + " " + args);
}

class NetlistNames : public testing::Test {
protected:
    // Shared by the tests of the suite, so each file written below needs a name of its own within
    // the directory.
    static inline fs::path dir;
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's files,
        // and the teardown of one from deleting the directory of another.
        dir = fs::temp_directory_path() / ("zel_netlist_names_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // A damping element driven at both velocities, with `extra` appended.
    static std::string damping(const std::string& simulation, const std::string& extra) {
        // `simulation` lands inside the [simulation] table, so it holds bare keys. `extra` follows
        // the last [[input]] and must open a table of its own, or its keys would join that input.
        return "[simulation]\nstop_time = 0.01\n" + simulation +
               "\n[components.d]\nplugin = \"damping_plugin\"\nparameters = { alpha = 2.0 }\n"
               "\n[[input]]\nvar = \"d.w1\"\nconstant = 1.5\n"
               "\n[[input]]\nvar = \"d.w2\"\nconstant = 0.5\n" +
               extra;
    }
    static fs::path write(const std::string& name, const std::string& text) {
        const fs::path f = dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any command reads the file.
        std::ofstream(f) << text;
        return f;
    }
    static int line_of(const std::string& text, const std::string& needle) {
        const auto at = text.find(needle);
        return at == std::string::npos ? -1 : 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
    }
    // Runs a netlist that must be refused with exit 6 and `message`; the trace
    // written beforehand must be left as it was.
    static void expect_refused(const std::string& tag, const std::string& text, const std::string& message) {
        const fs::path netlist = write(tag + ".toml", text);
        // The trace exists before the run, so a command that opened its output before checking the
        // netlist would truncate it and fail the last expectation.
        const fs::path csv = write(tag + ".csv", "left alone\n");
        const CommandResult r = run("simulate --quiet --csv " + csv.string() + " " + netlist.string());
        EXPECT_EQ(r.exit, 6) << tag << "\n" << text << "\n" << r.output;
        // A substring match: callers may pass only the tail of a message, without the directory in
        // front of the file name.
        EXPECT_NE(r.output.find(message), std::string::npos) << tag << ": expected \"" << message << "\"\n" << text << "\n" << r.output;
        EXPECT_EQ(slurp(csv), "left alone\n") << tag;
    }
};

// Crosses 14 names with 8 places. The plot place skips the 4 names that only the plug-in can
// refute, which leaves 108 netlists.
TEST_F(NetlistNames, EveryBadNameInEveryPlaceIsRefusedWithFileLineAndName) {
    struct Name {
        std::string text, message;
        bool resolved_late;  // refused when resolved against the plug-in (plot names are not resolved here)
    };
    const std::string digits = "expected a variable index as x[N] with N in decimal digits only";
    // The first eight break the x[N] syntax, and the last four are well formed but unknown to the
    // plug-in. The index of twenty nines exceeds 64 bits, yet must be reported as out of range,
    // neither as bad syntax nor wrapped round to a valid index.
    const Name names[] = {
        {"d.x[3abc]", digits, false},
        {"d.x[ 3]", digits, false},
        {"d.x[+3]", digits, false},
        {"d.x[3.9]", digits, false},
        {"d.x[0x3]", digits, false},
        {"d.x[-3]", digits, false},
        {"d.x[]", digits, false},
        {"d.x[3", digits, false},
        {"e.w1", "no component instance named 'e'", false},
        {"d", "expected a variable as instance.variable", false},
        {"d.x[6]", "damping_plugin has the variables x[2]..x[5]", true},
        {"d.x[1]", "damping_plugin has the variables x[2]..x[5] (x[0] and x[1] are never read)", true},
        {"d.x[99999999999999999999]", "damping_plugin has the variables x[2]..x[5]", true},
        {"d.omega", "damping_plugin has no variable 'omega'; expected one of: tau_opp, w1, w2, tau (or x[2]..x[5])", true},
    };
    struct Place {
        std::string tag;
        std::string simulation, extra;  // NAME stands for the name
        std::string written;            // how the name appears in the message when it differs
    };
    const Place places[] = {
        {"connect", "", "\n[[connect]]\nvars = [\"d.tau\", \"NAME\"]\n", ""},
        {"node", "", "\n[[node]]\nflows = [\"d.tau\",\n \"-NAME\"]\n", ""},
        {"reference", "", "\n[[reference]]\nvar = \"NAME\"\n", ""},
        {"input", "", "\n[[input]]\nvar = \"NAME\"\nconstant = 1.0\n", ""},
        {"record", "record = [\"d.tau\", \"NAME\"]", "", ""},
        {"plot", "plot = [\"NAME\"]", "", ""},
        {"initial", "", "\n[initial]\n\"NAME\" = 0.0\n", ""},
        {"guess", "", "\n[guess]\n\"NAME\" = 0.0\n", ""},
    };
    auto fill = [](std::string s, const std::string& name) {
        // Searches from the start after each replacement, which ends only because no name under
        // test contains NAME itself.
        for (std::size_t at; (at = s.find("NAME")) != std::string::npos;) s.replace(at, 4, name);
        return s;
    };
    int k = 0;
    for (const Place& p : places)
        for (const Name& n : names) {
            if (p.tag == "plot" && n.resolved_late) continue;
            const std::string text = damping(fill(p.simulation, n.text), fill(p.extra, n.text));
            // The counter gives each netlist its own file, and since the tag is also the file name
            // in the message, an error cannot be matched to another case.
            const std::string tag = "names_" + std::to_string(k++);
            // The quotes belong to the needle: a bare d would match much earlier in the text. In a
            // node the sign stands inside the quotes, while the message gives the name without it.
            const int line = line_of(text, "\"" + (p.tag == "node" ? "-" : std::string()) + n.text + "\"");
            expect_refused(tag, text, tag + ".toml:" + std::to_string(line) + ": '" + n.text + "': " + n.message);
        }
}

// An instance name is an identifier: one with a separator or a quote would
// break the trace's header and the linearisation's JSON.
TEST_F(NetlistNames, InstanceNamesThatCannotBeReferencedAreRefused) {
    const std::string rule = "an instance name is made of the letters A-Z and a-z, the digits 0-9 and '_', and does "
                             "not start with a digit";
    // The keys are quoted in TOML, since a bare a.b would be a table b within a. The culprit is
    // empty where no single character is at fault: the empty name, and 1a, whose digit is wrong
    // only in first position. A tab is reported by its byte value.
    const struct {
        std::string toml, name, culprit;  // the key as TOML writes it, the name, the character named
    } cases[] = {
        {"\"\"", "", ""},
        {"\"a.b\"", "a.b", "; it holds '.'"},
        {"\"-a\"", "-a", "; it holds '-'"},
        {"\"+a\"", "+a", "; it holds '+'"},
        {"\"a\\\"b,c\"", "a\"b,c", "; it holds '\"'"},
        {"\"a,b\"", "a,b", "; it holds ','"},
        {"\"a b\"", "a b", "; it holds ' '"},
        {"\"1a\"", "1a", ""},
        {"\"a\\tb\"", "a\tb", "; it holds the byte 0x09"},
    };
    int k = 0;
    for (const auto& c : cases) {
        // The component header is the first line of the text, hence the :1: expected below.
        const std::string text = "[components." + c.toml + "]\nplugin = \"damping_plugin\"\n";
        expect_refused("instance_" + std::to_string(k++), text,
                       ":1: 'components." + c.name + "': " + rule + " (variables are written instance.variable)" + c.culprit);
    }
}

// Records x[5] beside theta, so that both ways of naming one variable can be compared column
// against column.
TEST_F(NetlistNames, IndexNamesWorkInRecordInitialAndGuess) {
    // der(theta) = omega: theta = x[5] is a state, so its initial value shows at t = 0.
    const std::string text =
        "[simulation]\nstop_time = 0.5\noutput_interval = 0.25\nrecord = [\"r.x[5]\", \"r.theta\", \"r.x[4]\"]\n"
        "\n[components.r]\nplugin = \"reference_frequency_plugin\"\nparameters = { fs = 2.0 }\n"
        "\n[[input]]\nvar = \"r.x[2]\"\nconstant = 1.0\n"
        "\n[initial]\n\"r.x[5]\" = 0.25\n[guess]\n\"r.x[4]\" = 3.0\n";
    const fs::path csv = dir / "index_names.csv";
    const CommandResult r = run("simulate --quiet --csv " + csv.string() + " " + write("index_names.toml", text).string());
    ASSERT_EQ(r.exit, 0) << r.output;
    std::istringstream rows(slurp(csv));
    std::string header, first, last, row;
    std::getline(rows, header);
    std::getline(rows, first);
    while (std::getline(rows, row)) last = row;
    EXPECT_EQ(header, "time,r.x[5],r.theta,r.x[4]");
    double t0, th0, theta0, w0, t1, th1, theta1, w1;
    ASSERT_EQ(std::sscanf(first.c_str(), "%lf,%lf,%lf,%lf", &t0, &th0, &theta0, &w0), 4) << first;
    ASSERT_EQ(std::sscanf(last.c_str(), "%lf,%lf,%lf,%lf", &t1, &th1, &theta1, &w1), 4) << last;
    // Exact comparison works because 0.25 has an exact binary form and a short decimal one, so it
    // survives the trip through the trace's text.
    EXPECT_EQ(th0, 0.25);  // the initial value given through x[5]
    EXPECT_EQ(th0, theta0);
    EXPECT_EQ(th1, theta1);
    // With a constant omega, theta grows by omega times the elapsed time. The tolerance is
    // absolute up to an omega of 1 and relative above it: an omega of 12 allows 1.2e-5.
    EXPECT_NEAR(th1 - th0, w1 * (t1 - t0), 1e-6 * std::max(1.0, std::abs(w1)));
    // Without this, an omega of zero and a theta that never moves would satisfy the line above.
    EXPECT_GT(std::abs(w1), 0.0);
}

TEST_F(NetlistNames, APluginNoManifestListsIsNamedByIndexOnly) {
    // The copies get new names in a directory of their own, so that neither their path nor their
    // file name leads back to the manifest's entries.
    const fs::path copy = dir / "alone" / "damping.so";
    const fs::path pmsm = dir / "alone" / "pmsm.so";
    fs::create_directories(copy.parent_path());
    const fs::path plugins = fs::path(ZEL_BUILD_MANIFEST).parent_path();
    const std::string manifest = slurp(ZEL_BUILD_MANIFEST);
    // A plain text search, not a JSON parser: it needs the name to come before the file in an
    // entry, with exactly this spacing after the colons.
    auto file_of = [&](const std::string& deliverable) {
        // "name": "<deliverable>", ... "file": "<file>"
        const auto at = manifest.find("\"file\": \"", manifest.find("\"name\": \"" + deliverable + "\""));
        // Nine is the length of the matched key, from its opening quote to the quote that opens
        // the value.
        const auto b = at + 9;
        return plugins / manifest.substr(b, manifest.find('"', b) - b);
    };
    fs::copy_file(file_of("damping_plugin"), copy, fs::copy_options::overwrite_existing);
    fs::copy_file(file_of("pmsm_1_0_load_plugin"), pmsm, fs::copy_options::overwrite_existing);

    const std::string by_path = "[components.d]\nplugin = \"" + copy.string() + "\"\nparameters = { alpha = 2.0 }\n";
    expect_refused("alone_named", by_path + "\n[[input]]\nvar = \"d.w1\"\nconstant = 1.0\n",
                   ":6: 'd.w1': damping.so has no variable names (no manifest lists it); name its variables x[2]..x[5]");
    // Parameter names are still known without a manifest entry, so a misspelt one is answered with
    // the valid choices, unlike a variable name.
    expect_refused("alone_parameter", "[components.d]\nplugin = \"" + copy.string() + "\"\nparameters = { alfa = 2.0 }\n",
                   "'d.parameters.alfa': damping.so has no such parameter; expected one of: alpha");
    expect_refused("alone_differential", "[components.m]\nplugin = \"" + pmsm.string() + "\"\n",
                   ":1: 'm': equation 1 of pmsm.so is differential, but which variables' derivatives it carries only a "
                   "manifest entry tells, and none lists the plug-in");

    // The same plug-in runs once its inputs are given by index. No record list is set, and the
    // trace must still name its column by index, as d.x[5].
    const fs::path csv = dir / "alone.csv";
    const CommandResult r = run("simulate --quiet --csv " + csv.string() + " " +
                                write("alone.toml", by_path + "\n[[input]]\nvar = \"d.x[3]\"\nconstant = 1.5\n"
                                                              "\n[[input]]\nvar = \"d.x[4]\"\nconstant = 0.5\n")
                                    .string());
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(slurp(csv).find("d.x[5]"), std::string::npos) << slurp(csv);
}

TEST_F(NetlistNames, OnlyABoundedRegularFileIsReadAsANetlist) {
    // Opening a FIFO for reading blocks until a writer appears, and none does here, so a host that
    // opened it as an ordinary file would hang until the timeout.
    const fs::path fifo = dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir / "big.toml";
    {
        std::ofstream(big) << "# a comment, then nothing but a hole\n";
        // Extends the file to 16 * 1048576 + 1 = 16777217 bytes, one past the limit. The added
        // part reads as zeros and on most file systems takes no disk space.
        fs::resize_file(big, (std::uintmax_t{16} << 20) + 1);
    }
    struct Case {
        std::string netlist, message;
    };
    // Three ways a read could go wrong: one that never starts, one that never ends, and a regular
    // file that is just too long.
    const Case cases[] = {
        {fifo.string(), "fifo.toml: not a regular file; a netlist is read from a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file; a netlist is read from a regular file"},
        {big.string(), "big.toml: larger than the 16 MiB a netlist may have"},
    };
    for (const Case& c : cases) {
        const CommandResult r = run("simulate --quiet --csv /dev/null " + c.netlist);
        EXPECT_EQ(r.exit, 6) << c.netlist << "\n" << r.output;  // 124 would be the timeout
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.netlist << "\n" << r.output;
    }
}

}  // namespace
