/*
 * Small-signal analysis of a network: it builds the sparse pair (E, A) of E x' = A x + B u at one
 * operating point and derives modes, participation shares and frequency responses from it.
 * linearize produces the LinearSystem that modes and frequency_response read; the first expands it
 * to dense matrices for LAPACK, the second keeps it sparse for KLU. The Floquet and sampled
 * routines start instead from dense column-major matrices over one period and turn their
 * eigenvalues into continuous-time rates through a logarithm. The mode routines share mode_of for
 * the derived figures and participation for the shares, and the writers print the resulting lists
 * in the order they are given. A failed or singular solve that leaves no result to report ends in
 * an AnalysisError.
 */
#include "linear.hpp"

#include <klu.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>

#include "number_text.hpp"

extern "C" {
// LAPACK (Fortran calling convention).
void zgesv_(const int* n, const int* nrhs, std::complex<double>* a, const int* lda, int* ipiv, std::complex<double>* b,
            const int* ldb, int* info);
void dggevx_(const char* balanc, const char* jobvl, const char* jobvr, const char* sense, const int* n, double* a,
             const int* lda, double* b, const int* ldb, double* alphar, double* alphai, double* beta, double* vl,
             const int* ldvl, double* vr, const int* ldvr, int* ilo, int* ihi, double* lscale, double* rscale,
             double* abnrm, double* bbnrm, double* rconde, double* rcondv, double* work, const int* lwork, int* iwork,
             int* bwork, int* info);
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr, double* wi,
            double* vl, const int* ldvl, double* vr, const int* ldvr, double* work, const int* lwork, int* info);
}

namespace zelsim {

namespace {

using cplx = std::complex<double>;

// Expands values laid out on the compressed-column pattern into a column-major n by n array, the
// layout LAPACK expects. Row r of column c lands at c * n + r, so with n = 3 row 1 of column 2 is
// element 7. Entries are added, so a position that occurs twice in the pattern contributes its
// sum.
std::vector<double> dense(const LinearSystem& s, const std::vector<double>& values) {
    const std::size_t n = s.size();
    std::vector<double> m(n * n, 0.0);
    for (std::size_t c = 0; c < n; ++c)
        for (int64_t k = s.colptr[c]; k < s.colptr[c + 1]; ++k)
            m[c * n + static_cast<std::size_t>(s.rowind[static_cast<std::size_t>(k)])] += values[static_cast<std::size_t>(k)];
    return m;
}

// Eigenvector j of a real LAPACK result: a real one, or a pair stored as
// (re, im) in columns j, j+1, the first with positive imaginary part.
std::vector<cplx> eigenvector(const std::vector<double>& v, std::size_t n, std::size_t j, const std::vector<double>& imag) {
    // The second of a pair is rebuilt as the conjugate of the first. With imag = {0, 3, -3}, j = 1
    // reads columns 1 and 2 as (re, im), and j = 2 reads column 1 and the negated column 2. Both
    // eigenvalue routines must therefore pass imag in LAPACK's own order, before any sorting.
    std::vector<cplx> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (imag[j] == 0) x[i] = v[j * n + i];
        else if (imag[j] > 0) x[i] = {v[j * n + i], v[(j + 1) * n + i]};
        else x[i] = {v[(j - 1) * n + i], -v[j * n + i]};
    }
    return x;
}

// Shares |conj((M^T w)_k) v_k| / sum, M the mass (column-major, or identity when empty).
std::vector<Participation> participation(const std::vector<cplx>& v, const std::vector<cplx>& w,
                                         const std::vector<double>& mass, const std::vector<std::string>& names) {
    const std::size_t n = v.size();
    std::vector<double> p(n);
    double total = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // Row k of M^T w is column k of M times w, hence the index k * n + i. The conjugate is
        // taken once, on the finished sum, which is enough because M is real.
        cplx mw = 0;
        if (mass.empty()) mw = w[k];
        else
            for (std::size_t i = 0; i < n; ++i) mw += mass[k * n + i] * w[i];
        p[k] = std::abs(std::conj(mw) * v[k]);
        total += p[k];
    }
    std::vector<Participation> out;
    // Written as a negated comparison so that a NaN total also returns an empty list, as a zero
    // total does, instead of dividing by it.
    if (!(total > 0)) return out;
    // Shares under one percent are dropped after normalising, so the listed shares can add up to
    // less than 1.
    for (std::size_t k = 0; k < n; ++k)
        if (p[k] / total >= 0.01) out.push_back({names[k], p[k] / total});
    std::sort(out.begin(), out.end(), [](const Participation& a, const Participation& b) { return a.share > b.share; });
    return out;
}

// Puts the slowest-decaying or growing modes first and, within a conjugate pair, the one with
// positive imaginary part. For example 0.5, -1 + 2j, -1 - 2j is the resulting order. The
// participants travel inside each Mode, so sorting cannot separate them from their eigenvalue.
void sort_modes(std::vector<Mode>& m) {
    std::stable_sort(m.begin(), m.end(), [](const Mode& a, const Mode& b) {
        if (a.eigenvalue.real() != b.eigenvalue.real()) return a.eigenvalue.real() > b.eigenvalue.real();
        return a.eigenvalue.imag() > b.eigenvalue.imag();
    });
}

// The rates y' at a consistent point (t, y): G(t, y, y') = 0 is affine in y',
// so one solve with the columns of dG/dy' for the differential unknowns
// (their rates) and of dG/dy for the algebraic ones (corrections, 0 at a
// consistent point) gives them. Empty when the matrix is singular.
std::vector<double> consistent_rates(Network& net, double t, const std::vector<double>& y) {
    // With the rates passed as zero the residual is the constant part G(t, y, 0) of the affine
    // equation. The two Jacobian calls share one sparsity pattern, which is what allows them to be
    // combined entry by entry below.
    const std::size_t n = net.size();
    std::vector<double> zero(n, 0.0), g(n, 0.0), a(net.jac_rowind().size()), ae(a.size());
    net.residual(t, y.data(), zero.data(), g.data());
    net.jacobian(t, 0.0, y.data(), a.data());
    net.jacobian(t, 1.0, y.data(), ae.data());
    const auto& colptr = net.jac_colptr();
    const auto& rowind = net.jac_rowind();
    for (std::size_t c = 0; c < n; ++c)
        for (int64_t k = colptr[c]; k < colptr[c + 1]; ++k) {
            const auto e = static_cast<std::size_t>(k);
            // a holds dG/dy and ae holds dG/dy + dG/dy', so the difference is dG/dy' alone. Only
            // columns of differential unknowns are replaced; algebraic columns keep dG/dy, since
            // dG/dy' has nothing there to solve for.
            if (net.differential()[c]) a[e] = ae[e] - a[e];
        }
    std::vector<SuiteSparse_long> ap(colptr.begin(), colptr.end()), ai(rowind.begin(), rowind.end());
    klu_l_common common;
    klu_l_defaults(&common);
    klu_l_symbolic* symbolic = klu_l_analyze(static_cast<SuiteSparse_long>(n), ap.data(), ai.data(), &common);
    klu_l_numeric* numeric = symbolic ? klu_l_factor(ap.data(), ai.data(), a.data(), symbolic, &common) : nullptr;
    bool ok = numeric && common.status == KLU_OK;
    // The system to solve is M x = -G(t, y, 0), and KLU overwrites the right-hand side with the
    // solution, so g serves as both.
    for (double& v : g) v = -v;
    if (ok) ok = klu_l_solve(symbolic, numeric, static_cast<SuiteSparse_long>(n), 1, g.data(), &common) != 0;
    // Both objects are released before the success test, so the early return for a singular matrix
    // does not leak them.
    if (numeric) klu_l_free_numeric(&numeric, &common);
    if (symbolic) klu_l_free_symbolic(&symbolic, &common);
    if (!ok) return {};
    // The algebraic entries of the solution are corrections to y, not rates, so they are cleared
    // before the vector is handed on as y'.
    for (std::size_t c = 0; c < n; ++c)
        if (!net.differential()[c]) g[c] = 0.0;
    return g;
}

}  // namespace

std::vector<double> LinearSystem::dense_e() const { return dense(*this, e); }
std::vector<double> LinearSystem::dense_a() const { return dense(*this, a); }
// Column k belongs to input k and has a single -1, because an input enters the residual of its row
// as minus its value. The rows that respond to an input's rate are not part of this matrix;
// frequency_response adds them itself from input_rate_rows.
std::vector<double> LinearSystem::dense_b() const {
    std::vector<double> b(size() * inputs.size(), 0.0);
    for (std::size_t k = 0; k < input_rows.size(); ++k) b[k * size() + static_cast<std::size_t>(input_rows[k])] = -1.0;
    return b;
}

// The point y is taken as given and is not checked for being an equilibrium. The result copies the
// pattern, names and point, so it can be used after the network has moved on to another state.
LinearSystem linearize(Network& net, const Netlist& nl, double t, const std::vector<double>& y) {
    LinearSystem s;
    s.time = t;
    s.point = y;
    // The continuous unknowns (the discrete ones of clocked partitions follow them).
    s.states.assign(net.unknown_names().begin(), net.unknown_names().begin() + static_cast<std::ptrdiff_t>(net.size()));
    s.differential = net.differential();
    s.colptr = net.jac_colptr();
    s.rowind = net.jac_rowind();
    std::vector<double> with_rates(s.rowind.size());
    s.a.resize(s.rowind.size());
    // A reduced network's differentiated rows read the rates (their second-order terms): 0 at an equilibrium.
    const std::vector<double> yp = net.reduction().empty() ? std::vector<double>{} : consistent_rates(net, t, y);
    // Null rates are passed both for an unreduced network and when consistent_rates found its
    // matrix singular and returned nothing.
    const double* rates = yp.empty() ? nullptr : yp.data();
    net.jacobian(t, 0.0, y.data(), s.a.data(), rates);
    net.jacobian(t, 1.0, y.data(), with_rates.data(), rates);
    s.e.resize(s.rowind.size());
    // The second Jacobian argument weights dG/dy', so this difference is E = -dG/dy', while A =
    // dG/dy. For G = 2 y' + 3 y - u the calls give 3 and 5, so A = 3, E = -2 and B = -1, and -2 y'
    // = 3 y - u is the same equation again. The minus sign in E must stay paired with the -1 in B.
    for (std::size_t k = 0; k < s.e.size(); ++k) s.e[k] = s.a[k] - with_rates[k];
    for (std::size_t k = 0; k < nl.inputs.size(); ++k) {
        s.inputs.push_back(nl.inputs[k].var.text());
        s.input_rows.push_back(static_cast<int32_t>(net.input_row(k)));
        s.input_rate_rows.push_back(net.input_rate_row(k));
    }
    // With no recorded variables every continuous unknown becomes an output. Otherwise outputs and
    // output_columns grow together, so an output number indexes both even when discrete variables
    // were skipped.
    if (nl.record.empty()) {
        s.outputs = s.states;
        for (std::size_t u = 0; u < s.size(); ++u) s.output_columns.push_back(static_cast<int32_t>(u));
    } else {
        for (const auto& r : nl.record) {
            const int32_t u = net.unknown_of(r);
            // The cast to an unsigned type makes a negative index very large, so it is skipped by
            // the same test.
            if (static_cast<std::size_t>(u) >= net.size()) continue;  // discrete: in the sampled system's state
            s.outputs.push_back(r.text());
            s.output_columns.push_back(u);
        }
    }
    return s;
}

// For lambda = -3 + 4j the magnitude is 5, so the damping ratio is 0.6, the frequency 4 / (2 pi) =
// 0.637 Hz and the time constant 1/3 s. A growing mode gets a negative damping ratio and a
// negative time constant. At lambda = 0 the ratio is set to 0 and the time constant to infinity,
// which avoids dividing by zero.
Mode mode_of(cplx lambda) {
    Mode m;
    m.eigenvalue = lambda;
    m.frequency_hz = std::abs(lambda.imag()) / (2 * std::numbers::pi);
    const double mag = std::abs(lambda);
    m.damping_ratio = mag > 0 ? -lambda.real() / mag : 0.0;
    m.time_constant = lambda.real() != 0 ? -1.0 / lambda.real() : std::numeric_limits<double>::infinity();
    return m;
}

// Solves the generalized problem A v = lambda E v, which works with a singular E: the algebraic
// unknowns then show up as infinite eigenvalues and are filtered out. The dense arrays take n * n
// doubles each, so memory and time grow much faster than in the sparse routines.
std::vector<Mode> modes(const LinearSystem& s) {
    const int n = static_cast<int>(s.size());
    std::vector<double> a = s.dense_a(), e = s.dense_e();
    // dggevx overwrites both input matrices, while participation needs the original E as its mass,
    // so a copy is kept.
    const std::vector<double> mass = e;
    const auto un = static_cast<std::size_t>(n);
    std::vector<double> ar(un), ai(un), beta(un), vl(a.size()), vr(a.size()), lscale(un), rscale(un);
    std::vector<int> iwork(un + 6), bwork(un);
    int lwork = -1, info = 0, ilo = 0, ihi = 0;
    double query = 0, abnrm = 0, bbnrm = 0, rconde = 0, rcondv = 0;
    // Permuted and scaled first: the entries of a network's pencil span many
    // decades (SI currents of a large machine beside per-unit fluxes, 1e-17
    // to 1e6), and unbalanced the rounding of the largest swamps the smallest.
    auto solve = [&](double* work) {
        dggevx_("B", "V", "V", "N", &n, a.data(), &n, e.data(), &n, ar.data(), ai.data(), beta.data(), vl.data(), &n,
                vr.data(), &n, &ilo, &ihi, lscale.data(), rscale.data(), &abnrm, &bbnrm, &rconde, &rcondv, work, &lwork,
                iwork.data(), bwork.data(), &info);
    };
    // lwork is still -1 here, which makes LAPACK only report its preferred workspace size in query
    // and leave the matrices alone. The lambda captures lwork by reference, so the second call
    // sees the real size.
    solve(&query);
    lwork = std::max(6 * n, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    solve(work.data());
    if (info != 0) throw AnalysisError("the generalized eigenvalue problem (A, E) failed (LAPACK dggevx info " +
                                       std::to_string(info) + ")");
    std::vector<Mode> out;
    for (std::size_t j = 0; j < un; ++j) {
        // The limit scales with alpha: alpha = 1e3 and beta = 1e-9 is dropped, because the limit
        // there is 1e-8. The floor of 1e-300 keeps the limit above zero when alpha is 0, so an
        // undetermined 0/0 pair is dropped as well.
        const double alpha = std::hypot(ar[j], ai[j]);
        // Infinite: beta at rounding level beside alpha (the algebraic part of the pencil).
        if (std::fabs(beta[j]) <= 1e-11 * std::max(alpha, 1e-300)) continue;
        Mode m = mode_of(cplx(ar[j], ai[j]) / beta[j]);
        m.participants = participation(eigenvector(vr, un, j, ai), eigenvector(vl, un, j, ai), mass, s.states);
        out.push_back(std::move(m));
    }
    if (out.empty())
        throw AnalysisError("E is singular with no finite modes: the linearised network has no dynamics (" +
                            std::to_string(n) + " unknowns, all of them algebraic)");
    sort_modes(out);
    return out;
}

namespace {

// The k in lambda + j 2 pi k / T whose periodic factor along v has the most
// energy in its constant harmonic, from the sampled sensitivities.
int dominant_harmonic(const std::vector<std::vector<double>>& sensitivity, const std::vector<cplx>& v, cplx lambda,
                      double period) {
    // The last sensitivity sample is the end of the period, where the periodic factor repeats its
    // starting value, so it is left out of the harmonic sum. The list must not be empty, since the
    // subtraction is unsigned.
    const std::size_t samples = sensitivity.size() - 1, n = v.size();
    std::vector<std::vector<cplx>> p(samples, std::vector<cplx>(n));
    for (std::size_t k = 0; k < samples; ++k) {
        const double t = period * static_cast<double>(k) / static_cast<double>(samples);
        const cplx decay = std::exp(-lambda * t);
        for (std::size_t i = 0; i < n; ++i) {
            cplx x = 0;
            // The sample matrix is column-major, so this is row i of S(t) v. Multiplying by
            // exp(-lambda t) removes the growth over the period and leaves the factor that repeats
            // every period.
            for (std::size_t j = 0; j < n; ++j) x += sensitivity[k][j * n + i] * v[j];
            p[k][i] = decay * x;
        }
    }
    const int half = static_cast<int>(samples / 2);
    int best = 0;
    double best_energy = -1;
    // One full set of distinguishable harmonics is tried: 8 samples give -3 to 4. With fewer than
    // two samples the loop does not run and the result is 0.
    for (int h = -half + 1; h <= half; ++h) {
        double energy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            cplx c = 0;
            for (std::size_t k = 0; k < samples; ++k)
                c += p[k][i] * std::exp(cplx(0, -2 * std::numbers::pi * h * static_cast<double>(k) / static_cast<double>(samples)));
            // The sums are not divided by the number of samples, because energies are only
            // compared with each other.
            energy += std::norm(c);
        }
        // The small margin stops rounding from deciding between equal energies: the lowest h of a
        // tie is kept. Starting from -1 lets the first harmonic be accepted even at zero energy.
        if (energy > best_energy * (1 + 1e-9)) {
            best_energy = energy;
            best = h;
        }
    }
    return best;
}

}  // namespace

namespace {

// The eigenvalues mu of a real square matrix (column-major) with their right
// eigenvectors and participation factors (identity mass).
struct Eigen {
    cplx mu;
    std::vector<cplx> v;
    std::vector<Participation> participants;
};
// The matrix is taken by value because dgeev destroys its input. Its order comes from names, so a
// must hold names.size() squared elements, and what becomes the start of the error message.
std::vector<Eigen> eigen_of(std::vector<double> a, const std::vector<std::string>& names, const char* what) {
    const int n = static_cast<int>(names.size());
    const auto un = names.size();
    std::vector<double> wr(un), wi(un), vl(a.size()), vr(a.size());
    int lwork = -1, info = 0;
    double query = 0;
    dgeev_("V", "V", &n, a.data(), &n, wr.data(), wi.data(), vl.data(), &n, vr.data(), &n, &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgeev_("V", "V", &n, a.data(), &n, wr.data(), wi.data(), vl.data(), &n, vr.data(), &n, work.data(), &lwork, &info);
    if (info != 0) throw AnalysisError(std::string(what) + "'s eigenvalues failed (LAPACK dgeev info " + std::to_string(info) + ")");
    std::vector<Eigen> out;
    for (std::size_t j = 0; j < un; ++j) {
        Eigen e{cplx(wr[j], wi[j]), eigenvector(vr, un, j, wi), {}};
        // An empty mass selects the identity in participation, as this is an ordinary eigenvalue
        // problem.
        e.participants = participation(e.v, eigenvector(vl, un, j, wi), {}, names);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// The last sample is the map over one whole period, and its eigenvalues mu give lambda = ln(mu) /
// period.
std::vector<Mode> floquet_modes(const std::vector<std::vector<double>>& sensitivity,
                                const std::vector<std::string>& names, double period) {
    std::vector<Mode> out;
    for (Eigen& e : eigen_of(sensitivity.back(), names, "the monodromy matrix")) {
        if (std::abs(e.mu) == 0) continue;  // decays within the period beyond what a double holds
        cplx lambda = std::log(e.mu) / period;
        // The logarithm fixes the imaginary part only up to multiples of 2 pi / period, so the
        // dominant harmonic picks the one to report. With a period of 0.02 s and mu = 0.5, lambda
        // is -34.7 1/s, and harmonic 1 moves it to 50 Hz.
        lambda += cplx(0, 2 * std::numbers::pi * dominant_harmonic(sensitivity, e.v, lambda, period) / period);
        Mode m = mode_of(lambda);
        m.participants = std::move(e.participants);
        out.push_back(std::move(m));
    }
    sort_modes(out);
    return out;
}

// Maps each eigenvalue z of the one-period transition matrix to s = ln(z) / period. The principal
// logarithm limits the reported frequency to half the sampling rate, so a 1 ms period gives at
// most 500 Hz; faster oscillations cannot be told apart from slower ones.
std::vector<SampledMode> sampled_modes(const std::vector<double>& phi, const std::vector<std::string>& names,
                                       double period) {
    double scale = 0;  // the largest column sum: a bound on |z|
    for (std::size_t j = 0; j < names.size(); ++j) {
        double c = 0;
        for (std::size_t i = 0; i < names.size(); ++i) c += std::fabs(phi[j * names.size() + i]);
        scale = std::max(scale, c);
    }
    std::vector<SampledMode> out;
    for (Eigen& e : eigen_of(phi, names, "the transition matrix")) {
        SampledMode m;
        // A pole at the origin to rounding: a value the next tick overwrites (deadbeat).
        if (std::abs(e.mu) <= 1e-12 * std::max(scale, 1.0)) {
            // z is set to exactly zero and the mode filled in by hand with the limits for instant
            // decay, since the logarithm of a rounding-level value would give an arbitrary rate.
            // With a column sum of 50 this covers |z| up to 5e-11.
            m.z = 0;
            m.mode.eigenvalue = -std::numeric_limits<double>::infinity();
            m.mode.frequency_hz = 0;
            m.mode.damping_ratio = 1;
            m.mode.time_constant = 0;
        } else {
            m.z = e.mu;
            m.mode = mode_of(std::log(e.mu) / period);
        }
        m.mode.participants = std::move(e.participants);
        out.push_back(std::move(m));
    }
    // The largest |z|, the slowest to decay or the fastest to grow, comes first, and deadbeat
    // poles end up last. Within a conjugate pair the positive angle leads.
    std::stable_sort(out.begin(), out.end(), [](const SampledMode& a, const SampledMode& b) {
        if (std::abs(a.z) != std::abs(b.z)) return std::abs(a.z) > std::abs(b.z);
        return std::arg(a.z) > std::arg(b.z);
    });
    return out;
}

void write_sampled_modes(const std::vector<SampledMode>& modes, std::ostream& out) {
    using zelhost::general_text;
    out << "mode  z                                  |z|           angle (rad)   s = ln(z)/T (1/s)                  "
           "frequency (Hz)  damping ratio  time constant (s)  participants\n";
    // Adding 0.0 turns a negative zero into a plain zero, so no stray minus is printed. The sign
    // of the imaginary part is written separately, which is why its absolute value follows the j.
    auto complex_text = [](cplx c) {
        return general_text(c.real() + 0.0, 10) + (c.imag() < 0 ? " - " : " + ") + "j" + general_text(std::fabs(c.imag()), 10);
    };
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const SampledMode& m = modes[i];
        // A deadbeat pole has an infinite real part, for which the usual two-part text would make
        // no sense.
        const std::string s = std::isfinite(m.mode.eigenvalue.real()) ? complex_text(m.mode.eigenvalue) : "-inf";
        out << std::left << std::setw(6) << i + 1 << std::setw(35) << complex_text(m.z) << std::setw(14)
            << general_text(std::abs(m.z), 10) << std::setw(14) << general_text(std::arg(m.z) + 0.0, 8) << std::setw(35) << s
            << std::setw(16) << general_text(m.mode.frequency_hz, 6) << std::setw(15) << general_text(m.mode.damping_ratio, 6)
            << std::setw(19) << general_text(m.mode.time_constant, 6);
        const auto& p = m.mode.participants;
        // participation sorted the shares in descending order, so stopping after four keeps the
        // largest ones.
        for (std::size_t k = 0; k < p.size() && k < 4; ++k) out << (k ? ", " : "") << p[k].state << " " << general_text(p[k].share, 2);
        out << "\n";
    }
}

void write_modes(const std::vector<Mode>& modes, std::ostream& out) {
    using zelhost::general_text;
    out << "mode  eigenvalue (1/s)                   frequency (Hz)  damping ratio  time constant (s)  participants\n";
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const Mode& m = modes[i];
        // The same sign handling as in the sampled table. The column widths below must match the
        // spacing of the header text.
        const std::string ev = general_text(m.eigenvalue.real() + 0.0, 8) + (m.eigenvalue.imag() < 0 ? " - " : " + ") +
                               "j" + general_text(std::fabs(m.eigenvalue.imag()), 8);
        out << std::left << std::setw(6) << i + 1 << std::setw(35) << ev << std::setw(16) << general_text(m.frequency_hz, 6)
            << std::setw(15) << general_text(m.damping_ratio, 6) << std::setw(19) << general_text(m.time_constant, 6);
        for (std::size_t k = 0; k < m.participants.size() && k < 4; ++k)
            out << (k ? ", " : "") << m.participants[k].state << " " << general_text(m.participants[k].share, 2);
        out << "\n";
    }
}

// Solves (j w E - A) x = B e_input + j w Bd e_input once per frequency and returns one entry of x
// for each, in the order given. input and output index the lists in s, not the unknowns directly,
// and are not range-checked. For G = 2 y' + 3 y - u this gives 1 / (3 + 2 j w), so 1/3 at zero
// frequency.
std::vector<cplx> frequency_response(const LinearSystem& s, std::size_t input, std::size_t output,
                                     const std::vector<double>& frequencies) {
    const auto n = static_cast<SuiteSparse_long>(s.size());
    std::vector<SuiteSparse_long> ap(s.colptr.begin(), s.colptr.end()), ai(s.rowind.begin(), s.rowind.end());
    klu_l_common common;
    klu_l_defaults(&common);
    // Frees the KLU objects on each way out, including the throws below. common is declared before
    // f and so outlives it, which the destructor relies on. The numeric part is complex and needs
    // the klu_zl call, while the symbolic part is shared by the real and complex versions.
    struct Factors {
        klu_l_common* c;
        klu_l_symbolic* symbolic = nullptr;
        klu_l_numeric* numeric = nullptr;
        ~Factors() {
            if (numeric) klu_zl_free_numeric(&numeric, c);
            if (symbolic) klu_l_free_symbolic(&symbolic, c);
        }
    } f{&common};
    // The pattern is the same at each frequency, so one analysis serves them all.
    f.symbolic = klu_l_analyze(n, ap.data(), ai.data(), &common);
    if (!f.symbolic) throw AnalysisError("sE - A: the sparse analysis failed (KLU status " + std::to_string(common.status) + ")");
    // KLU takes complex numbers as interleaved real and imaginary doubles, hence the doubled sizes
    // and the 2 * k indexing.
    std::vector<double> values(2 * s.e.size()), rhs(2 * s.size());
    std::vector<cplx> h;
    for (double hz : frequencies) {
        const double w = 2 * std::numbers::pi * hz;
        for (std::size_t k = 0; k < s.e.size(); ++k) {
            values[2 * k] = -s.a[k];
            values[2 * k + 1] = w * s.e[k];
        }
        // On the first frequency there are no factors yet, so ok is false and the full
        // factorisation below runs. Later frequencies reuse the pivot order, which is cheaper.
        bool ok = f.numeric ? klu_zl_refactor(ap.data(), ai.data(), values.data(), f.symbolic, f.numeric, &common) != 0
                            : false;
        // A refactorisation keeps the first pivot order; refactor anew when it has gone bad.
        if (ok && klu_zl_rcond(f.symbolic, f.numeric, &common) && common.rcond < 1e-14) ok = false;
        if (!ok) {
            if (f.numeric) klu_zl_free_numeric(&f.numeric, &common);
            f.numeric = klu_zl_factor(ap.data(), ai.data(), values.data(), f.symbolic, &common);
        }
        if (!f.numeric || common.status == KLU_SINGULAR)
            throw AnalysisError("sE - A is singular at f = " + zelhost::exact_text(hz) + " Hz: the response is unbounded there");
        // The solve leaves the previous solution in rhs, so it is rebuilt from zero for each
        // frequency.
        std::fill(rhs.begin(), rhs.end(), 0.0);
        rhs[2 * static_cast<std::size_t>(s.input_rows[input])] = -1.0;  // B e_input
        // A negative row number means the input's rate does not enter any row.
        if (const int32_t r = s.input_rate_rows.empty() ? -1 : s.input_rate_rows[input]; r >= 0)
            rhs[2 * static_cast<std::size_t>(r) + 1] = -w;  // j w Bd e_input
        klu_zl_solve(f.symbolic, f.numeric, n, 1, rhs.data(), &common);
        const auto c = static_cast<std::size_t>(s.output_columns[output]);
        h.emplace_back(rhs[2 * c], rhs[2 * c + 1]);
    }
    return h;
}

// Solves (z I - phi) x = gamma e_input with z on the unit circle, where both matrices are
// column-major and gamma has one column per input. The order n is recovered from the element count
// of phi, which must be a square number. At half the sampling rate z is -1, and above it the
// response repeats.
std::vector<cplx> sampled_frequency_response(const std::vector<double>& phi, const std::vector<double>& gamma,
                                             std::size_t input, std::size_t state, double period,
                                             const std::vector<double>& frequencies) {
    const std::size_t n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(phi.size()))));
    const int ni = static_cast<int>(n), one = 1;
    std::vector<cplx> m(n * n), x(n), h;
    std::vector<int> pivots(n);
    for (double hz : frequencies) {
        const cplx z = std::exp(cplx(0, 2 * std::numbers::pi * hz * period));
        // zgesv replaces the matrix with its LU factors and x with the solution, so both are
        // refilled for each frequency.
        for (std::size_t k = 0; k < m.size(); ++k) m[k] = -phi[k];
        for (std::size_t i = 0; i < n; ++i) m[i * n + i] += z;
        for (std::size_t i = 0; i < n; ++i) x[i] = gamma[input * n + i];
        int info = 0;
        zgesv_(&ni, &one, m.data(), &ni, pivots.data(), x.data(), &ni, &info);
        // A pivot that is tiny but not exactly zero leaves info at 0, so an overflowed or
        // undefined result is caught separately.
        if (info != 0 || !std::isfinite(std::abs(x[state])))
            throw AnalysisError("zI - Phi is singular at f = " + zelhost::exact_text(hz) + " Hz (a pole on the unit circle): the "
                                "response is unbounded there");
        h.push_back(x[state]);
    }
    return h;
}

// Spaces the points evenly in the logarithm, both ends included: from 1 to 100 with n = 3 gives 1,
// 10, 100 up to rounding. Both ends must be positive and n at least 2, because the step divides by
// n - 1.
std::vector<double> log_grid(double f1, double f2, std::size_t n) {
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i)
        f[i] = std::exp(std::log(f1) + (std::log(f2) - std::log(f1)) * static_cast<double>(i) / static_cast<double>(n - 1));
    return f;
}

}  // namespace zelsim
