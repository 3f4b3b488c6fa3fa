// The host may call any method of a group from several threads at once, each
// call with its own output buffer. Every method of every plug-in is called
// from 8 threads started together, many rounds over the same points, and each
// output must equal bit for bit what one thread computed before.
//
// The points are hostile on purpose (NaN, infinities, huge and denormal values,
// exact zeros, modes frozen from elsewhere or outside 0/1), and one parameter
// set is the host supplying nothing, so this sweep also runs every method on
// such inputs under the sanitizers of the build (build-asan: AddressSanitizer
// and UndefinedBehaviorSanitizer with float division by zero; build-tsan:
// ThreadSanitizer, which also reports a method writing shared state even when
// its outputs stay right).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <latch>
#include <thread>

#include "sweep.hpp"

namespace {

using zelrob::Method;

constexpr int kThreads = 8;
constexpr int kPoints = 24;

int rounds() {
    if (const char* env = std::getenv("ZEL_ROB_ROUNDS"); env != nullptr && std::atoi(env) > 0) return std::atoi(env);
    return 100;
}

struct Point {
    std::vector<double> x;
    std::vector<int32_t> modes;
};

// The outputs of every method at every point, one after another.
struct Layout {
    std::vector<std::size_t> offset;  // per (point, method)
    std::size_t total = 0;
    Layout(std::size_t points, const std::vector<Method>& ms) {
        for (std::size_t k = 0; k < points; ++k)
            for (const auto& m : ms) {
                offset.push_back(total);
                total += (m.bytes() + 7) / 8 * 8;
            }
    }
};

constexpr unsigned char kFill = 0xCB;

class Concurrency : public testing::TestWithParam<std::string> {};

TEST_P(Concurrency, EveryMethodFromEightThreadsEqualsOneThreadBitForBit) {
    const auto plugin = zelrob::load(GetParam());
    const auto methods = zelrob::methods_of(*plugin);
    const std::size_t n = static_cast<std::size_t>(plugin->n_variables());
    zelrob::Sampler s(std::hash<std::string>{}(GetParam()));

    for (const bool supplied : {true, false}) {
        SCOPED_TRACE(supplied ? "random parameters, some absent" : "no parameters supplied");
        const zelhost::ParamSet params =
            supplied ? zelrob::params_for(*plugin, [&] { return s.wild(); }, s, 0.2) : zelhost::ParamSet{};
        const zelhost::Instance inst(*plugin, params);
        if (inst.has_setup()) {
            ASSERT_NE(inst.block(), nullptr);
        }

        std::vector<Point> points(kPoints);
        for (std::size_t k = 0; k < points.size(); ++k) {
            Point& pt = points[k];
            pt.x.resize(n);
            for (double& v : pt.x) v = s.wild();
            // Half at the modes of the point itself, half frozen from anywhere.
            pt.modes = zelrob::modes_at(*plugin, pt.x.data(), inst.block());
            if (k % 2 == 1)
                for (int32_t& m : pt.modes) m = s.mode();
        }
        const Layout layout(points.size(), methods);
        auto run = [&](std::size_t k, std::size_t j, unsigned char* buffer) {
            unsigned char* out = buffer + layout.offset[k * methods.size() + j];
            std::memset(out, kFill, methods[j].bytes());
            const Point& pt = points[k];
            zelrob::call(*plugin, methods[j], pt.x.data(), pt.modes.empty() ? nullptr : pt.modes.data(), inst.block(), out);
        };

        std::vector<unsigned char> reference(layout.total, kFill);
        for (std::size_t k = 0; k < points.size(); ++k)
            for (std::size_t j = 0; j < methods.size(); ++j) run(k, j, reference.data());

        const int n_rounds = rounds();
        std::latch start(kThreads);
        std::vector<std::string> mismatch(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<unsigned char> mine(layout.total, kFill);
                start.arrive_and_wait();
                for (int r = 0; r < n_rounds && mismatch[t].empty(); ++r) {
                    // Each thread walks the points from its own starting place.
                    for (std::size_t q = 0; q < points.size(); ++q) {
                        const std::size_t k = (q + static_cast<std::size_t>(t) * 3) % points.size();
                        for (std::size_t j = 0; j < methods.size(); ++j) {
                            run(k, j, mine.data());
                            const std::size_t at = layout.offset[k * methods.size() + j];
                            if (!zelrob::same_output(methods[j], mine.data() + at, reference.data() + at)) {
                                mismatch[t] = methods[j].where + " at point " + std::to_string(k) + " (x " +
                                              zelrob::format_values(points[k].x.data(), n) + ", modes " +
                                              zelrob::format_values(points[k].modes.data(), points[k].modes.size()) +
                                              ") in round " + std::to_string(r);
                                return;
                            }
                        }
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(mismatch[t], "") << "thread " << t << ": output differs from the single-threaded run";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Concurrency, testing::ValuesIn(zelrob::plugin_names()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Concurrency);

}  // namespace
