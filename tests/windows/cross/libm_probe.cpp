// Prints sin, cos, exp, pow, sqrt or floor over a fixed set of arguments as a
// JSON array, so the C runtimes of the two platforms can be compared value by
// value. The arguments come from a fixed generator and are read through a
// volatile, so nothing is folded at compile time.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

// Uniform doubles in [lo, hi) from a fixed 64-bit LCG.
struct Arguments {
    uint64_t state = 0x2545f4914f6cdd1dULL;
    double next(double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * (static_cast<double>(state >> 11) * 0x1.0p-53);
    }
};

constexpr int kPerRange = 4000;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: libm_probe sin|cos|exp|pow|sqrt|floor\n");
        return 2;
    }
    const char* f = argv[1];
    Arguments a;
    // Written by the JSON library's own shortest round-trip formatting, the
    // same on both platforms (not by the C runtime's printf).
    nlohmann::json out = nlohmann::json::array();
    auto unary = [&](double (*fn)(double), std::initializer_list<std::pair<double, double>> ranges) {
        for (auto [lo, hi] : ranges)
            for (int i = 0; i < kPerRange; ++i) {
                volatile double x = a.next(lo, hi);
                out.push_back(fn(x));
            }
    };
    if (!std::strcmp(f, "sin") || !std::strcmp(f, "cos")) {
        // angles of a machine over a run: small, a few turns, many turns
        unary(!std::strcmp(f, "sin") ? static_cast<double (*)(double)>(std::sin) : static_cast<double (*)(double)>(std::cos),
              {{-1e-3, 1e-3}, {-7.0, 7.0}, {-1e3, 1e3}, {-1e6, 1e6}});
    } else if (!std::strcmp(f, "exp")) {
        unary(static_cast<double (*)(double)>(std::exp), {{-1.0, 1.0}, {-40.0, 40.0}, {-700.0, 700.0}});
    } else if (!std::strcmp(f, "sqrt")) {
        unary(static_cast<double (*)(double)>(std::sqrt), {{0.0, 1.0}, {0.0, 1e6}});
    } else if (!std::strcmp(f, "floor")) {
        unary(static_cast<double (*)(double)>(std::floor), {{-10.0, 10.0}, {-1e9, 1e9}});
    } else if (!std::strcmp(f, "pow")) {
        for (auto [lo, hi] : {std::pair{-3.0, 3.0}, std::pair{-0.5, 2.5}})
            for (int i = 0; i < kPerRange; ++i) {
                volatile double x = a.next(1e-3, 100.0), y = a.next(lo, hi);
                out.push_back(std::pow(x, y));
            }
    } else {
        std::fprintf(stderr, "libm_probe: unknown function %s\n", f);
        return 2;
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
