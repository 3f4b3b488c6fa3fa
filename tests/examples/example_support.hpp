// Running an example or test network and reading its trace, for the network tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "run.hpp"

namespace zelex {

// A netlist simulated in this process with the build's plug-ins (or those of `manifest`).
inline zelsim::Outcome run_netlist(const std::string& path, const std::string& manifest = ZEL_BUILD_MANIFEST) {
    zelsim::RunOptions o;
    o.netlist = path;
    o.manifest = manifest;
    return zelsim::simulate_netlist(o);
}

// The deliverable a run could not load because this build was configured
// without it (ZEL_COMPONENTS), if that is why it failed: such a run is
// skipped. A deliverable the build makes but the manifest lacks is no reason
// to skip; the run fails.
inline std::optional<std::string> unbuilt_deliverable(const zelsim::Outcome& o) {
    const std::string tag = "no deliverable named ";
    const auto at = o.message.find(tag);
    if (o.exit != zelsim::kSimLoadFailed || at == std::string::npos) return std::nullopt;
    const auto from = at + tag.size();
    const std::string name = o.message.substr(from, o.message.find(' ', from) - from);
    if (std::string(ZEL_BUILT_DELIVERABLES).find("," + name + ",") != std::string::npos) return std::nullopt;
    return name;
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

// First zero of f after t0 (f(t0) != 0): a scan in steps of dt, then bisection.
inline double next_zero(const std::function<double(double)>& f, double t0, double dt = 1e-5) {
    double a = t0, b = t0 + dt;
    while (f(a) * f(b) > 0) a = b, b += dt;
    for (int k = 0; k < 200; ++k) {
        const double m = 0.5 * (a + b);
        (f(a) * f(m) <= 0 ? b : a) = m;
    }
    return 0.5 * (a + b);
}

}  // namespace zelex

// A build limited to some components (ZEL_COMPONENTS) lacks some networks' plug-ins.
#define ZELEX_RUN_OUTCOME(o, outcome)                                 \
    const zelsim::Outcome o = (outcome);                              \
    if (zelex::unbuilt_deliverable(o)) GTEST_SKIP() << o.message;     \
    ASSERT_EQ(o.exit, zelsim::kSimOk) << o.message
#define ZELEX_RUN(o, example) ZELEX_RUN_OUTCOME(o, zelex::run_example(example))
