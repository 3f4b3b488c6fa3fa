// Shared by the robustness tests and the fuzzer: which plug-ins to test, every
// method a loaded plug-in installed (with the length of its output), random
// parameter sets and evaluation points, and a plain call of one method.
//
// Nothing here knows a particular plug-in: everything comes from the manifest
// and from what register_group declared, so a plug-in added to the build is
// tested without further code.
//
// The plug-ins under test are the entries of the manifest named by
// $ZEL_ROB_MANIFEST (else the build's manifest, ZEL_BUILD_MANIFEST), limited
// to the deliverables listed in $ZEL_ROB_PLUGINS (comma-separated) when set.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "loader.hpp"

namespace zelrob {

std::filesystem::path manifest_path();
// The manifest, loaded once. Throws zelhost::LoadError.
const zelhost::Manifest& manifest();
// Deliverable names under test; empty (with a message on stderr) when the
// manifest cannot be read, so a test binary can still list its tests.
std::vector<std::string> plugin_names();
// Loads a deliverable of manifest(). Throws zelhost::LoadError.
std::unique_ptr<zelhost::Plugin> load(const std::string& name);

// One installed method and the output it writes.
struct Method {
    std::string where;     // "equation 2 slot 8", "group slot 1", "equation 0 row"
    int32_t equation = -1;  // -1 for group methods
    int32_t slot = -1;      // EqnMethod / GroupMethod number; -1 for the coefficient row
    zelhost::OutKind kind = zelhost::OutKind::Double;
    std::size_t count = 0;  // elements written (lists: the capacity N+1)
    MethodFn fn = nullptr;
    ParamMethodFn row = nullptr;  // EQN_PARAM_LINEAR_COEFFS, called with the block itself
    bool group = false;

    std::size_t bytes() const;
    // Results that must be finite for finite inputs: residual, Jacobian and
    // derivative values, coefficient rows, zero-crossing signals.
    bool numeric() const { return kind == zelhost::OutKind::Double; }
    // Modes (group slot 1) and assertion results (group slot 9): 0 or 1.
    bool verdicts() const { return group && (slot == 1 || slot == 9); }
};

// Every method of the plug-in's declaration, group methods first (GRP_MODES
// leading), then per equation in slot order and its coefficient row.
std::vector<Method> methods_of(const zelhost::Plugin& p);

// Calls m as the host does: EvalInputs{x, modes, null, null, block} with modes
// null for a group without GRP_MODES and block null without setup; the row
// method gets the block itself. out must hold m.bytes() bytes.
void call(const zelhost::Plugin& p, const Method& m, const double* x, const int32_t* modes, const double* block,
          void* out);

// Random inputs, reproducible from a seed.
class Sampler {
public:
    explicit Sampler(uint64_t seed) : rng_(seed) {}
    // |v| <= 1e3 with exact zeros (both signs), small integers and plain values.
    double moderate();
    // moderate() mixed with NaN, infinities, huge, tiny and denormal values.
    double wild();
    // A mode as a frozen or foreign vector may hold it: mostly 0 and 1, also -1, 2, INT32_MIN, ...
    int32_t mode();
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
};

// Every parameter of the manifest entry, each element drawn by `value`;
// a parameter is left out (the host does not supply it) with probability `absent`.
template <class Value>
zelhost::ParamSet params_for(const zelhost::Plugin& p, Value&& value, Sampler& s, double absent = 0.0) {
    zelhost::ParamSet set;
    if (const auto* e = p.manifest()) {
        for (const auto& q : e->parameters) {
            if (s.chance(absent)) continue;
            std::vector<double> v(static_cast<std::size_t>(q.count));
            for (double& d : v) d = value();
            set.set(q.name, v);
        }
    }
    return set;
}

// The modes GRP_MODES writes at x (empty for a group without modes).
std::vector<int32_t> modes_at(const zelhost::Plugin& p, const double* x, const double* block);

// Bit-level equality of two output buffers of m (NaN payloads included).
inline bool same_output(const Method& m, const void* a, const void* b) { return std::memcmp(a, b, m.bytes()) == 0; }

// "[1, -0, nan, ...]" with every digit of each value.
std::string format_values(const double* v, std::size_t n);
std::string format_values(const int32_t* v, std::size_t n);

}  // namespace zelrob
