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
    NetworkBuilder(const Netlist& netlist, std::vector<Model> models, const std::vector<std::size_t>& call_site_index);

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
    void add_continuous_row(Rows& rows, std::vector<int32_t> reads);
    void add_linear_rows(Assembly& a, Rows& rows);
    void add_expression_rows(Assembly& a, Rows& rows);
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
