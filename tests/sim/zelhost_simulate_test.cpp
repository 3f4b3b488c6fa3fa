// `zelhost simulate` on bad netlists: each gets a clear message and its exit code.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct CommandResult {
    int exit;
    std::string output;
};

CommandResult zelhost_simulate(const std::string& netlist) {
    const std::string cmd = std::string(ZELHOST) + " --manifest " + ZEL_BUILD_MANIFEST + " simulate --quiet --csv /dev/null " +
                            ZEL_NETLISTS + "/" + netlist + " 2>&1";
    CommandResult r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) r.output += buf.data();
    const int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

TEST(ZelhostSimulate, BadNetlistsGiveClearMessagesAndExitCodes) {
    struct Case {
        const char* netlist;
        int exit;
        const char* message;
    };
    const Case cases[] = {
        {"malformed.toml", 6, "malformed.toml:3:"},
        {"unknown_variable.toml", 6, "unknown_variable.toml:5: 'd.omega': damping_plugin has no variable 'omega'; expected one of: tau_opp, w1, w2, tau"},
        {"unknown_parameter.toml", 6, "'d.parameters.alhpa': damping_plugin has no such parameter; expected one of: alpha"},
        {"unknown_plugin.toml", 3, "no deliverable named dampling_plugin"},
        {"not_square.toml", 6, "not square: 3 equations, 4 unknowns"},
        {"inconsistent.toml", 1, "initialisation failed at t = 0"},
        {"zero_length_cable.toml", 1,
         "Brivane.Cable:31:19-31:20: Input must be non zero (equation_language:matrix:NonZeroInputRequired) at t = 0"},
    };
    for (const Case& c : cases) {
        const CommandResult r = zelhost_simulate(c.netlist);
        EXPECT_EQ(r.exit, c.exit) << c.netlist << ":\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.netlist << ":\n" << r.output;
    }
}
