// Running an example or test network and reading its trace, for the network tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "run.hpp"

namespace zelex {

// A netlist simulated in this process with the build's plug-ins.
inline zelsim::Outcome run_netlist(const std::string& path) {
    zelsim::RunOptions o;
    o.netlist = path;
    o.manifest = ZEL_BUILD_MANIFEST;
    return zelsim::simulate_netlist(o);
}

#if defined(ZEL_EXAMPLES_DIR)
inline zelsim::Outcome run_example(const std::string& example) {
    return run_netlist(std::string(ZEL_EXAMPLES_DIR) + "/" + example + "/network.toml");
}
#endif

// A recorded signal by name.
struct Sig {
    const zelsim::Trace& t;
    std::size_t col = 0;
    Sig(const zelsim::Trace& trace, const std::string& name) : t(trace) {
        const auto it = std::find(t.names.begin(), t.names.end(), name);
        if (it == t.names.end()) throw std::runtime_error("not recorded: " + name);
        col = static_cast<std::size_t>(it - t.names.begin());
    }
    double at(std::size_t row) const { return t.rows[row][col]; }
    double last() const { return t.rows.back()[col]; }
};

}  // namespace zelex

// A build limited to some components (ZEL_COMPONENTS) lacks some networks' plug-ins.
#define ZELEX_RUN_OUTCOME(o, outcome)                                                            \
    const zelsim::Outcome o = (outcome);                                                         \
    if (o.exit == zelsim::kSimLoadFailed && o.message.find("no deliverable") != std::string::npos) \
        GTEST_SKIP() << o.message;                                                               \
    ASSERT_EQ(o.exit, zelsim::kSimOk) << o.message
#define ZELEX_RUN(o, example) ZELEX_RUN_OUTCOME(o, zelex::run_example(example))
