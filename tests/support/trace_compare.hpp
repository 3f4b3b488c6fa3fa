// How far one trace lies from another, in units of the runs' own tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <vector>

#include "trace.hpp"

namespace zeltest {

// The largest difference of trace b from the reference a, over every column,
// in units of rtol * (the column's largest magnitude in a) + atol.
//
// Rows are matched by time, never by position. An event leaves two rows at its
// time (the values before and after it); where both traces have the same
// number of rows at a time they are matched in order, the k-th against the
// k-th, so before is compared with before and after with after. Rows at a time
// the other trace lacks, or holds a different number of times (an event each
// run locates for itself, a little apart, or in one run only), are left out:
// their values straddle a jump. Rows are in time order; traces of different
// columns are infinitely far apart.
inline double deviation(const zelsim::Trace& a, const zelsim::Trace& b, double rtol, double atol) {
    if (a.names != b.names) return std::numeric_limits<double>::infinity();
    std::multimap<double, std::size_t> rows_of;
    for (std::size_t r = 0; r < b.time.size(); ++r) rows_of.emplace(b.time[r], r);
    std::vector<double> scale(a.names.size(), 0.0);
    for (const auto& row : a.rows)
        for (std::size_t c = 0; c < scale.size(); ++c) scale[c] = std::max(scale[c], std::fabs(row[c]));
    double worst = 0;
    for (std::size_t r = 0; r < a.time.size();) {
        std::size_t end = r + 1;  // a's rows at this time are r .. end-1
        while (end < a.time.size() && a.time[end] == a.time[r]) ++end;
        const auto [first, last] = rows_of.equal_range(a.time[r]);
        if (static_cast<std::size_t>(std::distance(first, last)) == end - r) {
            auto other = first;
            for (std::size_t k = r; k < end; ++k, ++other)
                for (std::size_t c = 0; c < scale.size(); ++c)
                    worst = std::max(worst, std::fabs(a.rows[k][c] - b.rows[other->second][c]) / (rtol * scale[c] + atol));
        }
        r = end;
    }
    return worst;
}

}  // namespace zeltest
