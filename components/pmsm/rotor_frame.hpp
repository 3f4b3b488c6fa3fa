// The rotor (d, q) frame shared by every permanent-magnet machine of this
// subsystem: the electrical angle, the projections of three phase quantities
// onto the d axis (sine) and the q axis (cosine), and the equations that tie
// the phase currents to the d, q and zero-sequence currents.
//
// A machine states where its quantities sit with a Layout; the equations here
// are templates over it, so each machine keeps its own numbering while the
// arithmetic (and its operation order) stays in one place.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel/component.hpp"

namespace pmsm {

// The double nearest to two thirds: the amplitude-invariant projection gain.
inline constexpr double kTwoThirds = 2.0 / 3.0;

// ---- what the machines' variables and parameters are -------------------------------
// The frame: theta = nPolePairs * angle (the angle and every speed are
// mechanical); at theta = 0 the q axis lies on phase a (cosine projection)
// and the d axis, that of the magnet, 90 electrical degrees behind it (sine
// projection). Phase currents are counted from the node into the machine, so
// 1.5 * (vd*id + vq*iq) is the electrical power the machine takes in.
inline constexpr double kNominalVoltage = 100.0;  // V
inline constexpr double kNominalCurrent = 10.0;   // A
inline constexpr double kNominalTorque = 10.0;    // N*m
inline constexpr double kNominalSpeed = 100.0;    // rad/s

constexpr zel::Variable phase_voltage(int32_t index, int phase) {
    constexpr const char* names[] = {"va", "vb", "vc"};
    constexpr const char* meanings[] = {"potential of the phase a terminal", "potential of the phase b terminal",
                                        "potential of the phase c terminal"};
    return {index, names[phase], zel::VarKind::Across, "V", meanings[phase], kNominalVoltage};
}
constexpr zel::Variable phase_current(int32_t index, int phase) {
    constexpr const char* names[] = {"ia", "ib", "ic"};
    constexpr const char* meanings[] = {"phase a current, counted from the node into the machine",
                                        "phase b current, counted from the node into the machine",
                                        "phase c current, counted from the node into the machine"};
    return {index, names[phase], zel::VarKind::ThroughIn, "A", meanings[phase], kNominalCurrent};
}
constexpr zel::Variable d_current(int32_t index) {
    return {index, "id", zel::VarKind::State, "A", "d-axis (magnet axis) stator current, sine projection of the phase currents",
            kNominalCurrent};
}
constexpr zel::Variable q_current(int32_t index) {
    return {index, "iq", zel::VarKind::State, "A", "q-axis stator current, cosine projection of the phase currents",
            kNominalCurrent};
}
constexpr zel::Variable zero_sequence_current(int32_t index) {
    return {index, "i0", zel::VarKind::Internal, "A", "zero-sequence current (2/3)(m_a ia + m_b ib + m_c ic)",
            kNominalCurrent};
}
constexpr zel::Variable q_current_copy(int32_t index) {
    return {index, "iq_out", zel::VarKind::Output, "A", "copy of the q-axis current iq", kNominalCurrent};
}
constexpr zel::Variable d_current_copy(int32_t index) {
    return {index, "id_out", zel::VarKind::Output, "A", "copy of the d-axis current id", kNominalCurrent};
}

// Parameters every machine of the family looks up.
inline constexpr zel::Parameter pole_pairs_parameter{
    "nPolePairs", 1, "1", "number of pole pairs p: electrical angle and speed are p times the mechanical ones"};
inline constexpr zel::Parameter magnet_flux_parameter{
    "pm_flux_linkage", 1, "Wb", "flux linkage of the permanent magnet with the stator, on the d axis (peak per phase)"};
inline constexpr zel::Parameter stator_param_parameter{
    "stator_param", 1, "1", "stator parameterisation option of the source model; stored, read by no method", false};
inline constexpr zel::Parameter ld_parameter{"Ld", 1, "H", "d-axis stator inductance"};
inline constexpr zel::Parameter lq_parameter{"Lq", 1, "H", "q-axis stator inductance"};
inline constexpr zel::Parameter rs_parameter{"Rs", 1, "Ohm", "stator resistance per phase"};
inline constexpr zel::Parameter initial_currents_parameter{
    "initial_currents", 2, "A",
    "initial d- and q-axis currents; stored, read by no method (initial values are the host's)", false};
inline constexpr zel::Parameter initial_angle_parameter{
    "angular_position0", 1, "rad",
    "initial rotor angle; stored, read by no method (the transform takes the angle without offset)", false};
inline constexpr zel::Parameter shift_parameter{
    "shift_3ph", 3, "rad", "displacements of phases a, b, c in the d/q projections, normally 0, -2pi/3, +2pi/3"};
inline constexpr zel::Parameter mat_parameter{
    "mat", 3, "1", "weights m_a, m_b, m_c of the phase currents in the zero-sequence current i0"};
inline constexpr zel::Parameter node_temperature_parameter{
    "N.Temperature", 1, "K", "temperature of the N node; stored, read by no method", false};
inline constexpr zel::Parameter node_gmin_parameter{
    "N.GMIN", 1, "1/Ohm", "leakage conductance of the N node; stored, read by no method", false};

// Variable indices and parameter slots of the three-phase side of a machine.
struct Layout {
    int32_t n;           // N, the length of every coefficient row
    int32_t v;           // first of the three phase voltages (a, b, c)
    int32_t id, iq, i0;  // d-axis, q-axis and zero-sequence currents
    int32_t i;           // first of the three phase currents (a, b, c)
    int32_t angle;       // mechanical rotor angle
    int32_t pole_pairs;  // slot of nPolePairs
    int32_t shift;       // first slot of shift_3ph
    int32_t mat;         // first slot of mat
};

// theta = p * angle.
inline double electrical_angle(double pole_pairs, double angle) { return pole_pairs * angle; }

// Pd(u) = k * (sin(theta + s_a)*u_a + sin(theta + s_b)*u_b + sin(theta + s_c)*u_c).
inline double project_d(double theta, const double* s, const double* u) {
    return kTwoThirds * (std::sin(theta + s[0]) * u[0] + std::sin(theta + s[1]) * u[1] + std::sin(theta + s[2]) * u[2]);
}
// Pq(u) = k * (cos(theta + s_a)*u_a + cos(theta + s_b)*u_b + cos(theta + s_c)*u_c).
inline double project_q(double theta, const double* s, const double* u) {
    return kTwoThirds * (std::cos(theta + s[0]) * u[0] + std::cos(theta + s[1]) * u[1] + std::cos(theta + s[2]) * u[2]);
}

// dPd/du and dPq/du: k * sin(theta + s_j) and k * cos(theta + s_j), j = a, b, c.
inline void d_gains(double theta, const double* s, double* out) {
    for (int j = 0; j < 3; ++j) out[j] = kTwoThirds * std::sin(theta + s[j]);
}
inline void q_gains(double theta, const double* s, double* out) {
    for (int j = 0; j < 3; ++j) out[j] = kTwoThirds * std::cos(theta + s[j]);
}

// The frame of one evaluation: theta from the rotor angle and the pole pairs.
template <Layout L>
struct Frame {
    double p, theta;
    const double* s;
    const double* x;
    explicit Frame(const zel::Args& a)
        : p(a.p[L.pole_pairs]), theta(electrical_angle(p, a.x[L.angle])), s(a.p + L.shift), x(a.x) {}
    double vd() const { return project_d(theta, s, x + L.v); }
    double vq() const { return project_q(theta, s, x + L.v); }
    double id_of_phases() const { return project_d(theta, s, x + L.i); }
    double iq_of_phases() const { return project_q(theta, s, x + L.i); }
};

// ---- the phase currents ------------------------------------------------------------
// i_a + i_b + i_c = 0:  -x[i] - x[i+1] - x[i+2] = 0.
template <Layout L>
void phase_sum_row(const double*, double* row) {
    zel::clear_row<L.n>(row);
    row[L.i] = -1.0;
    row[L.i + 1] = -1.0;
    row[L.i + 2] = -1.0;
}
template <Layout L>
inline constexpr zel::IndexList phase_sum_pattern = zel::list<L.i, L.i + 1, L.i + 2>;

// iq = Pq(i):  F = x[iq] - Pq(i).  By x[iq], the phase currents and the angle
// (dPq/dangle = -p * Pd).
template <Layout L>
double q_current_residual(const zel::Args& a) {
    const Frame<L> f(a);
    return a.x[L.iq] - f.iq_of_phases();
}
template <Layout L>
void q_current_jacobian(const zel::Args& a, double* out) {
    const Frame<L> f(a);
    out[0] = 1.0;
    q_gains(f.theta, f.s, out + 1);
    for (int j = 1; j <= 3; ++j) out[j] = -out[j];
    out[4] = f.p * f.id_of_phases();
}
template <Layout L>
inline constexpr zel::IndexList q_current_pattern = zel::list<L.iq, L.i, L.i + 1, L.i + 2, L.angle>;

// id = Pd(i):  F = x[id] - Pd(i).  dPd/dangle = p * Pq.
template <Layout L>
double d_current_residual(const zel::Args& a) {
    const Frame<L> f(a);
    return a.x[L.id] - f.id_of_phases();
}
template <Layout L>
void d_current_jacobian(const zel::Args& a, double* out) {
    const Frame<L> f(a);
    out[0] = 1.0;
    d_gains(f.theta, f.s, out + 1);
    for (int j = 1; j <= 3; ++j) out[j] = -out[j];
    out[4] = -(f.p * f.iq_of_phases());
}
template <Layout L>
inline constexpr zel::IndexList d_current_pattern = zel::list<L.id, L.i, L.i + 1, L.i + 2, L.angle>;

// i0 = k * (m_a*i_a + m_b*i_b + m_c*i_c):  x[i0] - k*m_a*x[i] - ... = 0.
template <Layout L>
void zero_sequence_row(const double* p, double* row) {
    zel::clear_row<L.n>(row);
    row[L.i0] = 1.0;
    for (int32_t j = 0; j < 3; ++j) row[L.i + j] = -kTwoThirds * p[L.mat + j];
}
template <Layout L>
inline constexpr zel::IndexList zero_sequence_pattern = zel::list<L.i0, L.i, L.i + 1, L.i + 2>;

// ---- copies of one variable into another -------------------------------------------
// x[to] = x[from]:  x[to] - x[from] = 0.
template <int32_t N, int32_t To, int32_t From>
void copy_row(const double*, double* row) {
    zel::clear_row<N>(row);
    row[To] = 1.0;
    row[From] = -1.0;
}
// x[a] = -x[b]:  -x[a] - x[b] = 0.
template <int32_t N, int32_t A, int32_t B>
void negated_copy_row(const double*, double* row) {
    zel::clear_row<N>(row);
    row[A] = -1.0;
    row[B] = -1.0;
}

// ---- checks with constant operands ------------------------------------------------
// The machines' non-zero checks on numeric constants: their modes are fixed at 1.
inline void constant_check_modes(const zel::Args&, int32_t* m) {
    m[0] = 1;
    m[1] = 1;
}
// Every assertion of these machines holds exactly when its own mode is set.
template <int32_t Count>
void results_from_modes(const zel::Args& a, int32_t* r) {
    for (int32_t k = 0; k < Count; ++k) r[k] = a.mode[k] != 0 ? 1 : 0;
}

// The constant derivative coefficient -1.0 of an angle or speed integration.
inline double minus_one(const zel::Args&) { return -1.0; }

}  // namespace pmsm
