// Small-signal analysis of a Network at an operating point (t, y):
//
//   E dx/dt = A x + B u,   y_out = C x + D u
//
// with x the unknowns, u the netlist's [[input]] values (their time functions
// frozen at t) and y_out the recorded variables. Linearising G(t, y, y', u) = 0
// gives G_y dy + G_y' dy' + G_u du = 0, so
//   E = -dG/dy',  A = dG/dy,  B = dG/du,  C selects the recorded unknowns, D = 0.
// On a component row G = F(x) - m y' this is E = m, A = dF/dx; an input row
// y_k - u_k = 0 has A = 1 at y_k and B = -1. E and A come from the plug-ins'
// analytic Jacobians (Network::jacobian at cj = 0 and 1), with no differencing.
#pragma once

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "network.hpp"

namespace zelsim {

// An analysis that cannot be carried out (exit 1 of the commands).
struct AnalysisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LinearSystem {
    double time = 0;
    std::vector<double> point;  // y at the operating point
    std::vector<std::string> states, inputs, outputs;
    std::vector<bool> differential;        // by unknown: its derivative appears
    std::vector<int64_t> colptr, rowind;   // the shared CSC pattern of E and A (n x n)
    std::vector<double> e, a;              // their values on it
    std::vector<int32_t> input_rows;       // B: column k is -1 at row input_rows[k] (B = dG/du)
    // Bd: column k is -1 at row input_rate_rows[k] (dG/d(du/dt)), none where -1: an
    // input whose rate a reduced network's differentiated row reads (E dx/dt = A x + B u + Bd du/dt).
    std::vector<int32_t> input_rate_rows;
    std::vector<int32_t> output_columns;   // C: row j is 1 at column output_columns[j]; D = 0
    // About a periodic orbit (period > 0): E, A, B, C at its start, and the
    // monodromy matrix over the differential unknowns named here.
    double period = 0;
    std::vector<std::string> monodromy_states;
    std::vector<double> monodromy;         // column-major
    // Of a network with clocks (sample_period > 0): the discrete-time system
    // x_{k+1} = Phi x_k + Gamma u_k over one common period of its clocks, x the
    // state just after a tick (sampled_map.hpp), u the inputs held over the period.
    double sample_period = 0;
    std::vector<std::string> sampled_states;
    std::vector<double> sampled_point, phi, gamma;  // x at the point; Phi (N x N), Gamma (N x m), column-major
    std::size_t size() const { return states.size(); }
    std::vector<double> dense_e() const;   // column-major n x n
    std::vector<double> dense_a() const;
    std::vector<double> dense_b() const;   // column-major n x m
};

// Linearises at (t, y); outputs are the netlist's record list (every unknown when empty), those of the
// continuous part (a discrete unknown is a state of the sampled system, sampled_map.hpp).
LinearSystem linearize(Network& net, const Netlist& nl, double t, const std::vector<double>& y);

struct Participation {
    std::string state;
    double share;  // |p_k| / sum |p|: 1 in all over the states
};
struct Mode {
    std::complex<double> eigenvalue;  // 1/s
    double frequency_hz;              // |Im| / 2 pi
    double damping_ratio;             // -Re / |lambda| (1 for a real negative mode, -1 for a real positive one)
    double time_constant;             // -1 / Re, infinite for Re = 0
    std::vector<Participation> participants;  // largest first, those of at least 1 % share
};

// Filled in from the eigenvalue alone.
Mode mode_of(std::complex<double> lambda);

// The finite generalized eigenvalues of (A, E), least damped first (largest
// real part first, then smaller frequency), with participation factors
// p_k = conj((E^H w)_k) v_k / (w^H E v) from the right (v) and left (w)
// eigenvectors. Throws AnalysisError when the pencil has no finite eigenvalue.
std::vector<Mode> modes(const LinearSystem& sys);

// The `count` finite eigenvalues of (A, E) nearest the real `shift`, least
// damped first, without a dense matrix: ARPACK's Arnoldi iteration on
// OP = (A - shift E)^-1 E, with A - shift E factored once by KLU. An eigenvalue
// nu of OP is lambda = shift + 1 / nu; the infinite ones (nu = 0) never come
// up among the largest nu. Participation factors as for `modes`, from the
// Ritz vectors and left eigenvectors by inverse iteration with (A - lambda E)^H.
// A complex pair is never split (count + 1 modes then). 1 <= count <= n - 2.
// Throws AnalysisError when A - shift E is singular (shift is an eigenvalue)
// or the iteration does not converge.
std::vector<Mode> modes_near(const LinearSystem& sys, double shift, std::size_t count);

// Floquet modes of a periodic orbit from the sensitivities over one period,
// sensitivity[k] = d x(t0 + k T / N) / d x(t0) for k = 0 .. N (column-major,
// the last the monodromy matrix): the exponents lambda = ln(mu) / T of the
// monodromy's eigenvalues mu, least damped first, with participation factors
// from its right and left eigenvectors. Of the exponents lambda + j 2 pi k / T,
// which the monodromy cannot tell apart, the one taken is that for which the
// periodic factor e^{-lambda t} x(t) of the mode's solution is dominated by
// its constant harmonic: in states that are steady on the orbit (rotor-frame
// currents) that is the mode's own frequency.
std::vector<Mode> floquet_modes(const std::vector<std::vector<double>>& sensitivity,
                                const std::vector<std::string>& names, double period);

void write_modes(const std::vector<Mode>& modes, std::ostream& out);

// A pole z of a sampled system with its continuous equivalent s = ln(z) / T
// (the eigenvalue of `mode`; the principal logarithm: |Im s| <= pi / T).
struct SampledMode {
    std::complex<double> z;
    Mode mode;  // z = 0 (to rounding, deadbeat): s = -inf, damping 1, time constant 0
};
// The eigenvalues of the transition matrix phi (column-major, over the named
// states) over the period T, least damped (largest |z|) first, with
// participation factors from its right and left eigenvectors.
std::vector<SampledMode> sampled_modes(const std::vector<double>& phi, const std::vector<std::string>& names,
                                       double period);
void write_sampled_modes(const std::vector<SampledMode>& modes, std::ostream& out);

// H(e^{j 2 pi f T}) = e_state^T (zI - Phi)^{-1} Gamma e_input of the sampled
// system x_{k+1} = Phi x_k + Gamma u_k (Phi n x n, Gamma n x m, column-major)
// at each frequency, by a dense complex LU (LAPACK zgesv). Throws
// AnalysisError when zI - Phi is singular at some frequency.
std::vector<std::complex<double>> sampled_frequency_response(const std::vector<double>& phi,
                                                             const std::vector<double>& gamma, std::size_t input,
                                                             std::size_t state, double period,
                                                             const std::vector<double>& frequencies_hz);

// H(j 2 pi f) = C (sE - A)^{-1} B + D for one input and one output at each
// frequency, by a sparse complex LU (KLU) of sE - A: the symbolic analysis is
// made once and the numeric factorisation is refactored per frequency.
// Throws AnalysisError when sE - A is singular at some frequency.
std::vector<std::complex<double>> frequency_response(const LinearSystem& sys, std::size_t input, std::size_t output,
                                                     const std::vector<double>& frequencies_hz);

// n points from f1 to f2 evenly spaced in log f (f1, f2 > 0, n >= 2).
std::vector<double> log_grid(double f1, double f2, std::size_t n);

}  // namespace zelsim
