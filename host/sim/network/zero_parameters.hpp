// Which parameters of 0 silence a method's entries: each element of the
// parameter block that is 0 set to 1 in turn, the entries evaluated again.
// For the diagnostics (failure_hints.cpp, source_loops.cpp); allocates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "model.hpp"

namespace zelsim {

// The doubles a model's parameter block holds.
inline std::size_t parameter_block_size(const Model& m) {
    std::size_t block = 0;
    for (const auto& q : m.parameters) block = std::max(block, static_cast<std::size_t>(q.slot + q.count));
    return block;
}

// `params` (the instance's block, copied) with each 0 element set to 1 while
// `wakes()` evaluates the entries and tells whether one of 0 became non-zero;
// "<instance>.<parameter>[k] is 0" for each that did.
template <class Wakes>
std::vector<std::string> waking_zero_parameters(const Model& m, std::vector<double>& params, const std::string& instance,
                                                Wakes&& wakes) {
    std::vector<std::string> out;
    for (const auto& q : m.parameters)
        for (int32_t k = 0; k < q.count; ++k) {
            double& value = params[static_cast<std::size_t>(q.slot + k)];
            if (value != 0) continue;
            value = 1.0;
            const bool woke = wakes();
            value = 0.0;
            if (woke) out.push_back(instance + "." + q.name + (q.count > 1 ? "[" + std::to_string(k) + "]" : "") + " is 0");
        }
    return out;
}

}  // namespace zelsim
