/*
 * Chooses linearly independent columns from a block of differentiated rows by a greedy
 * Gram-Schmidt sweep. select_dummies sorts the candidates by preference, then strips from each
 * column its part along the columns already kept. The column is kept when enough of its own length
 * remains, and its normalised remainder joins the basis for the later ones. An earlier choice is
 * not undone, so the sort order decides between dependent columns.
 */
#include "index_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zelsim {

namespace {

double norm(const double* v, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
    return std::sqrt(s);
}

// v minus its projection on the orthonormal basis (twice: Gram-Schmidt's
// second pass restores the orthogonality the first loses to rounding).
void orthogonalise(std::vector<double>& v, const std::vector<std::vector<double>>& basis) {
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& q : basis) {
            double dot = 0;
            for (std::size_t i = 0; i < v.size(); ++i) dot += q[i] * v[i];
            for (std::size_t i = 0; i < v.size(); ++i) v[i] -= dot * q[i];
        }
}

}  // namespace

std::vector<int32_t> select_dummies(std::size_t n_rows, const std::vector<DummyCandidate>& candidates,
                                    const std::vector<double>& partials) {
    std::vector<int32_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        const DummyCandidate& x = candidates[static_cast<std::size_t>(a)];
        const DummyCandidate& y = candidates[static_cast<std::size_t>(b)];
        if (x.preference != y.preference) return x.preference < y.preference;
        if (x.constant != y.constant) return x.constant;
        return x.unknown > y.unknown;
    });
    std::vector<std::vector<double>> basis;
    std::vector<int32_t> chosen;
    std::vector<char> taken(candidates.size(), 0);
    // First the candidates that keep the block well conditioned, then any
    // that keeps it non-singular.
    for (const double threshold : {1e-3, 1e-10}) {
        for (const int32_t k : order) {
            if (chosen.size() == n_rows) break;
            if (taken[static_cast<std::size_t>(k)]) continue;
            const double* column = partials.data() + static_cast<std::size_t>(k) * n_rows;
            const double size = norm(column, n_rows);
            // A zero column adds no rank, and written this way the test also rejects a NaN length.
            if (!(size > 0) || !std::isfinite(size)) continue;
            std::vector<double> v(column, column + n_rows);
            orthogonalise(v, basis);
            const double left = norm(v.data(), n_rows);
            // The test is relative to the column's own length: with (1, 0) kept, (1, 1e-4) leaves
            // 1e-4 of a length near 1, which fails 1e-3 but passes 1e-10 in the second sweep.
            if (!(left > threshold * size)) continue;
            for (double& x : v) x /= left;
            basis.push_back(std::move(v));
            chosen.push_back(k);
            taken[static_cast<std::size_t>(k)] = 1;
        }
    }
    // Positions go back ascending, so the order of choice is lost.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace zelsim
