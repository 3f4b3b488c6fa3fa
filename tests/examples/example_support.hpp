// Running an example network and reading its trace, for the example tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "run.hpp"

namespace zelex {

inline zelsim::Outcome run_example(const std::string& example) {
    zelsim::RunOptions o;
    o.netlist = std::string(ZEL_EXAMPLES_DIR) + "/" + example + "/network.toml";
    o.manifest = ZEL_BUILD_MANIFEST;
    return zelsim::simulate_netlist(o);
}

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

// A build limited to some components (ZEL_COMPONENTS) lacks some examples' plug-ins.
#define ZELEX_RUN(o, example)                                                                    \
    const zelsim::Outcome o = zelex::run_example(example);                                       \
    if (o.exit == zelsim::kSimLoadFailed && o.message.find("no deliverable") != std::string::npos) \
        GTEST_SKIP() << o.message;                                                               \
    ASSERT_EQ(o.exit, zelsim::kSimOk) << o.message
