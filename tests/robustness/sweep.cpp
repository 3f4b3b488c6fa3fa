/*
 * Turns the manifest and a loaded plug-in into test work: the names to run, a flat table of
 * callable methods and random inputs for them. methods_of fixes the kind and count of each method
 * once, and bytes() derives from them the length that callers allocate and same_output compares. A
 * group with modes is evaluated in two steps: modes_at runs group slot 1, and its result is then
 * passed to call. The free functions share the manifest, while each Sampler owns its generator, so
 * its draws depend on the seed and the order of calls.
 */
#include "sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace zelrob {

namespace fs = std::filesystem;
using zelhost::OutKind;

fs::path manifest_path() {
    // A variable set to the empty string counts as unset.
    if (const char* env = std::getenv("ZEL_ROB_MANIFEST"); env != nullptr && *env != '\0') return env;
    return ZEL_BUILD_MANIFEST;
}

const zelhost::Manifest& manifest() {
    // The first call loads it and later calls return the same object, so the pointer that load
    // passes on stays valid until exit. If loading throws, the next call tries again.
    static const zelhost::Manifest m = zelhost::Manifest::load(manifest_path());
    return m;
}

std::vector<std::string> plugin_names() {
    std::vector<std::string> wanted;
    if (const char* env = std::getenv("ZEL_ROB_PLUGINS"); env != nullptr && *env != '\0') {
        std::stringstream ss(env);
        // Empty items are dropped, so "a,,b" selects two names, and a lone "," leaves wanted
        // empty, which selects every entry.
        for (std::string item; std::getline(ss, item, ',');)
            if (!item.empty()) wanted.push_back(item);
    }
    std::vector<std::string> names;
    try {
        for (const auto& e : manifest().entries) {
            if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), e.name) == wanted.end()) continue;
            names.push_back(e.name);
        }
    } catch (const zelhost::LoadError& e) {
        std::fprintf(stderr, "robustness: %s\n", e.what());
    }
    return names;
}

std::unique_ptr<zelhost::Plugin> load(const std::string& name) { return zelhost::Plugin::load(name, &manifest()); }

std::size_t Method::bytes() const {
    switch (kind) {
        case OutKind::Double: return count * sizeof(double);
        case OutKind::Int32:
        case OutKind::List: return count * sizeof(int32_t);
        case OutKind::Byte: return count;
    }
    return 0;
}

std::vector<Method> methods_of(const zelhost::Plugin& p) {
    const zelhost::GroupModel& g = p.group();
    const std::size_t list_capacity = static_cast<std::size_t>(p.n_variables()) + 1;
    std::vector<Method> ms;
    auto where_group = [](int32_t slot) { return "group slot " + std::to_string(slot); };
    // GRP_MODES first: the others are evaluated with its result.
    for (int32_t slot : {1, 0, 9, 15}) {
        const MethodFn fn = g.group_fn(slot);
        if (fn == nullptr) continue;
        Method m;
        m.where = where_group(slot);
        m.slot = slot;
        m.group = true;
        m.fn = fn;
        if (slot == 15) {
            m.kind = OutKind::List;
            m.count = list_capacity;
        } else {
            m.kind = slot == 0 ? OutKind::Double : OutKind::Int32;
            m.count = static_cast<std::size_t>(g.group_size(slot));
            if (m.count == 0) continue;
        }
        ms.push_back(m);
    }
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const auto& e = g.equations[i];
        const int32_t eq = static_cast<int32_t>(i);
        // Slot 7 is run here, while the table is built, because the length of its list is the
        // number of values in slot 8's output. If it lists 3 entries, slot 8 gets count 3, or 24
        // bytes.
        const std::size_t jac_count = e.has(7) ? zelhost::read_list(p, e.method(7)).size() : 0;
        for (int32_t slot = 0; slot < zelhost::kEqnSlotCount; ++slot) {
            if (!e.has(slot)) continue;
            Method m;
            m.where = "equation " + std::to_string(i) + " slot " + std::to_string(slot);
            m.equation = eq;
            m.slot = slot;
            m.fn = e.method(slot);
            switch (slot) {
                case 0: m.kind = OutKind::Double; m.count = static_cast<std::size_t>(p.derivative_count(i)); break;
                case 3: m.kind = OutKind::Double; m.count = 1; break;
                case 4:
                case 6: m.kind = OutKind::Byte; m.count = 1; break;
                case 8: m.kind = OutKind::Double; m.count = jac_count; break;
                // Every slot not named above is taken to write a list and gets the full capacity:
                // with 3 variables, 4 elements or 16 bytes.
                default: m.kind = OutKind::List; m.count = list_capacity; break;
            }
            ms.push_back(m);
        }
        if (e.coefficients != nullptr) {
            Method m;
            m.where = "equation " + std::to_string(i) + " row";
            m.equation = eq;
            m.kind = OutKind::Double;
            m.count = static_cast<std::size_t>(p.n_variables());
            m.row = e.coefficients;
            ms.push_back(m);
        }
    }
    return ms;
}

void call(const zelhost::Plugin& p, const Method& m, const double* x, const int32_t* modes, const double* block,
          void* out) {
    const bool has_setup = p.group().setup != nullptr;
    // Tested first because fn stays null in a coefficient row's entry. The row is computed from
    // the block alone, so x and modes go unused.
    if (m.row != nullptr) {
        m.row(has_setup ? block : nullptr, static_cast<double*>(out));
        return;
    }
    const EvalInputs in = zelhost::make_inputs(p, x, modes, block);
    m.fn(&in, out);
}

double Sampler::moderate() {
    // Eight equally likely cases: each zero, the small integers and the values within 1e-3 take
    // 1/8 each, the wide range the other half. Since 0.0 == -0.0, a caller that redraws until the
    // value differs never swaps one zero for the other.
    switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return static_cast<double>(std::uniform_int_distribution<int>(-4, 4)(rng_));
        case 3: return std::uniform_real_distribution<double>(-1e-3, 1e-3)(rng_);
        default: return std::uniform_real_distribution<double>(-1e3, 1e3)(rng_);
    }
}

double Sampler::wild() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    static constexpr double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                          inf,
                                          -inf,
                                          1e308,
                                          -1e308,
                                          std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::denorm_min(),
                                          -std::numeric_limits<double>::denorm_min(),
                                          1e-300,
                                          1e154,
                                          -1e-9,
                                          -1e-12};
    // Special values come up in 40% of draws, each of the twelve in about 1 of 30.
    if (chance(0.6)) return moderate();
    return specials[std::uniform_int_distribution<std::size_t>(0, std::size(specials) - 1)(rng_)];
}

int32_t Sampler::mode() {
    static constexpr int32_t others[] = {-1, 2, 7, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max()};
    // Of ten equal chances, 0 and 1 get four each; the last two are shared by five other values,
    // 4% each.
    const int k = std::uniform_int_distribution<int>(0, 9)(rng_);
    if (k < 4) return 0;
    if (k < 8) return 1;
    return others[std::uniform_int_distribution<std::size_t>(0, std::size(others) - 1)(rng_)];
}

std::vector<int32_t> modes_at(const zelhost::Plugin& p, const double* x, const double* block) {
    const zelhost::GroupModel& g = p.group();
    const int32_t n = g.group_size(1);
    const MethodFn fn = g.group_fn(1);
    if (fn == nullptr || n <= 0) return {};
    // The method reads an all-zero modes vector and writes to a separate one, so its result cannot
    // depend on modes it has just written.
    std::vector<int32_t> scratch(static_cast<std::size_t>(n), 0), out(static_cast<std::size_t>(n), 0);
    const EvalInputs in = zelhost::make_inputs(p, x, scratch.data(), block);
    fn(&in, out.data());
    return out;
}

std::string format_values(const double* v, std::size_t n) {
    std::string s = "[";
    char buf[40];
    for (std::size_t i = 0; i < n; ++i) {
        // 17 significant digits tell any two unequal finite doubles apart. The longest results,
        // such as -1.7976931348623157e+308, have 24 characters and fit buf.
        std::snprintf(buf, sizeof buf, "%.17g", v[i]);
        s += (i ? ", " : "") + std::string(buf);
    }
    return s + "]";
}
std::string format_values(const int32_t* v, std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace zelrob
