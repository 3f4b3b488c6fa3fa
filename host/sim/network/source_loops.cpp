// Networks singular whatever is differentiated: a loop of ideal sources of an
// across variable (voltage sources in parallel, or in a ring), whose through
// variables nothing determines while the potentials around the loop are
// fixed twice; and its dual, a cut set of sources of a through variable
// (current sources in series, a node fed by current sources alone), whose
// node potential nothing determines while the flows into the node are fixed
// twice. An ideal source with a parameter of 0 (a series resistance R = 0)
// reads its through variable with a coefficient of 0 whatever the state: the
// value check drops such entries from the incidence before matching again.
// Assembly and the error path only; it may allocate.
#include <algorithm>
#include <cmath>
#include <set>

#include "call_site.hpp"
#include "network.hpp"
#include "zero_parameters.hpp"

namespace zelsim {

namespace {

std::string listed(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

void add_once(std::vector<std::string>& items, const std::string& item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

// What the sources of one domain are called, by the unit of their through variable.
struct Domain {
    const char *across_sources, *through_sources, *throughs, *acrosses, *series_fix, *parallel_fix;
};

Domain domain_of(const std::string& through_unit) {
    if (through_unit == "A")
        return {"ideal voltage sources", "current sources", "currents", "voltages",
                "add a series resistance to one of them (a resistance R > 0, or a resistive branch in the loop)",
                "add a parallel conductance (a resistance from the node to earth or across one of the sources)"};
    if (through_unit == "N*m")
        return {"ideal speed sources", "torque sources", "torques", "speeds",
                "add a compliance between them (a spring-damper in the loop)",
                "add a damper or an inertia on the flange between them"};
    return {"ideal sources of an across variable", "sources of a through variable", "through variables",
            "across variables", "add a series impedance to one of them", "add a parallel admittance"};
}

}  // namespace

// The pattern positions of a component row that are 0 at every probe (two
// points, the modes as computed and forced both ways) and become non-zero
// when a parameter of 0 is set to 1; those parameters into `zeros`.
std::vector<char> Network::vanishing_positions(std::size_t row, std::vector<std::string>& zeros) const {
    const CompRow& ce = comp_[row];
    const Inst& in = inst_[static_cast<std::size_t>(ce.instance)];
    const Model& m = *in.model;
    const ModelEquation& e = equation(ce);
    std::vector<char> vanish(e.pattern.size(), 0);
    const std::size_t block = parameter_block_size(m);
    if (in.params == nullptr || block == 0 || e.linear || !e.jacobian) return vanish;
    std::vector<double> params(in.params, in.params + block);
    if (std::none_of(params.begin(), params.end(), [](double v) { return v == 0; })) return vanish;
    std::vector<double> x(static_cast<std::size_t>(m.n)), out(e.pattern.size() + 1);
    std::vector<int32_t> modes(static_cast<std::size_t>(std::max(m.modes.size, 0)));
    // Whether position k is non-zero at any probe.
    auto awake = [&]() {
        std::vector<char> live(e.pattern.size(), 0);
        for (int point = 0; point < 2; ++point)
            for (int forced : {-1, 0, 1}) {
                for (std::size_t j = 0; j < x.size(); ++j)
                    x[j] = point == 0 ? 0.3 + 0.1 * static_cast<double>(j) : -1.7 + 0.37 * static_cast<double>(j);
                const EvalInputs ev{x.data(), modes.empty() ? nullptr : modes.data(), nullptr, nullptr, params.data()};
                if (m.modes.fn && !modes.empty()) {
                    enter_call(in.index, Method::Modes);
                    m.modes.fn(&ev, modes.data());
                    if (forced >= 0) std::fill(modes.begin(), modes.end(), forced);
                }
                enter_call(in.index, Method::Jacobian);
                e.jacobian(&ev, out.data());
                leave_call();
                for (std::size_t k = 0; k < live.size(); ++k) live[k] = live[k] || out[k] != 0;
            }
        return live;
    };
    const std::vector<char> base = awake();
    for (const std::string& zero :
         waking_zero_parameters(m, params, netlist_.instances[static_cast<std::size_t>(ce.instance)].name, [&] {
             const std::vector<char> woken = awake();
             bool wakes = false;
             for (std::size_t j = 0; j < base.size(); ++j)
                 if (!base[j] && woken[j]) vanish[j] = 1, wakes = true;
             return wakes;
         }))
        add_once(zeros, zero);
    return vanish;
}

// The continuous incidence without the entries that are 0 whatever the
// state: a linear row's coefficients that sum to 0 on an unknown, and a
// nonlinear row's entries a parameter of 0 silences. What was dropped into `dropped`.
Incidence Network::value_incidence(std::string& dropped) const {
    Incidence inc{size(), std::vector<std::vector<int32_t>>(n_rows())};
    for (std::size_t c = 0; c < size(); ++c)
        for (auto k = colptr_[c]; k < colptr_[c + 1]; ++k)
            inc.rows[static_cast<std::size_t>(rowind_[static_cast<std::size_t>(k)])].push_back(static_cast<int32_t>(c));
    std::vector<std::string> lines;
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        const CompRow& ce = comp_[r];
        const Inst& in = inst_[static_cast<std::size_t>(ce.instance)];
        const ModelEquation& e = equation(ce);
        std::vector<std::string> zeros;
        const std::vector<char> vanish = vanishing_positions(r, zeros);
        std::set<int32_t> silent;
        for (std::size_t k = 0; k < e.pattern.size(); ++k) {
            const int32_t u = in.global[static_cast<std::size_t>(e.pattern[k])];
            if (u < 0 || static_cast<std::size_t>(u) >= size() || is_rate_of(r, u)) continue;
            bool zero = true;
            double sum = 0;
            for (std::size_t j = 0; j < e.pattern.size(); ++j)
                if (in.global[static_cast<std::size_t>(e.pattern[j])] == u)
                    zero = zero && (e.linear || vanish[j]), sum += entry_coef_[static_cast<std::size_t>(ce.entries) + j];
            if (e.linear ? sum == 0 : zero) silent.insert(u);
        }
        if (silent.empty()) continue;
        std::erase_if(inc.rows[r], [&](int32_t u) { return silent.count(u) > 0; });
        std::vector<std::string> names;
        for (int32_t u : silent) names.push_back(unknown_names_[static_cast<std::size_t>(u)]);
        lines.push_back(row_name(r) + " reads " + listed(names) + " with a coefficient of 0" +
                        (zeros.empty() ? "" : " (" + listed(zeros) + ")"));
    }
    dropped.clear();
    for (const auto& l : lines) dropped += (dropped.empty() ? "" : "; ") + l;
    return inc;
}

// A square system whose matching is perfect may still be singular at every
// state once the entries that are 0 for its parameters are left out.
void Network::check_value_structure() {
    std::string dropped;
    const Incidence inc = value_incidence(dropped);
    if (dropped.empty()) return;
    const Matching m = maximum_matching(inc);
    if (m.perfect()) return;
    throw AssemblyError(structure_report(inc, m, std::vector<std::string>(inc.rows.size()), dropped));
}

// The instances with equations in the over-determined part whose moving
// through variables (across variables) are in the under-determined part: a
// loop of across sources (a cut set of through sources).
std::string Network::source_loop_hints(const CoarseDecomposition& d, const std::set<int32_t>& moving) const {
    std::vector<char> over(inst_.size(), 0);
    for (int32_t r : d.over_rows)
        if (static_cast<std::size_t>(r) < comp_.size()) over[static_cast<std::size_t>(comp_[static_cast<std::size_t>(r)].instance)] = 1;
    const std::vector<std::string> kind = unknown_kinds(), unit = unknown_units();
    struct Found {
        std::vector<std::string> instances;
        std::vector<int32_t> unknowns;
    } loop, cut;
    std::string through_unit;
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        if (!over[i]) continue;
        for (int32_t u : inst_[i].global) {
            if (u < 0 || !moving.count(u)) continue;
            const std::string& k = kind[static_cast<std::size_t>(u)];
            Found* f = k == "through" ? &loop : k == "across" ? &cut : nullptr;
            if (f == nullptr) continue;
            add_once(f->instances, netlist_.instances[i].name);
            if (std::find(f->unknowns.begin(), f->unknowns.end(), u) == f->unknowns.end()) f->unknowns.push_back(u);
            if (k == "through" && through_unit.empty()) through_unit = unit[static_cast<std::size_t>(u)];
        }
    }
    // A cut set's domain: the unit of a through variable of one of its instances.
    for (std::size_t i = 0; i < inst_.size() && through_unit.empty() && !cut.instances.empty(); ++i)
        if (netlist_.instances[i].name == cut.instances.front())
            for (std::size_t j = 0; j < inst_[i].global.size(); ++j)
                if (inst_[i].model->kind(static_cast<int32_t>(j)) == "through" && j < inst_[i].model->units.size())
                    through_unit = inst_[i].model->units[j];
    const Domain w = domain_of(through_unit);
    std::string s;
    if (!loop.instances.empty())
        s += std::string("\n    hint: a loop of ") + w.across_sources + ": " + listed(loop.instances) + " (" + w.throughs + " " +
             listed(aliased_names(loop.unknowns)) + "): their " + w.throughs + " are not determined and their " +
             w.acrosses + " over-determined: " + w.series_fix;
    if (!cut.instances.empty())
        s += std::string("\n    hint: a cut set of ") + w.through_sources + ": " + listed(cut.instances) + " (at " +
             listed(aliased_names(cut.unknowns)) + "): the node " + w.acrosses +
             " between them are not determined and their " + w.throughs + " over-determined: " + w.parallel_fix;
    return s;
}

}  // namespace zelsim
