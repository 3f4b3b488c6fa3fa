// Tresvale.sm: the variable and parameter layout of the wound-field
// synchronous machine (per-unit d/q model with a field winding, one d-axis and
// two q-axis damper windings).
#pragma once

#include "zel/component.hpp"

namespace sm {
using namespace zel;

inline constexpr int32_t N = 26;

// ---- variables -------------------------------------------------------------
// x[0] and x[1] belong to the group but no method reads them.
inline constexpr int32_t kSpeed = 2;     // rotor speed, per unit
inline constexpr int32_t kVmag = 3;      // stator voltage magnitude, per unit
inline constexpr int32_t kFdP = 4;       // field terminal fd_p voltage
inline constexpr int32_t kFdN = 5;       // field terminal fd_n voltage
inline constexpr int32_t kW1 = 6;        // first mechanical terminal angular velocity
inline constexpr int32_t kW2 = 7;        // second mechanical terminal angular velocity
inline constexpr int32_t kV0 = 8;        // phase voltages x[8], x[9], x[10]
inline constexpr int32_t kI0 = 11;       // phase currents x[11], x[12], x[13]
inline constexpr int32_t kPsiD = 14;     // stator flux linkages, per unit
inline constexpr int32_t kPsiQ = 15;
inline constexpr int32_t kPsiFd = 16;    // field flux linkage, per unit
inline constexpr int32_t kPsi1d = 17;    // damper flux linkages, per unit
inline constexpr int32_t kPsi1q = 18;
inline constexpr int32_t kPsi2q = 19;
inline constexpr int32_t kIfd = 20;      // field current, physical units
inline constexpr int32_t kI1d = 21;      // damper currents, per unit
inline constexpr int32_t kI1q = 22;
inline constexpr int32_t kI2q = 23;
inline constexpr int32_t kTorque = 24;   // electromagnetic torque, physical units
inline constexpr int32_t kAngle = 25;    // mechanical rotor angle

// Typical magnitudes of a machine of some tens of kVA; per-unit values are 1.
inline constexpr double kNominalVoltage = 300.0;      // V, stator phase peak
inline constexpr double kNominalCurrent = 100.0;      // A, stator phase peak
inline constexpr double kNominalFieldVoltage = 100.0;  // V
inline constexpr double kNominalFieldCurrent = 10.0;   // A
inline constexpr double kNominalTorque = 100.0;        // N*m
inline constexpr double kNominalSpeed = 100.0;         // rad/s

// The frame: theta = nPolePairs * angle; at theta = 0 the d axis lies on
// phase a (cosine projection) and the q axis 90 electrical degrees ahead of
// it. Phase currents are counted from the node into the machine; the d/q
// currents are the projections of the currents out of it (generator
// counting), so the torque is positive when the machine generates.
inline constexpr Variable variables[] = {
    {kSpeed, "w_pu", VarKind::Output, "1", "rotor speed per unit, (w1 - w2) / base_wMechanical", 1.0},
    {kVmag, "v_pu", VarKind::Output, "1", "magnitude of the stator voltage per unit, sqrt(vd^2 + vq^2)", 1.0},
    {kFdP, "v_fdp", VarKind::Across, "V", "potential of the field terminal fd_p", kNominalFieldVoltage},
    {kFdN, "v_fdn", VarKind::Across, "V", "potential of the field terminal fd_n", kNominalFieldVoltage},
    {kW1, "w1", VarKind::Across, "rad/s", "angular velocity of the rotor flange (mechanical)", kNominalSpeed},
    {kW2, "w2", VarKind::Across, "rad/s", "angular velocity of the housing flange; the rotor turns at w1 - w2",
     kNominalSpeed},
    {8, "va", VarKind::Across, "V", "potential of the phase a terminal", kNominalVoltage},
    {9, "vb", VarKind::Across, "V", "potential of the phase b terminal", kNominalVoltage},
    {10, "vc", VarKind::Across, "V", "potential of the phase c terminal", kNominalVoltage},
    {11, "ia", VarKind::ThroughIn, "A", "phase a current, counted from the node into the machine", kNominalCurrent},
    {12, "ib", VarKind::ThroughIn, "A", "phase b current, counted from the node into the machine", kNominalCurrent},
    {13, "ic", VarKind::ThroughIn, "A", "phase c current, counted from the node into the machine", kNominalCurrent},
    {kPsiD, "psid", VarKind::State, "1", "d-axis stator flux linkage, per unit", 1.0},
    {kPsiQ, "psiq", VarKind::State, "1", "q-axis stator flux linkage, per unit", 1.0},
    {kPsiFd, "psifd", VarKind::State, "1", "field winding flux linkage, per unit", 1.0},
    {kPsi1d, "psi1d", VarKind::State, "1", "d-axis damper flux linkage, per unit", 1.0},
    {kPsi1q, "psi1q", VarKind::State, "1", "first q-axis damper flux linkage, per unit", 1.0},
    {kPsi2q, "psi2q", VarKind::State, "1", "second q-axis damper flux linkage, per unit", 1.0},
    {kIfd, "ifd", VarKind::ThroughIn, "A", "field current, counted into the machine at fd_p (it leaves at fd_n)",
     kNominalFieldCurrent},
    {kI1d, "i1d", VarKind::Internal, "1", "d-axis damper current, per unit", 1.0},
    {kI1q, "i1q", VarKind::Internal, "1", "first q-axis damper current, per unit", 1.0},
    {kI2q, "i2q", VarKind::Internal, "1", "second q-axis damper current, per unit", 1.0},
    {kTorque, "torque", VarKind::ThroughIn, "N*m",
     "electromagnetic torque, counted into the machine at the w1 flange (it leaves at w2); positive generating",
     kNominalTorque},
    {kAngle, "angle", VarKind::State, "rad", "mechanical rotor angle, der(angle) = w1 - w2; theta = nPolePairs * angle",
     1.0},
};

// ---- parameters --------------------------------------------------------------
// The block layout is positional: every name is looked up and stored, also
// those that no method reads, so that the later slots keep their places.
// Inductances and resistances are per unit on the machine's bases; the
// derived inductances and the bases arrive as parameters like the others.
inline constexpr Parameter parameters[] = {
    {"SRated", 1, "VA", "rated apparent power; stored, read by no method", false},
    {"VRated", 1, "V", "rated line-to-line rms voltage; stored, read by no method", false},
    {"FRated", 1, "Hz", "rated frequency; stored, read by no method", false},
    {"nPolePairs", 1, "1", "number of pole pairs p: the electrical angle is p times the rotor angle"},
    {"baseIfd", 1, "A", "field current base of the source model; stored, read by no method", false},
    {"Lad", 1, "1", "d-axis magnetising inductance, per unit"},
    {"Laq", 1, "1", "q-axis magnetising inductance, per unit"},
    {"Ll", 1, "1", "stator leakage inductance, per unit; stored, read by no method (Ld, Lq arrive whole)", false},
    {"Ra", 1, "1", "stator resistance, per unit"},
    {"Lfd", 1, "1", "field leakage inductance, per unit; stored, read by no method (Lffd arrives whole)", false},
    {"Rfd", 1, "1", "field winding resistance, per unit"},
    {"L1d", 1, "1", "d-axis damper leakage inductance, per unit; stored, read by no method", false},
    {"R1d", 1, "1", "d-axis damper resistance, per unit"},
    {"L1q", 1, "1", "first q-axis damper leakage inductance, per unit; stored, read by no method", false},
    {"R1q", 1, "1", "first q-axis damper resistance, per unit"},
    {"L2q", 1, "1", "second q-axis damper leakage inductance, per unit; stored, read by no method", false},
    {"R2q", 1, "1", "second q-axis damper resistance, per unit"},
    {"angular_position0", 1, "rad",
     "initial rotor angle; stored, read by no method (the transform takes the angle without offset)", false},
    {"pu_psid0", 1, "1", "initial d-axis stator flux linkage, per unit; stored, read by no method", false},
    {"pu_psiq0", 1, "1", "initial q-axis stator flux linkage, per unit; stored, read by no method", false},
    {"pu_psifd0", 1, "1", "initial field flux linkage, per unit; stored, read by no method", false},
    {"pu_psi1d0", 1, "1", "initial d-axis damper flux linkage, per unit; stored, read by no method", false},
    {"pu_psi1q0", 1, "1", "initial first q-axis damper flux linkage, per unit; stored, read by no method", false},
    {"pu_psi2q0", 1, "1", "initial second q-axis damper flux linkage, per unit; stored, read by no method", false},
    {"shift_3ph", 3, "rad", "displacements of phases a, b, c in the d/q projections, normally 0, -2pi/3, +2pi/3"},
    {"oneOverOmega", 1, "s", "reciprocal of the base electrical angular frequency: the time scale of the flux equations"},
    {"Ld", 1, "1", "d-axis synchronous inductance, per unit (Lad + Ll)"},
    {"Lq", 1, "1", "q-axis synchronous inductance, per unit (Laq + Ll)"},
    {"Lffd", 1, "1", "field self inductance, per unit (Lad + Lfd)"},
    {"Lf1d", 1, "1", "mutual inductance of the field and the d-axis damper, per unit"},
    {"L11d", 1, "1", "d-axis damper self inductance, per unit (Lad + L1d)"},
    {"L11q", 1, "1", "first q-axis damper self inductance, per unit (Laq + L1q)"},
    {"L22q", 1, "1", "second q-axis damper self inductance, per unit (Laq + L2q)"},
    {"base_v", 1, "V", "stator voltage base (peak phase voltage)"},
    {"base_i", 1, "A", "stator current base (peak phase current)"},
    {"base_torque", 1, "N*m", "torque base"},
    {"base_wMechanical", 1, "rad/s", "mechanical angular velocity base"},
    {"base_rotor_circuit_efd", 1, "V", "field voltage base"},
    {"base_rotor_circuit_ifd", 1, "A", "field current base"},
    {"fd_p.Temperature", 1, "K", "temperature of the fd_p terminal; stored, read by no method", false},
    {"fd_p.GMIN", 1, "1/Ohm", "leakage conductance of the fd_p terminal; stored, read by no method", false},
    {"fd_n.Temperature", 1, "K", "temperature of the fd_n terminal; stored, read by no method", false},
    {"fd_n.GMIN", 1, "1/Ohm", "leakage conductance of the fd_n terminal; stored, read by no method", false},
    {"N.Temperature", 1, "K", "temperature of the N node; stored, read by no method", false},
    {"N.GMIN", 1, "1/Ohm", "leakage conductance of the N node; stored, read by no method", false},
};
static_assert(block_length(parameters) == 47, "the parameter block holds 47 doubles");

inline constexpr int32_t kPolePairs = slot_of(parameters, "nPolePairs");
inline constexpr int32_t kLad = slot_of(parameters, "Lad");
inline constexpr int32_t kLaq = slot_of(parameters, "Laq");
inline constexpr int32_t kRa = slot_of(parameters, "Ra");
inline constexpr int32_t kRfd = slot_of(parameters, "Rfd");
inline constexpr int32_t kR1d = slot_of(parameters, "R1d");
inline constexpr int32_t kR1q = slot_of(parameters, "R1q");
inline constexpr int32_t kR2q = slot_of(parameters, "R2q");
inline constexpr int32_t kShift = slot_of(parameters, "shift_3ph");  // three slots
inline constexpr int32_t kOneOverOmega = slot_of(parameters, "oneOverOmega");
inline constexpr int32_t kLd = slot_of(parameters, "Ld");
inline constexpr int32_t kLq = slot_of(parameters, "Lq");
inline constexpr int32_t kLffd = slot_of(parameters, "Lffd");
inline constexpr int32_t kLf1d = slot_of(parameters, "Lf1d");
inline constexpr int32_t kL11d = slot_of(parameters, "L11d");
inline constexpr int32_t kL11q = slot_of(parameters, "L11q");
inline constexpr int32_t kL22q = slot_of(parameters, "L22q");
inline constexpr int32_t kBaseV = slot_of(parameters, "base_v");
inline constexpr int32_t kBaseI = slot_of(parameters, "base_i");
inline constexpr int32_t kBaseTorque = slot_of(parameters, "base_torque");
inline constexpr int32_t kBaseW = slot_of(parameters, "base_wMechanical");
inline constexpr int32_t kBaseEfd = slot_of(parameters, "base_rotor_circuit_efd");
inline constexpr int32_t kBaseIfd = slot_of(parameters, "base_rotor_circuit_ifd");

}  // namespace sm
