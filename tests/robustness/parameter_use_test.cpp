// The manifest says of every parameter whether some method reads it. That
// claim is checked against the methods themselves: each parameter of every
// plug-in is changed, alone, at random points, and every method's output is
// compared bit for bit with its output before the change. A parameter is read
// exactly when some output changed at some point.
//
// The points use moderate values (exact zeros and small integers among them)
// and, at every other point, modes drawn at random instead of those GRP_MODES
// gives, so that branches a parameter enters only under one mode are reached.
#include <gtest/gtest.h>

#include <functional>

#include "sweep.hpp"

namespace {

using zelrob::Method;

constexpr int kPoints = 48;

// Each method's output starts on a double's alignment, as a host's buffers do.
std::size_t slot_bytes(const Method& m) { return (m.bytes() + alignof(double) - 1) / alignof(double) * alignof(double); }

// Every method's output at x with the given block, one buffer after another.
std::vector<unsigned char> outputs(const zelhost::Plugin& p, const std::vector<Method>& ms, const std::vector<double>& x,
                                   const std::vector<int32_t>& modes, const double* block) {
    std::size_t total = 0;
    for (const auto& m : ms) total += slot_bytes(m);
    std::vector<unsigned char> out(total, 0xCB);
    std::size_t at = 0;
    for (const auto& m : ms) {
        zelrob::call(p, m, x.data(), modes.empty() ? nullptr : modes.data(), block, out.data() + at);
        at += slot_bytes(m);
    }
    return out;
}

// The first method whose output differs between a and b, or "".
std::string first_difference(const std::vector<Method>& ms, const std::vector<unsigned char>& a,
                             const std::vector<unsigned char>& b) {
    std::size_t at = 0;
    for (const auto& m : ms) {
        if (!zelrob::same_output(m, a.data() + at, b.data() + at)) return m.where;
        at += slot_bytes(m);
    }
    return "";
}

class ParameterUse : public testing::TestWithParam<std::string> {};

TEST_P(ParameterUse, ReadFlagsMatchWhetherAnyMethodOutputDependsOnTheParameter) {
    const auto plugin = zelrob::load(GetParam());
    const zelhost::ManifestEntry* entry = plugin->manifest();
    ASSERT_NE(entry, nullptr);
    const auto methods = zelrob::methods_of(*plugin);
    const std::size_t n = static_cast<std::size_t>(plugin->n_variables());

    for (const auto& q : entry->parameters) {
        zelrob::Sampler s(std::hash<std::string>{}(GetParam() + "/" + q.name));
        std::string changed_at;  // where the first change showed
        for (int k = 0; k < kPoints && changed_at.empty(); ++k) {
            const zelhost::ParamSet base = zelrob::params_for(*plugin, [&] { return s.moderate(); }, s);
            zelhost::ParamSet changed = base;
            std::vector<double> values = base.values().at(q.name);
            for (double& v : values) {
                double w = s.moderate();
                while (w == v) w = s.moderate();
                v = w;
            }
            changed.set(q.name, values);
            const zelhost::Instance before(*plugin, base), after(*plugin, changed);

            std::vector<double> x(n);
            for (double& v : x) v = s.moderate();
            std::vector<int32_t> modes = zelrob::modes_at(*plugin, x.data(), before.block());
            if (k % 2 == 1)
                for (int32_t& m : modes) m = s.chance(0.5) ? 1 : 0;

            const std::string where = first_difference(methods, outputs(*plugin, methods, x, modes, before.block()),
                                                       outputs(*plugin, methods, x, modes, after.block()));
            if (!where.empty()) changed_at = where + " at point " + std::to_string(k);
        }
        if (q.read)
            EXPECT_NE(changed_at, "") << q.name << " is described as read, but changing it changed no output at "
                                      << kPoints << " points";
        else
            EXPECT_EQ(changed_at, "") << q.name << " is described as read by no method, but changing it changed "
                                      << "the output of " << changed_at;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, ParameterUse, testing::ValuesIn(zelrob::plugin_names()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ParameterUse);

}  // namespace
