// Index reduction, the network's part (index_reduction.hpp): the plan from
// the base system's structural index and its partials at the start, the
// equations the interface cannot differentiate refused, and the reduction
// told in one line.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "network.hpp"
#include "network_build.hpp"
#include "structural_index.hpp"

namespace zelsim {

namespace {

constexpr std::size_t kListed = 8;
constexpr std::size_t kLargestDenseBlock = 4000;

std::string listed(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t k = 0; k < names.size() && k < kListed; ++k) s += (k ? ", " : "") + names[k];
    if (names.size() > kListed) s += ", ... (" + std::to_string(names.size()) + " in all)";
    return s;
}

// Rows joined through the unknowns they share: each block is selected on its own.
std::vector<std::vector<std::size_t>> blocks_of(const std::vector<std::vector<int32_t>>& reads) {
    std::vector<std::size_t> parent(reads.size());
    std::iota(parent.begin(), parent.end(), 0);
    const auto find = [&](std::size_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    };
    std::map<int32_t, std::size_t> first_row;
    for (std::size_t r = 0; r < reads.size(); ++r)
        for (const int32_t u : reads[r]) {
            const auto [it, added] = first_row.emplace(u, r);
            if (!added) parent[find(r)] = find(it->second);
        }
    std::map<std::size_t, std::vector<std::size_t>> by_root;
    for (std::size_t r = 0; r < reads.size(); ++r) by_root[find(r)].push_back(r);
    std::vector<std::vector<std::size_t>> out;
    for (auto& [root, rows] : by_root) out.push_back(std::move(rows));
    return out;
}

// A value in [0.3, 0.8] from the name alone: a part of a network
// (subsystems.hpp) numbers its unknowns otherwise, and must choose alike.
double generic_factor(const std::string& name) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return 0.3 + 0.5 * static_cast<double>(h % 10007u) / 10007.0;
}

}  // namespace

Network::Network(const Netlist& netlist, std::vector<Model> models, const std::vector<std::size_t>& call_site_index)
    : Network(assemble(netlist, std::move(models), call_site_index)) {}

// The base system first; when its index is above 1, built again with the
// plan it gives (the same rows and unknowns, the reduction's after them).
Network Network::assemble(const Netlist& netlist, std::vector<Model> models, const std::vector<std::size_t>& call_site_index) {
    Network base(NetworkBuilder(netlist, std::move(models), call_site_index));
    ReductionPlan plan = base.reduction_plan();
    if (plan.empty()) return base;
    std::vector<Model> again;  // each instance's description and parameter block, as the base holds them
    again.reserve(netlist.instances.size());
    for (std::size_t i = 0; i < netlist.instances.size(); ++i) again.push_back(base.model(i));
    Network reduced(NetworkBuilder(netlist, std::move(again), call_site_index, std::move(plan)));
    reduced.describe_reduction();
    reduced.check_initial_constraints();
    return reduced;
}

// Why row r cannot be differentiated with what the interface gives; "" when it can.
std::string Network::not_differentiable(std::size_t r, int32_t times) const {
    if (times > 1)
        return "it would be differentiated " + std::to_string(times) +
               " times, which needs second derivatives the equations do not give";
    if (r < comp_.size() && n_rates(r) > 0)
        return "it holds derivatives, and its derivative would need second derivatives the plug-in does not give";
    if (r >= comp_.size() && r < comp_.size() + cont_expr_.size() &&
        cont_expr_[r - comp_.size()].program.reads_derivatives())
        return "it holds der(), and its derivative would need second derivatives";
    return "";
}

ReductionPlan Network::reduction_plan() {
    ReductionPlan plan;
    plan.index = structural_index_;  // found at construction
    if (structural_index_ >= 0 && structural_index_ <= 1) return plan;
    const StructuralIndex s = zelsim::structural_index(derivative_incidence());
    std::string refused;
    for (std::size_t r = 0; r < s.differentiations.size(); ++r) {
        if (s.differentiations[r] == 0) continue;
        if (const std::string why = s.complete ? not_differentiable(r, s.differentiations[r]) : "the differentiations do not end";
            !why.empty())
            refused += "\n  " + row_name(r) + ": " + why;
        plan.rows.push_back(static_cast<int32_t>(r));
    }
    if (!refused.empty())
        throw AssemblyError(netlist_.file + ": structural index " + (s.complete ? std::to_string(s.index) : "above 64") +
                            ": hidden constraints that cannot be differentiated:" + refused +
                            "\n  (add what the ideal connection leaves out: a series resistance or inductance, a "
                            "parallel conductance, a compliant coupling)");
    choose_dummies(plan);
    return plan;
}

// Per row of the plan, the continuous unknowns it reads with their partials
// at y (every continuous unknown), summed where one is read twice.
std::vector<Network::Entries> Network::plan_partials(const ReductionPlan& plan, const std::vector<double>& y) {
    std::vector<Entries> out;
    for (const int32_t r : plan.rows) {
        std::map<int32_t, double> summed;
        for (const auto& [u, v] : row_entries(static_cast<std::size_t>(r), y.data())) summed[u] += v;
        out.emplace_back(summed.begin(), summed.end());
    }
    return out;
}

// The selection's preference classes (index_reduction.hpp) and whether each
// unknown's partials are constants among the plan's rows.
std::vector<DummyCandidate> Network::dummy_candidates(const ReductionPlan& plan, const std::vector<Entries>& partials) const {
    std::set<int32_t> initial, plugin_rate, varying;
    for (const auto& sv : netlist_.start_values)
        if (sv.fixed) initial.insert(unknown_of(sv.var));
    for (const int32_t u : rate_unknown_) plugin_rate.insert(u);
    std::set<int32_t> read;
    for (std::size_t k = 0; k < plan.rows.size(); ++k) {
        const auto r = static_cast<std::size_t>(plan.rows[k]);
        const bool constant = r >= comp_.size() + cont_expr_.size() || (r < comp_.size() && equation(comp_[r]).linear);
        for (const auto& e : partials[k]) {
            read.insert(e.first);
            if (!constant) varying.insert(e.first);
        }
    }
    std::vector<DummyCandidate> out;
    for (const int32_t u : read) {
        const DummyClass c = initial.count(u)                           ? DummyClass::InitialState
                             : plugin_rate.count(u)                     ? DummyClass::PluginState
                             : differential_[static_cast<std::size_t>(u)] ? DummyClass::NetlistState
                                                                        : DummyClass::Algebraic;
        out.push_back({u, c, varying.count(u) == 0});
    }
    return out;
}

// The dummies, block by block: at the start values, or where they leave the
// block singular by accident (currents at zero), at a generic point.
void Network::choose_dummies(ReductionPlan& plan) {
    std::vector<double> start;
    std::vector<bool> fixed;
    start_values(start, fixed);
    update_modes(start.data());
    const std::vector<double> nominal = unknown_nominals();
    std::vector<double> generic(start.size());
    for (std::size_t u = 0; u < generic.size(); ++u)
        generic[u] = nominal[u] * generic_factor(unknown_names_[u]);
    const std::vector<Entries> at_start = plan_partials(plan, start), at_generic = plan_partials(plan, generic);
    const std::vector<DummyCandidate> candidates = dummy_candidates(plan, at_start);
    std::map<int32_t, std::size_t> position;
    for (std::size_t k = 0; k < candidates.size(); ++k) position[candidates[k].unknown] = k;
    std::vector<std::vector<int32_t>> reads(plan.rows.size());
    for (std::size_t r = 0; r < plan.rows.size(); ++r)
        for (const auto& e : at_start[r]) reads[r].push_back(e.first);
    std::set<int32_t> dummies;
    std::string singular;
    for (const std::vector<std::size_t>& block : blocks_of(reads)) {
        std::vector<int32_t> chosen = select_block(block, candidates, position, at_start);
        if (chosen.size() < block.size()) chosen = select_block(block, candidates, position, at_generic);
        if (chosen.size() < block.size()) {
            for (const std::size_t r : block) singular += "\n  " + row_name(static_cast<std::size_t>(plan.rows[r]));
            continue;
        }
        dummies.insert(chosen.begin(), chosen.end());
    }
    if (!singular.empty())
        throw AssemblyError(netlist_.file + ": structurally singular after differentiating the hidden constraints: "
                            "these equations do not determine the derivatives they read (an ideal loop or cut set)" +
                            singular);
    plan.dummies.assign(dummies.begin(), dummies.end());
    for (const DummyCandidate& c : candidates)
        if (!dummies.count(c.unknown)) plan.states.push_back(c.unknown);
}

// One block's dummies (unknowns) by its partials at one point.
std::vector<int32_t> Network::select_block(const std::vector<std::size_t>& block, const std::vector<DummyCandidate>& all,
                                           const std::map<int32_t, std::size_t>& position,
                                           const std::vector<Entries>& partials) const {
    std::map<std::size_t, std::size_t> column_of;  // candidate position -> block column
    std::vector<DummyCandidate> candidates;
    for (const std::size_t r : block)
        for (const auto& e : partials[r])
            if (const std::size_t k = position.at(e.first); column_of.emplace(k, candidates.size()).second)
                candidates.push_back(all[k]);
    if (block.size() > kLargestDenseBlock) return {};
    std::vector<double> dense(block.size() * candidates.size(), 0.0);
    for (std::size_t i = 0; i < block.size(); ++i)
        for (const auto& [u, v] : partials[block[i]]) dense[column_of.at(position.at(u)) * block.size() + i] += v;
    std::vector<int32_t> out;
    for (const int32_t k : select_dummies(block.size(), candidates, dense))
        out.push_back(candidates[static_cast<std::size_t>(k)].unknown);
    return out;
}

// "index 2: <row> differentiated once, ...; states a, b; x, y are dummy derivatives".
void Network::describe_reduction() {
    std::vector<std::string> rows, states, dummies;
    for (const int32_t r : plan_.rows) rows.push_back(row_name(static_cast<std::size_t>(r)) + " differentiated once");
    for (const int32_t u : plan_.states) states.push_back(unknown_names_[static_cast<std::size_t>(u)]);
    for (const int32_t u : plan_.dummies) dummies.push_back(unknown_names_[static_cast<std::size_t>(u)]);
    reduction_text_ = "index " + std::to_string(plan_.index) + ": " + listed(rows) + "; states " +
                      (states.empty() ? std::string("none") : listed(states)) + "; " + listed(dummies) +
                      (dummies.size() == 1 ? " is a dummy derivative" : " are dummy derivatives");
}

}  // namespace zelsim
