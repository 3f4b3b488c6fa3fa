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

inline constexpr Variable variables[] = {
    {kSpeed, "w_pu"},    {kVmag, "v_pu"},     {kFdP, "v_fdp"},   {kFdN, "v_fdn"},  {kW1, "w1"},
    {kW2, "w2"},         {8, "va"},           {9, "vb"},          {10, "vc"},        {11, "ia"},
    {12, "ib"},          {13, "ic"},          {kPsiD, "psid"},    {kPsiQ, "psiq"},   {kPsiFd, "psifd"},
    {kPsi1d, "psi1d"},   {kPsi1q, "psi1q"},   {kPsi2q, "psi2q"},  {kIfd, "ifd"},     {kI1d, "i1d"},
    {kI1q, "i1q"},       {kI2q, "i2q"},       {kTorque, "torque"}, {kAngle, "angle"},
};

// ---- parameters --------------------------------------------------------------
// The block layout is positional: every name is looked up and stored, also
// those that no method reads, so that the later slots keep their places.
inline constexpr Parameter parameters[] = {
    {"SRated"},
    {"VRated"},
    {"FRated"},
    {"nPolePairs"},
    {"baseIfd"},
    {"Lad"},
    {"Laq"},
    {"Ll"},
    {"Ra"},
    {"Lfd"},
    {"Rfd"},
    {"L1d"},
    {"R1d"},
    {"L1q"},
    {"R1q"},
    {"L2q"},
    {"R2q"},
    {"angular_position0"},
    {"pu_psid0"},
    {"pu_psiq0"},
    {"pu_psifd0"},
    {"pu_psi1d0"},
    {"pu_psi1q0"},
    {"pu_psi2q0"},
    {"shift_3ph", 3},
    {"oneOverOmega"},
    {"Ld"},
    {"Lq"},
    {"Lffd"},
    {"Lf1d"},
    {"L11d"},
    {"L11q"},
    {"L22q"},
    {"base_v"},
    {"base_i"},
    {"base_torque"},
    {"base_wMechanical"},
    {"base_rotor_circuit_efd"},
    {"base_rotor_circuit_ifd"},
    {"fd_p.Temperature"},
    {"fd_p.GMIN"},
    {"fd_n.Temperature"},
    {"fd_n.GMIN"},
    {"N.Temperature"},
    {"N.GMIN"},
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
