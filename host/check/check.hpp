// The conformance check of one plug-in (what `zelhost check` runs, in a child
// process per plug-in). It loads nothing itself: give it a loaded Plugin.
//
// What it verifies, each departure one Finding:
//  entry        zelFunction stores a non-null register_group in the third field
//               and touches neither the host fields nor anything past the record;
//  declaration  every protocol violation the recording builder saw (order of
//               steps 1-8, slots per form, sizes followed by their methods, null
//               tables with counts, range index = equation number, ...); a second
//               registration makes exactly the same calls with the same
//               pointers; no setup without parameters; no table on register_group's
//               stack (the load refuses it: the finding "declaration: ...");
//  manifest     each field of the entry the declaration contradicts
//               (manifest_mismatches; x[0] and x[1] named as variables
//               included), both values named; the check goes on;
//  tables       equation, zero-crossing and assertion ranges name the component
//               (or are "" with zeros), reserved 0, begin <= end; zero-crossing
//               infos: empty non-null strings, kinds 0..2, consecutive ranges
//               whose counts add up to the range count; assertion infos: range
//               count 1, first range = own index, kinds 0/1, a message and
//               identifier of the catalogue, errors before warnings;
//  lists        slots 1, 7, 9, 11 and group 15 end with -1 within N+1 entries,
//               ascend strictly, never name x[0] or x[1] or an index >= N;
//               slots 1, 9, 15 write only -1; linear: slot 7 empty; nonlinear:
//               slot 7 = slot 11; lists and flags read no input (called with
//               null fields); slot 4 writes the byte 1, slot 6 the byte 0;
//  setup        (with no parameters, random positive and random mixed-sign
//               values, deterministic seed) one vql_calloc(1, 8 x block
//               length), each parameter looked up once in manifest order, the
//               block holds exactly the values supplied (0.0 where absent),
//               and no slot of it holds none of them (a vector copied short);
//               cleanup frees exactly that block; with vql_calloc failing setup
//               returns null;
//  methods      at random points (x[0], x[1] NaN): every output fenced by
//               canaries (overrun, underrun, unwritten entries); groups without
//               modes / parameters get null pointers; x[0] and x[1] reach no
//               output; calls repeat bit for bit; no method allocates; modes and
//               assertion results are 0 or 1; GRP_MODES ignores the modes passed,
//               GRP_ASSERTS reads only modes (also under random mode vectors),
//               EQN_DERIV_VALUES at most the block, fenced to the manifest's
//               derivative list, no coefficient 0.0 under every parameter set;
//               a linear row's non-zero entries are all in its slot-11 list, no
//               listed entry is 0.0 under every parameter set;
//  derivatives  (random non-zero parameters) Jacobian values agree with central
//               differences of the residual, modes frozen, at points where every
//               assertion holds and no mode changes within the step, relative
//               tolerances, each disagreement confirmed at nearby points; the
//               residual does not change with variables its pattern omits;
//  branches     across a point where the live modes change, the residual and
//               Jacobian evaluated with the modes held fixed do not jump: they
//               follow the modes passed in, not the variables; with one mode
//               held out of step with the variables, the Jacobian still agrees
//               with central differences of the residual at those modes;
//  finiteness   every output is finite at finite variables and parameters;
//  block        read-only while methods run (its own pages; a write ends the
//               check with a report naming it); setup looks parameters up
//               only after vql_calloc;
//  output       (zelhost check) the plug-in prints nothing: the child's stdout
//               and stderr are captured, and anything there is a finding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loader.hpp"

namespace zelhost {

struct Finding {
    std::string plugin;  // deliverable name (or file name)
    std::string where;   // "equation 2, slot 8 EQN_JAC_VALUES", "group slot 9 GRP_ASSERTS", "setup", ...
    std::string what;
    // "<plugin>: <where>: <what>"
    std::string line() const { return plugin + ": " + where + ": " + what; }
};

struct CheckOptions {
    uint64_t seed = 0x5eed2024;  // sampling of points and parameter values
    int points = 16;             // random points per parameter set
    unsigned timeout_seconds = 120;  // zelhost check: a plug-in's check taking longer is a hang
    // Called with each finding as soon as it is made (before check_plugin
    // returns), so findings made before a crash are not lost.
    std::function<void(const Finding&)> on_finding;
};

std::vector<Finding> check_plugin(const Plugin& plugin, const CheckOptions& options = {});

// Where-strings used by findings (shared with tools that print declarations).
std::string where_equation(int32_t equation, int32_t slot = -1);  // slot -1: the equation itself
std::string where_group_slot(int32_t slot);

}  // namespace zelhost
