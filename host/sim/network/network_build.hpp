// Building a network's tables (network_tables.hpp) from a netlist and the
// plug-ins' declarations: the instances (one description per plug-in), the
// unknowns (the variables [[connect]] identifies, each in its partition), the
// rows, and the Jacobian patterns of the continuous DAE and of the tick system.
//
// What is wrong with the netlist is reported here (AssemblyError), with one
// exception: continuous rows without a perfect matching to their unknowns
// are left to the evaluator (network.hpp), whose report evaluates them; the
// tables then stop at the rows (no patterns, no tick system).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network_tables.hpp"
#include "structure.hpp"

namespace zelsim {

class NetworkBuilder : private NetworkTables {
public:
    // models[i] belongs to netlist.instances[i]. A network of a part of a larger
    // netlist (subsystems.hpp) names instance i to a crash report as that
    // netlist's call_site_index[i]; none given: as i.
    // With a reduction plan (index_reduction.hpp, from a network built
    // without one): its dummy derivatives are continuous unknowns after the
    // others, its rows' derivatives continuous rows after the others.
    NetworkBuilder(const Netlist& netlist, std::vector<Model> models, const std::vector<std::size_t>& call_site_index,
                   ReductionPlan plan = {});

    // The continuous rows' incidence when its maximum matching is not perfect.
    struct Unmatched {
        Incidence incidence;
        Matching matching;
        std::vector<std::string> notes;  // per row, for the report
    };
    const std::optional<Unmatched>& unmatched() const { return unmatched_; }

    NetworkTables take() && { return std::move(static_cast<NetworkTables&>(*this)); }

private:
    struct Assembly;  // network_assembly.hpp
    struct Rows;
    void add_instances(std::vector<Model> models);
    void add_component_rows(Assembly& a, Rows& rows);
    // A differential equation's m_1 .. m_k: they read the parameter block
    // alone, so the values at assembly hold for the whole run. A zero m_i
    // (an R-L-C branch with L = 0) is no derivative term.
    static std::vector<double> derivative_coefficients(const Inst& in, const ModelEquation& e);
    void add_continuous_row(Rows& rows, std::vector<int32_t> reads);
    void add_linear_rows(Assembly& a, Rows& rows);
    void add_expression_rows(Assembly& a, Rows& rows);
    void add_differentiated_rows(Rows& rows);  // network_reduce_rows.cpp
    void add_differentiated_row(Rows& rows, int32_t of);
    void add_derivative_terms(CompRow& row, const ModelEquation& e, int32_t row_index, std::vector<int32_t>& reads);
    void add_tick_system(const Rows& rows);  // per clock a perfect matching, else the report
    std::string tick_structure_report(int32_t clock, const std::vector<std::vector<int32_t>>& rows,
                                      std::vector<int32_t>& matched) const;
    void build_tick_system(const std::vector<std::vector<int32_t>>& rows, const std::vector<int32_t>& matched);
    void build_continuous_pattern(Rows& rows);
    template <class Slot>
    void entry_slots(const CompRow& row, Slot slot);
    void set_start_values(Assembly& a);
    void release_slack();

    std::optional<Unmatched> unmatched_;
};

}  // namespace zelsim
