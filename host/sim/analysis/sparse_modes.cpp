// The modes of a large linearisation nearest a shift: shift-invert Arnoldi
// (ARPACK, reverse communication) on the sparse pencil, memory O(n ncv).
#include <klu.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "linear.hpp"
#include "number_text.hpp"

extern "C" {
// ARPACK's real nonsymmetric driver (Fortran calling convention: the lengths of
// the character arguments follow the others; LOGICAL is a 4-byte int).
void dnaupd_(int* ido, const char* bmat, const int* n, const char* which, const int* nev, const double* tol,
             double* resid, const int* ncv, double* v, const int* ldv, int* iparam, int* ipntr, double* workd,
             double* workl, const int* lworkl, int* info, std::size_t bmat_len, std::size_t which_len);
void dneupd_(const int* rvec, const char* howmny, int* select, double* dr, double* di, double* z, const int* ldz,
             const double* sigmar, const double* sigmai, double* workev, const char* bmat, const int* n,
             const char* which, const int* nev, const double* tol, double* resid, const int* ncv, double* v,
             const int* ldv, int* iparam, int* ipntr, double* workd, double* workl, const int* lworkl, int* info,
             std::size_t howmny_len, std::size_t bmat_len, std::size_t which_len);
}

namespace zelsim {

namespace {

using cplx = std::complex<double>;

// KLU's symbolic analysis of the pencil's pattern with one real or complex
// numeric factorisation on it.
class Factors {
public:
    explicit Factors(const LinearSystem& s) : n_(static_cast<SuiteSparse_long>(s.size())), ap_(s.colptr.begin(), s.colptr.end()),
                                              ai_(s.rowind.begin(), s.rowind.end()) {
        klu_l_defaults(&common_);
        symbolic_ = klu_l_analyze(n_, ap_.data(), ai_.data(), &common_);
        if (!symbolic_)
            throw AnalysisError("A - shift E: the sparse analysis failed (KLU status " + std::to_string(common_.status) + ")");
    }
    Factors(const Factors&) = delete;
    Factors& operator=(const Factors&) = delete;
    ~Factors() {
        release();
        klu_l_free_symbolic(&symbolic_, &common_);
    }
    // False when the matrix is singular to KLU's pivots.
    bool factor_real(const std::vector<double>& values) {
        release();
        real_ = klu_l_factor(ap_.data(), ai_.data(), const_cast<double*>(values.data()), symbolic_, &common_);
        return real_ && common_.status == KLU_OK;
    }
    bool factor_complex(std::vector<double>& interleaved) {
        release();
        complex_ = klu_zl_factor(ap_.data(), ai_.data(), interleaved.data(), symbolic_, &common_);
        return complex_ && common_.status == KLU_OK;
    }
    void solve(double* x) { klu_l_solve(symbolic_, real_, n_, 1, x, &common_); }
    void solve_conjugate_transposed(double* x) { klu_zl_tsolve(symbolic_, complex_, n_, 1, x, 1, &common_); }

private:
    void release() {
        if (real_) klu_l_free_numeric(&real_, &common_);
        if (complex_) klu_zl_free_numeric(&complex_, &common_);
    }
    SuiteSparse_long n_;
    std::vector<SuiteSparse_long> ap_, ai_;
    klu_l_common common_{};
    klu_l_symbolic* symbolic_ = nullptr;
    klu_l_numeric* real_ = nullptr;
    klu_l_numeric* complex_ = nullptr;
};

// y = E x over the CSC pattern.
void multiply_e(const LinearSystem& s, const double* x, double* y) {
    std::fill(y, y + s.size(), 0.0);
    for (std::size_t c = 0; c < s.size(); ++c)
        for (auto k = static_cast<std::size_t>(s.colptr[c]); k < static_cast<std::size_t>(s.colptr[c + 1]); ++k)
            y[s.rowind[k]] += s.e[k] * x[c];
}

// Shares |conj((E^T w)_k) v_k| / sum, as the dense path takes them.
std::vector<Participation> shares(const LinearSystem& s, const std::vector<cplx>& v, const std::vector<cplx>& w) {
    std::vector<double> p(s.size());
    double total = 0;
    for (std::size_t c = 0; c < s.size(); ++c) {
        cplx etw = 0;
        for (auto k = static_cast<std::size_t>(s.colptr[c]); k < static_cast<std::size_t>(s.colptr[c + 1]); ++k)
            etw += s.e[k] * w[static_cast<std::size_t>(s.rowind[k])];
        p[c] = std::abs(std::conj(etw) * v[c]);
        total += p[c];
    }
    std::vector<Participation> out;
    if (!(total > 0) || !std::isfinite(total)) return out;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (p[k] / total >= 0.01) out.push_back({s.states[k], p[k] / total});
    std::sort(out.begin(), out.end(), [](const Participation& a, const Participation& b) { return a.share > b.share; });
    return out;
}

// The left eigenvector of lambda: two steps of inverse iteration with
// (A - mu E)^H, mu a hair off lambda (exactly on it the matrix may be singular
// to the last bit). Empty when that factorisation fails.
std::vector<cplx> left_eigenvector(const LinearSystem& s, Factors& f, cplx lambda) {
    const cplx mu = lambda + 1e-8 * (std::abs(lambda) + 1e-3);
    std::vector<double> values(2 * s.a.size());
    for (std::size_t k = 0; k < s.a.size(); ++k) {
        const cplx m = s.a[k] - mu * s.e[k];
        values[2 * k] = m.real();
        values[2 * k + 1] = m.imag();
    }
    if (!f.factor_complex(values)) return {};
    std::vector<double> w(2 * s.size());
    for (std::size_t i = 0; i < s.size(); ++i) w[2 * i] = 1.0 + 0.5 * std::sin(static_cast<double>(i));
    for (int step = 0; step < 2; ++step) {
        f.solve_conjugate_transposed(w.data());
        double norm = 0;
        for (double x : w) norm = std::max(norm, std::fabs(x));
        if (!(norm > 0) || !std::isfinite(norm)) return {};
        for (double& x : w) x /= norm;
    }
    std::vector<cplx> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = {w[2 * i], w[2 * i + 1]};
    return out;
}

struct Ritz {
    std::vector<double> re, im, vectors;  // nu of OP and its vectors (n per column, pairs as re, im)
    int converged = 0;
};

// ARPACK on OP x = (A - shift E)^-1 E x for its `nev` largest |nu|.
Ritz arnoldi(const LinearSystem& s, Factors& f, int nev) {
    const int n = static_cast<int>(s.size()), ncv = std::min(n, std::max(2 * nev + 1, 40));
    const int lworkl = 3 * ncv * ncv + 6 * ncv;
    const auto un = s.size();
    std::vector<double> resid(un), v(un * static_cast<std::size_t>(ncv)), workd(3 * un), workl(static_cast<std::size_t>(lworkl));
    std::vector<double> ex(un);
    auto op = [&](const double* x, double* y) {
        multiply_e(s, x, y);
        f.solve(y);
    };
    // A fixed start in the range of OP: reproducible, and free of the infinite modes' directions.
    std::vector<double> start(un);
    for (std::size_t i = 0; i < un; ++i) start[i] = 1.0 + 0.5 * std::sin(1.7 * static_cast<double>(i) + 0.3);
    op(start.data(), resid.data());
    if (std::none_of(resid.begin(), resid.end(), [](double x) { return x != 0; }))
        throw AnalysisError("E is singular with no finite modes: the linearised network has no dynamics (" +
                            std::to_string(n) + " unknowns, all of them algebraic)");
    int iparam[11] = {1, 0, 3000, 1, 0, 0, 1, 0, 0, 0, 0}, ipntr[14] = {};
    int ido = 0, info = 1;
    const double tol = 0;  // machine precision
    for (;;) {
        dnaupd_(&ido, "I", &n, "LM", &nev, &tol, resid.data(), &ncv, v.data(), &n, iparam, ipntr, workd.data(), workl.data(),
                &lworkl, &info, 1, 2);
        if (ido != -1 && ido != 1) break;
        op(&workd[static_cast<std::size_t>(ipntr[0] - 1)], &workd[static_cast<std::size_t>(ipntr[1] - 1)]);
    }
    // 1: out of restarts; 3: no shifts left to apply (an eigenvalue of high
    // multiplicity fills the space). Either is fine once nev have converged.
    if ((info == 1 || info == 3) && iparam[4] < nev)
        throw AnalysisError("the Arnoldi iteration converged on " + std::to_string(iparam[4]) + " of " + std::to_string(nev) +
                            " modes within " + std::to_string(iparam[2]) + " restarts; try another shift or a smaller count");
    if (info < 0 || info == 2 || info > 3) throw AnalysisError("the Arnoldi iteration failed (ARPACK dnaupd info " + std::to_string(info) + ")");
    Ritz r;
    r.re.resize(static_cast<std::size_t>(nev) + 1);
    r.im.resize(r.re.size());
    r.vectors.resize(un * r.re.size());
    std::vector<int> select(static_cast<std::size_t>(ncv));
    std::vector<double> workev(3 * static_cast<std::size_t>(ncv));
    const int rvec = 1;
    const double sigma = 0;
    dneupd_(&rvec, "A", select.data(), r.re.data(), r.im.data(), r.vectors.data(), &n, &sigma, &sigma, workev.data(), "I",
            &n, "LM", &nev, &tol, resid.data(), &ncv, v.data(), &n, iparam, ipntr, workd.data(), workl.data(), &lworkl,
            &info, 1, 1, 2);
    if (info != 0) throw AnalysisError("the Ritz vectors failed (ARPACK dneupd info " + std::to_string(info) + ")");
    r.converged = std::min(iparam[4], nev + 1);
    return r;
}

// Column j of the Ritz vectors as a complex vector (the pair of a complex nu
// is stored as re, im in columns j, j + 1, the first with Im nu > 0).
std::vector<cplx> ritz_vector(const Ritz& r, std::size_t n, std::size_t j) {
    std::vector<cplx> x(n);
    const double* c = &r.vectors[(r.im[j] < 0 ? j - 1 : j) * n];
    for (std::size_t i = 0; i < n; ++i) {
        if (r.im[j] == 0) x[i] = c[i];
        else if (r.im[j] > 0) x[i] = {c[i], c[n + i]};
        else x[i] = {c[i], -c[n + i]};
    }
    return x;
}

}  // namespace

std::vector<Mode> modes_near(const LinearSystem& s, double shift, std::size_t count) {
    const std::size_t n = s.size();
    if (count < 1 || n < 3 || count > n - 2)
        throw AnalysisError("modes near a shift: " + std::to_string(count) + " asked of " + std::to_string(n) +
                            " unknowns; from 1 to n - 2 can be found");
    Factors f(s);
    std::vector<double> shifted(s.a.size());
    for (std::size_t k = 0; k < s.a.size(); ++k) shifted[k] = s.a[k] - shift * s.e[k];
    if (!f.factor_real(shifted))
        throw AnalysisError("A - shift E is singular at shift " + zelhost::exact_text(shift) +
                            " (an eigenvalue or an algebraic loop there); give another --shift");
    const Ritz r = arnoldi(s, f, static_cast<int>(count));
    double largest = 0;
    for (int j = 0; j < r.converged; ++j) largest = std::max(largest, std::hypot(r.re[static_cast<std::size_t>(j)], r.im[static_cast<std::size_t>(j)]));
    // The count largest |nu|, and the partner of a pair the count would split.
    std::vector<std::size_t> order;
    for (std::size_t j = 0; j < static_cast<std::size_t>(r.converged); ++j) order.push_back(j);
    std::stable_sort(order.begin(), order.end(), [&r](std::size_t x, std::size_t y) {
        return std::hypot(r.re[x], r.im[x]) > std::hypot(r.re[y], r.im[y]);
    });
    std::vector<Mode> out;
    cplx last = 0;
    for (std::size_t j : order) {
        const cplx nu(r.re[j], r.im[j]);
        if (!(std::abs(nu) > 1e-11 * largest)) continue;  // infinite: the algebraic part of the pencil
        if (out.size() >= count && !(nu.imag() != 0 && nu == std::conj(last))) break;
        last = nu;
        Mode m = mode_of(shift + 1.0 / nu);
        const std::vector<cplx> w = left_eigenvector(s, f, m.eigenvalue);
        if (!w.empty()) m.participants = shares(s, ritz_vector(r, n, j), w);
        out.push_back(std::move(m));
    }
    if (out.empty()) throw AnalysisError("no finite modes near shift " + zelhost::exact_text(shift) + " (E is singular there)");
    std::stable_sort(out.begin(), out.end(), [](const Mode& a, const Mode& b) {
        if (a.eigenvalue.real() != b.eigenvalue.real()) return a.eigenvalue.real() > b.eigenvalue.real();
        return a.eigenvalue.imag() > b.eigenvalue.imag();
    });
    return out;
}

}  // namespace zelsim
