// zelhost against damaged files and malformed arguments, beyond the cases of
// tests/host: every one ends with a clear message and its documented exit
// code (2 bad command line, 3 not loadable, 5 bad manifest, 6 bad netlist),
// never a signal. The damaged files are cut from a real plug-in of the build.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "settings.hpp"

#include "loader.hpp"

namespace {

namespace fs = std::filesystem;

// A negative code from run_command is read as an end by a signal, so code is an exit status only
// when exited is true.
struct Result {
    bool exited;
    int code;
    std::string out;
};
// Only the executable is quoted here. args is pasted behind it as it stands, so a caller must
// write it as it should appear on a command line.
Result zelhost(const std::string& args) {
    const zeltest::CommandResult r = zeltest::run_command(std::string("\"") + ZELHOST_EXE + "\" " + args);
    return {r.exit >= 0, r.exit, r.output};
}

// The damaged files are made once for the suite and shared by its tests. Files such as
// settings.toml are rewritten by each case that uses them, so a case must write its input before
// it starts the program.
class BadInput : public testing::Test {
protected:
    // Static because SetUpTestSuite is: it runs once, before the first test, when no fixture
    // object exists. Empty until then, so no static initialiser may use it.
    static inline fs::path dir;
    static inline std::string manifest = ZEL_BUILD_MANIFEST;

    // The process id in the directory's name keeps test processes that run at the same time from
    // overwriting, or removing at the end, each other's files.
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("zelhost_bad_input_" + std::to_string(::getpid()));
        // A directory under a plug-in's name, for the "not a regular file" case. Creating it also
        // creates dir itself, which the writes below need.
        fs::create_directories(dir / "directory.so");
        // Which plug-in is cut does not matter, so the first entry serves; at(0) throws on a
        // manifest without entries instead of reading past the end.
        const fs::path plugin = zelhost::Manifest::load(manifest).entries.at(0).path;
        std::ifstream in(plugin, std::ios::binary);
        // The extra parentheses round the first iterator keep this from being parsed as the
        // declaration of a function.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // With 4096 bytes or fewer, truncated.so would be the whole plug-in and nothing would be
        // cut. A failure here returns at once, so none of the files below is written.
        ASSERT_GT(bytes.size(), 4096u);
        write("truncated.so", bytes.substr(0, 4096));
        // 64 bytes are exactly an ELF64 header: the magic number and the header's fields are
        // intact, but the program headers it points to are gone.
        write("header_only.so", bytes.substr(0, 64));
        write("empty.so", "");
        write("cut_json.json", "{\"plugins\": [\n{\"name\": \"damping_plugin\",\n");
        // Valid JSON this time, as is the next file, so these two reach the checks on the
        // manifest's structure, where cut_json.json already fails in the parser.
        write("no_file_key.json", "{\"plugins\": [{\"name\": \"x\", \"component\": \"Test.X\"}]}");
        write("not_an_object.json", "[1, 2, 3]");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
    // and closed before a command reads it. An existing file of that name is replaced.
    static void write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    static std::string at(const std::string& name) { return (dir / name).string(); }
    // `simulate --check` of a damper (501 rows by default) whose [simulation] has `line` as its line 3.
    static Result check_settings(const std::string& line, const std::string& args) {
        write("settings.toml", "[simulation]\n# the key below is on line 3\n" + line +
                                   "\n[components.d]\nplugin = \"damping_plugin\"\nparameters = { alpha = 2.0 }\n[[reference]]\nvar = \"d.w2\"\n"
                                   "[[input]]\nvar = \"d.w1\"\nconstant = 1\n");
        return zelhost("--manifest " + manifest + " simulate --check " + at("settings.toml") + " " + args);
    }
};

TEST_F(BadInput, DamagedFilesAndArgumentsEndWithAMessageAndTheirExitCode) {
    const std::string m = "--manifest " + manifest + " ";
    struct Case {
        std::string args;
        int code;
        std::string message;
    };
    // The numeric cases sit outside what the types hold: 99999999999999999999 is above 2^64 (about
    // 1.8e19), and 1e-400 is below the smallest denormal double (about 4.9e-324). 0x10 is a form
    // strtod would accept, so it shows that hexadecimal is refused on purpose.
    const Case cases[] = {
        // A plug-in cut short: dlopen would map pages the file does not have.
        {m + "inspect " + at("truncated.so"), 3, "truncated ELF file: a loadable segment ends at byte"},
        {m + "eval " + at("truncated.so"), 3, "truncated ELF file"},
        {m + "check " + at("truncated.so"), 3, "truncated ELF file"},
        {m + "inspect " + at("header_only.so"), 3, "its program headers lie beyond its 64 bytes"},
        {m + "inspect " + at("empty.so"), 3, "not a loadable plug-in"},
        {m + "inspect " + at("directory.so"), 3, "not a regular file"},
        {"--manifest " + at("cut_json.json") + " list", 5, "malformed manifest"},
        {"--manifest " + at("no_file_key.json") + " list", 5, "malformed manifest"},
        {"--manifest " + at("not_an_object.json") + " list", 5, "malformed manifest"},
        {m + "eval rotational_friction_plugin --mode 0=2", 2, "a mode is 0 or 1"},
        {m + "eval rotational_friction_plugin --mode 0=x", 2, "a mode is 0 or 1"},
        {m + "eval damping_plugin --x 99999999999999999999=1", 2, "is not an index"},
        {m + "eval damping_plugin --x 3=1e-400", 2, "out of the range of a double"},
        {m + "eval damping_plugin --param alpha=0x10", 2, "is not a number"},
    };
    // Expectations rather than assertions, so one failing case does not hide those after it; each
    // failure prints the arguments and the output.
    for (const Case& c : cases) {
        const Result r = zelhost(c.args);
        EXPECT_TRUE(r.exited) << c.args << ": ended by a signal\n" << r.out;
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": expected \"" << c.message << "\"\n" << r.out;
    }
}

// A user's manifest beside the library's: --manifest repeated, one list, or
// $ZELHOST_MANIFEST as a list combine them; a deliverable two of them list, a
// file named twice, an empty entry, a missing or malformed file are refused
// (exit 5) with the files named, and nothing runs.
TEST_F(BadInput, ManifestsCombineAndADeliverableListedTwiceIsRefused) {
    // "mine.json": the library's damper under a name of the user's; "dup.json": it under its own name.
    std::ifstream in(manifest);
    const nlohmann::json library = nlohmann::json::parse(in);
    // Stays null unless the loop finds the damper; the assertion below then stops the test before
    // a null entry is indexed.
    nlohmann::json damper;
    for (const auto& e : library.at("plugins"))
        if (e.at("name") == "damping_plugin") damper = e;
    ASSERT_FALSE(damper.is_null());
    // The entry's file is resolved against the library manifest's directory, because the copies
    // written below lie in another one. A path that is already absolute passes through the join
    // unchanged.
    damper["file"] = (fs::path(manifest).parent_path() / damper.at("file").get<std::string>()).string();
    // Written before the rename below: this copy must keep the name damping_plugin to clash with
    // the library's entry. The inner braces make a JSON array of one element.
    write("dup.json", nlohmann::json{{"plugins", {damper}}}.dump());
    damper["name"] = "my_damper";
    write("mine.json", nlohmann::json{{"plugins", {damper}}}.dump());
    // One damper of each manifest, each on its own.
    std::string pair;
    // Instance a takes the user's my_damper and b the library's damping_plugin, so the netlist
    // resolves only when both manifests are in force. The two are not connected, hence a reference
    // and an input for each.
    for (const char* inst : {"a", "b"})
        pair += std::string("[components.") + inst + "]\nplugin = \"" + (inst[0] == 'a' ? "my_damper" : "damping_plugin") +
                "\"\nparameters = { alpha = 2.0 }\n[[reference]]\nvar = \"" + inst + ".w2\"\n[[input]]\nvar = \"" + inst +
                ".w1\"\nconstant = 1\n";
    write("pair.toml", pair);
    const std::string both = "--manifest " + manifest + " --manifest " + at("mine.json") + " ";
    const std::string sep(1, zelhost::Manifest::kListSeparator);
    // The same two manifests by each route: the option repeated, one separated list, the
    // environment variable, and a netlist that needs both.
    for (const std::string& ok : {both + "check my_damper damping_plugin", "--manifest " + manifest + sep + at("mine.json") + " inspect my_damper",
                                  "env ZELHOST_MANIFEST=" + manifest + sep + at("mine.json") + " \"" + ZELHOST_EXE + "\" check my_damper",
                                  both + "simulate --check " + at("pair.toml")}) {
        // An entry that starts with "env " is already a whole command line, since the variable has
        // to be set ahead of the executable; the others are arguments only.
        const bool env = ok.rfind("env ", 0) == 0;
        const zeltest::CommandResult r = env ? zeltest::run_command(ok) : zeltest::run_command(std::string("\"") + ZELHOST_EXE + "\" " + ok);
        EXPECT_EQ(r.exit, 0) << ok << "\n" << r.output;
    }
    struct Case {
        std::string args;
        std::string message;
    };
    // The message names the manifests in the order given, so the library's must come first in
    // every case that expects this text.
    const std::string twice = "deliverable damping_plugin is listed by two manifests, " + manifest + " and " + at("dup.json");
    // A clash is refused whatever the command, even for `check` of a single plug-in. A separator
    // at the end of a list counts as an empty entry, and when one manifest of two is unusable the
    // message names that one.
    const Case cases[] = {
        {"--manifest " + manifest + " --manifest " + at("dup.json") + " list", twice},
        {"--manifest " + manifest + sep + at("dup.json") + " check damping_plugin", twice},
        {"--manifest " + manifest + " --manifest " + at("dup.json") + " simulate --check " + at("pair.toml"), twice},
        {"--manifest " + manifest + " --manifest " + manifest + " list", "manifest " + manifest + " is named twice"},
        {"--manifest " + manifest + sep + " list", "has an empty entry"},
        {"--manifest " + manifest + " --manifest " + at("missing.json") + " inspect damping_plugin", "cannot read manifest " + at("missing.json")},
        {"--manifest " + at("mine.json") + " --manifest " + at("cut_json.json") + " list", "malformed manifest " + at("cut_json.json")},
    };
    for (const Case& c : cases) {
        const Result r = zelhost(c.args);
        EXPECT_TRUE(r.exited) << c.args << ": ended by a signal\n" << r.out;
        EXPECT_EQ(r.code, 5) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": expected \"" << c.message << "\"\n" << r.out;
    }
    // Run apart from the cases above because zelhost() puts the executable first, which leaves no
    // place to set the variable.
    const zeltest::CommandResult env = zeltest::run_command("env ZELHOST_MANIFEST=" + manifest + sep + at("dup.json") + " \"" +
                                                            ZELHOST_EXE + "\" list");
    EXPECT_EQ(env.exit, 5) << env.output;
    EXPECT_NE(env.output.find(twice), std::string::npos) << env.output;
}

// Every bad value of every [simulation] key: refused by `simulate --check` with
// the file, the key's own line (not the [simulation] header's) and its name.
TEST_F(BadInput, EveryBadSimulationSettingNamesItsLineAndKey) {
    struct Case {
        std::string line;  // the key's line of [simulation]
        std::string message;
    };
    // The messages separate three refusals: a value of the wrong type, a number that is not
    // finite, and a finite number out of the key's range.
    const std::string number = "expected a number", finite = "expected a finite number";
    const std::string time = "expected a positive time of at least 1e-100", tolerance = "expected a positive tolerance";
    const std::string steps = "expected a positive integer (a number of steps)";
    const std::string rows = "expected a number of rows from 1 to 1e9 (the most --force allows)";
    // max_step = 1e-7 is refused together with other keys: 1e7 steps of 1e-7 s make a stop_time of
    // 1 s, ten times the 1000000 steps allowed. max_steps = 1e6 fails because TOML reads it as a
    // float, while max_rows takes floats and is tried just above its bound, at 1.000001e9.
    const Case cases[] = {
        {"stop_time = -1", time},
        {"stop_time = 0", time},
        {"stop_time = 1e-101", time},
        {"stop_time = \"1\"", number},
        {"stop_time = inf", finite},
        {"stop_time = nan", finite},
        {"relative_tolerance = 0", tolerance},
        {"relative_tolerance = -1e-6", tolerance},
        {"relative_tolerance = \"1e-6\"", number},
        {"absolute_tolerance = 0", tolerance},
        {"absolute_tolerance = -inf", finite},
        {"output_interval = -1e-3", "expected a time >= 0 in s (0: the default)"},
        {"output_interval = [0.1]", number},
        {"max_step = -1", "expected a time >= 0 in s (0: no limit)"},
        {"max_step = true", number},
        {"max_step = 1e-7", "max_step = 1e-07 needs at least 1e+07 steps to reach stop_time, more than max_steps = 1000000"},
        {"max_steps = -5", steps},
        {"max_steps = 1e6", steps},
        {"max_steps = \"10\"", steps},
        {"max_wall_time = -1", "expected seconds >= 0 (0: no limit)"},
        {"max_wall_time = \"1\"", number},
        {"max_rows = 0", rows},
        {"max_rows = -1e6", rows},
        {"max_rows = 1.000001e9", rows},
        {"max_rows = \"1e6\"", number},
        {"max_rows = inf", finite},
        {"linear_solver = \"LU\"", "expected \"sparse\" or \"dense\", not \"LU\""},
        {"linear_solver = 1", "expected a string"},
        {"error_control = \"some\"", "expected \"all\" or \"states\", not \"some\""},
        {"error_control = true", "expected a string"},
        {"error_control_vars = \"d.tau\"", "expected an array"},
        {"simplify = \"no\"", "expected true or false"},
        {"record = \"d.tau\"", "expected an array"},
        {"record = [1]", "expected a string"},
        {"plot = [\"d.tau\", [\"d.w1\"]]", "expected either names (panels by unit) or lists of names (one panel each)"},
        {"plot = {}", "expected an array"},
        {"title = 3", "expected a string"},
    };
    std::set<std::string> tried;
    for (const Case& c : cases) {
        // The key is the text before the first space, so each line above must be written "key =
        // value" with that space.
        const std::string key = c.line.substr(0, c.line.find(' '));
        tried.insert(key);
        const Result r = check_settings(c.line, "");
        const std::string expected = at("settings.toml") + ":3: 'simulation." + key + "': " + c.message;
        EXPECT_EQ(r.code, 6) << c.line << "\n" << r.out;
        EXPECT_NE(r.out.find(expected), std::string::npos) << c.line << ": expected \"" << expected << "\"\n" << r.out;
    }
    // Keeps the table complete: a key added to kSimulationKeys without a bad value above fails
    // here.
    for (const zelsim::SettingKey& k : zelsim::kSimulationKeys)
        EXPECT_TRUE(tried.count(std::string(k.name))) << "no bad value of simulation." << k.name << " is tried";
}

// max_rows bounds the rows of a run unless --force, which allows up to 1e9 whatever it says.
TEST_F(BadInput, MaxRowsBoundsTheRowsUnlessForced) {
    struct Case {
        std::string line, args;
        int code;
        std::string message;  // "" : accepted
    };
    const std::string refused = "settings.toml:3: 'simulation.max_rows': ";
    // The size follows from the counts: 501 x 5 values at 12 bytes each are 30060 bytes, or
    // 0.03006 MB.
    const std::string over = "the run would write 501 rows of 5 columns (about 0.03006 MB); the limit is ";
    // The limit itself is allowed: 501 rows pass at 501 and fail at 500.5, which is compared
    // without rounding. An interval of 5e-10 s asks for about 2e9 rows, too many even with
    // --force, and --force does not excuse a max_rows that is itself out of range.
    const Case cases[] = {
        {"max_rows = 501", "", 0, ""},
        {"max_rows = 1000000", "", 0, ""},
        {"max_rows = 1e9", "", 0, ""},
        {"max_rows = 1", "--force", 0, ""},
        {"max_rows = 500.5", "", 6, over + "500.5 rows unless --force is given"},
        {"max_rows = 500", "", 6, over + "500 rows unless --force is given"},
        {"output_interval = 5e-10\nmax_rows = 1e9", "--force", 6, "the limit is 1e+09 (--force allows up to 1e+09)"},
        {"max_rows = 2e9", "--force", 6, refused + "expected a number of rows from 1 to 1e9"},
    };
    for (const Case& c : cases) {
        const Result r = check_settings(c.line, c.args);
        EXPECT_EQ(r.code, c.code) << c.line << " " << c.args << "\n" << r.out;
        if (!c.message.empty()) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << c.line << "\n" << r.out;
        }
    }
}

// The friction band of examples/friction_band: w = 2 sin(2 pi t) crosses |w| = 0.5 four times a
// period, so a run to t = 2 writes the start row, 2000 output rows and a row at each of 8 events.
std::string friction_band(const std::string& extra) {
    // extra lands inside [simulation], ahead of the next table header, so it may hold only keys of
    // that table.
    return "[simulation]\nstop_time = 2.0\noutput_interval = 1e-3\n" + extra +
           "\n[components.f]\nplugin = \"rotational_friction_plugin\"\n"
           "parameters = { brkwy_trq = 2.0, Col_trq = 1.5, visc_coef = 0.1, trans_coef = 3.0, vel_thr = 0.5, "
           "brkwy_trq_th = 1.2 }\n[[input]]\nvar = \"f.w1\"\nconstant = 0.0\n[[input]]\nvar = \"f.w2\"\n"
           "sine = { amplitude = 2.0, frequency = 1.0 }\n";
}

// Skips empty lines, comments and the header, known by its leading 't'. A file that cannot be
// opened counts as 0 rows.
std::size_t data_rows(const fs::path& csv) {
    std::ifstream in(csv);
    std::size_t rows = 0;
    for (std::string line; std::getline(in, line);) rows += !line.empty() && line[0] != '#' && line[0] != 't';
    return rows;
}

// The rows at events count against max_rows while the run goes: it stops at the limit, its trace
// within it and marked incomplete.
TEST_F(BadInput, EventRowsCountAgainstMaxRows) {
    struct Case {
        std::string max_rows, args;
        int code;
        std::size_t rows;     // written, at most
        std::string message;  // "": completed
    };
    // A full run writes 1 + 2000 + 8 = 2009 rows, so 2009 just suffices. 2001 covers the start and
    // the output grid, so only the rows at events can exceed it, and the run has to be stopped on
    // the way.
    const Case cases[] = {
        {"2009", "", 0, 2009, ""},
        {"2005", "", 1, 2005, "the row limit of 2005 rows (simulation.max_rows) was reached at t = "},
        {"2001", "", 1, 2001, "rows at the start, events, ticks and jumps besides the output grid's 2000"},
        {"2005", "--force", 0, 2009, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_rows + " " + c.args);
        write("events.toml", friction_band("max_rows = " + c.max_rows));
        // Without this, a run that writes no trace would be judged by the rows of the case before.
        fs::remove(dir / "events.csv");
        const Result r = zelhost("--manifest " + manifest + " simulate --quiet " + at("events.toml") + " --csv " +
                                 at("events.csv") + " " + c.args);
        EXPECT_TRUE(r.exited) << r.out;
        EXPECT_EQ(r.code, c.code) << r.out;
        const std::size_t rows = data_rows(dir / "events.csv");
        if (c.message.empty()) {
            EXPECT_EQ(rows, c.rows) << r.out;
        } else {
            // For a stopped run the count is a bound, not an exact number, but some rows must be
            // there: the part computed before the limit is kept.
            EXPECT_LE(rows, c.rows);
            EXPECT_GT(rows, 0u);
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
    }
}

// A clock whose ticks the run cannot tell apart is refused, named with its file and line;
// --max-wall bounds the loading too: a limit passed while reading refuses the run, nothing written.
TEST_F(BadInput, UnresolvableClocksAndWallLimitsWhileLoading) {
    const std::string clocked = "[simulation]\nstop_time = 1.0\n[clocks.fast]\nperiod = PERIOD\n"
                                "[variables]\nn = 0.0\n[[equation]]\nclock = \"fast\"\neq = \"n = previous(n) + 1\"\n";
    struct Case {
        std::string period, args;
        int code;
        std::string message;
    };
    const std::string csv = " --csv " + at("loading.csv");
    // 3e-15 lies just under the stated resolution, 3.55e-15 s, which is 16 x 2^-52 at a stop_time
    // of 1. A wall limit of 1e-9 s is over before any file can be read. The last case shows that
    // the same netlist runs with a period that can be resolved.
    const Case cases[] = {
        {"1e-18", "", 6, "clocks.toml:4: 'clocks.fast.period': period = 1e-18 s is below the time resolution"},
        {"3e-15", "", 6, "ticks closer than 3.55e-15 s fall together at stop_time = 1"},
        {"1e-3", " --max-wall 1e-9", 1,
         "the wall-time limit of 1e-09 s (--max-wall) was reached while reading the netlist; nothing was run"},
        {"1e-3", "", 0, "completed at t = 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period + c.args);
        std::string text = clocked;
        // Done on a fresh copy for each case, so the placeholder is there to be found; 6 is its
        // length.
        text.replace(text.find("PERIOD"), 6, c.period);
        write("clocks.toml", text);
        fs::remove(dir / "loading.csv");
        const Result r = zelhost("--manifest " + manifest + " simulate " + at("clocks.toml") + csv + c.args);
        EXPECT_TRUE(r.exited) << r.out;
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // The trace must exist exactly when the run succeeds, which says something only because
        // the file was removed before the command.
        EXPECT_EQ(fs::exists(dir / "loading.csv"), c.code == 0);
    }
}

// A netlist of 5000 signals and one equation reading them all (structurally not square): the
// message lists the first 100 unknowns and quotes a line of the equation, not 5000 of either.
TEST_F(BadInput, HugeNetlistsGiveShortMessages) {
    std::string text = "[variables]\ny = 0.0\n", sum;
    for (int i = 0; i < 5000; ++i) {
        text += "x" + std::to_string(i) + " = 0.0\n";
        sum += (i ? " + x" : "x") + std::to_string(i);
    }
    write("huge.toml", text + "[[equation]]\neq = \"y = " + sum + "\"\n");
    const Result r = zelhost("--manifest " + manifest + " simulate --check " + at("huge.toml"));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 6) << r.out.substr(0, 2000);
    // The right-hand side alone is nearly 39000 characters long, so quoting the equation whole
    // would break this bound many times over.
    EXPECT_LT(r.out.size(), 3000u) << r.out.substr(0, 2000);
    // 5001 unknowns are y and the 5000 signals; with the first 100 listed, 4901 remain.
    for (const char* part : {"the network is not square: 1 equations, 5001 unknowns", "… and 4901 more",
                             "huge.toml:5004: y = x0 + x1 + x2"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out.substr(0, 2000);
}

}  // namespace
