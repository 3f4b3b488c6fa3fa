// "did you mean" for names a user typed: deliverables, variables, parameters,
// commands. Header-only, used by the tools and the netlist reader alike.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zelhost {

// Edit distance with transpositions (optimal string alignment).
inline std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], prev2[j - 2] + 1);
        }
        prev2 = prev;
        prev = cur;
    }
    return prev[b.size()];
}

// The candidate a user most likely meant, or "" when none is close: a
// candidate that starts with the word ("damping" for "damping_plugin"), else
// the nearest within a third of the word's length (at least 1, at most 3 edits).
inline std::string closest_name(std::string_view word, const std::vector<std::string>& candidates) {
    if (word.empty()) return "";
    for (const auto& c : candidates)
        if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) return c;
    const std::size_t limit = std::clamp<std::size_t>(word.size() / 3, 1, 3);
    std::string best;
    std::size_t best_d = limit + 1;
    for (const auto& c : candidates) {
        const std::size_t d = edit_distance(word, c);
        if (d < best_d && d != 0 && d < word.size()) best = c, best_d = d;  // keeps something of the word
    }
    return best;
}

// "; did you mean 'x'?" or "".
inline std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string c = closest_name(word, candidates);
    return c.empty() ? "" : "; did you mean '" + c + "'?";
}

inline std::string joined(const std::vector<std::string>& names, const char* separator = ", ") {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : separator) + n;
    return s;
}

}  // namespace zelhost
