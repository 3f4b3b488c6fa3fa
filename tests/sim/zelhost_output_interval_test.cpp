// The default output interval of `zelhost simulate`: at least 40 rows a period
// of the fastest frequency the inputs state (a sine input's, or the largest
// value of an input driving a Hz variable), stop_time / 500 when that is finer
// or none is stated; a set output_interval as given. The summary names the
// frequency that chose it, and the row limit counts the rows it gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"

namespace {

// A 50 Hz-capable single-phase source behind 0.5 ohm onto an R-L branch; the
// [simulation] lines and the inputs of src.amp and src.freq come from the case.
std::string rl_netlist(const std::string& simulation, const std::string& inputs) {
    return "[simulation]\n" + simulation +
           "record = [\"rl.i\"]\n"
           "[components.src]\nplugin = \"basic_voltage_source_1ph_plugin\"\nparameters = { R = 0.5 }\n"
           "[components.rl]\nplugin = \"basic_rl_branch_1ph_plugin\"\nparameters = { R = 1.5, L = 0.02 }\n"
           "[[connect]]\nvars = [\"src.n2\", \"rl.n1\"]\n[[node]]\nflows = [\"-src.i\", \"rl.i\"]\n"
           "[[reference]]\nvar = \"src.n1\"\n[[reference]]\nvar = \"rl.n2\"\n" +
           inputs + "[initial]\n\"src.theta\" = 0.0\n\"rl.i\" = 0.0\n";
}

std::string input(const std::string& var, const std::string& function) {
    return "[[input]]\nvar = \"" + var + "\"\n" + function + "\n";
}

std::vector<double> trace_times(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    std::vector<double> t;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') t.push_back(std::stod(line.substr(0, line.find(','))));
    return t;
}

}  // namespace

TEST(DefaultOutputInterval, FollowsTheFastestStatedFrequencyAndSaysSo) {
    struct Case {
        const char* name;
        std::string simulation, inputs;
        double interval;      // the spacing of the rows
        std::size_t rows;     // written, the one at t = 0 included
        std::string summary;  // the summary's interval line; "" : none
    };
    const std::string stop = "stop_time = 0.5\n";  // stop_time / 500 = 1 ms: 20 rows a period of 50 Hz
    const std::string amp = input("src.amp", "constant = 10.0");
    const std::string line = "  output interval ";
    const Case cases[] = {
        {"a Hz input at 50 Hz", stop, amp + input("src.freq", "constant = 50.0"), 5e-4, 1001,
         line + "0.0005 s: 40 rows a period of the fastest stated frequency, 50 Hz (src.freq)\n"},
        // Its largest value over the run: 100 Hz at t = 0.5, of a ramp bound for 200 Hz at t = 1.
        {"a Hz input driven by a ramp", stop,
         amp + input("src.freq", "ramp = { start = 0.0, stop = 1.0, from = 0.0, to = 200.0 }"), 2.5e-4, 2001,
         line + "0.00025 s: 40 rows a period of the fastest stated frequency, 100 Hz (src.freq)\n"},
        {"a sine input faster than the Hz input", stop,
         input("src.amp", "sine = { amplitude = 10.0, frequency = 200.0 }") + input("src.freq", "constant = 50.0"),
         1.25e-4, 4001,
         line + "0.000125 s: 40 rows a period of the fastest stated frequency, 200 Hz (the sine on src.amp)\n"},
        {"no frequency stated (a DC source)", stop, amp + input("src.freq", "constant = 0.0"), 1e-3, 501, ""},
        {"stop_time / 500 finer than 40 a period", stop, amp + input("src.freq", "constant = 1.0"), 1e-3, 501, ""},
        {"a set output_interval is kept", stop + "output_interval = 2e-3\n", amp + input("src.freq", "constant = 50.0"),
         2e-3, 251, ""},
    };
    zeltest::Folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string net = dir.write("net.toml", rl_netlist(c.simulation, c.inputs));
        const std::string csv = (dir / "net.csv").string();
        const zeltest::CommandResult r = zeltest::run_zelhost("simulate " + net + " --csv " + csv);
        ASSERT_EQ(r.exit, 0) << r.output;
        const std::vector<double> t = trace_times(csv);
        ASSERT_EQ(t.size(), c.rows) << r.output;
        EXPECT_NEAR(t[1], c.interval, 1e-15);
        EXPECT_EQ(t.back(), 0.5);
        double widest = 0;
        for (std::size_t k = 1; k < t.size(); ++k) widest = std::max(widest, t[k] - t[k - 1]);
        EXPECT_NEAR(widest, c.interval, 1e-12);
        if (c.summary.empty())
            EXPECT_EQ(r.output.find("output interval"), std::string::npos) << r.output;
        else
            EXPECT_NE(r.output.find(c.summary), std::string::npos) << r.output;
    }
}

// The rows of a default chosen from a frequency count against max_rows before
// anything runs, and the message names the input that stated it.
TEST(DefaultOutputInterval, RowLimitNamesTheInputThatChoseIt) {
    zeltest::Folder dir;
    const std::string net = dir.write(
        "net.toml", rl_netlist("stop_time = 1.0\n", input("src.amp", "constant = 10.0") +
                                                        input("src.freq", "constant = 1e6")));
    const std::string csv = (dir / "net.csv").string();
    const zeltest::CommandResult r = zeltest::run_zelhost("simulate --quiet " + net + " --csv " + csv);
    EXPECT_EQ(r.exit, 6) << r.output;
    EXPECT_NE(r.output.find("net.toml:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(": 'src.freq': the run would write 4e+07 rows"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("the default output interval follows its 1e+06 Hz: set simulation.output_interval"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(std::ifstream(csv).good()) << "nothing is written";
}
