// The two three-phase nodes every element of this subsystem sits between:
// the potentials of the first node (n1_a, n1_b, n1_c) and of the second node
// (n2_a, n2_b, n2_c), and the typical magnitudes of a low-voltage network.
#pragma once

#include "zel/component.hpp"

namespace network {

inline constexpr double kNominalVoltage = 100.0;  // V
inline constexpr double kNominalCurrent = 10.0;   // A

enum class Node { First, Second };

// The potential of phase 0, 1, 2 (a, b, c) of a node, as a table row at `index`.
constexpr zel::Variable node_potential(int32_t index, Node node, int phase) {
    constexpr const char* names[2][3] = {{"n1_a", "n1_b", "n1_c"}, {"n2_a", "n2_b", "n2_c"}};
    constexpr const char* meanings[2][3] = {
        {"potential of the first node, phase a", "potential of the first node, phase b",
         "potential of the first node, phase c"},
        {"potential of the second node, phase a", "potential of the second node, phase b",
         "potential of the second node, phase c"}};
    const int n = node == Node::First ? 0 : 1;
    return {index, names[n][phase], zel::VarKind::Across, "V", meanings[n][phase], kNominalVoltage};
}

}  // namespace network
