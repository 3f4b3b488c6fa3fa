// The network refuses a model it cannot index safely, whoever built it,
// resolves a variable by name or by x[N] alike everywhere, and keeps each
// instance's parameters apart where instances share their plug-in's description.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "netlist.hpp"
#include "hand_models.hpp"
#include "network.hpp"

using namespace zelsim;

namespace {

using hand::decay_model;
using hand::unit;

const char* kNetlist = "[components.a]\nplugin = \"decay\"\n\n[[input]]\nvar = \"a.x[3]\"\nconstant = 2.0\n";

TEST(NetworkModels, AModelWithIndicesItDoesNotHaveIsRefused) {
    const Netlist nl = parse_netlist(kNetlist, "t.toml");
    struct Case {
        const char* what;
        std::function<void(Model&)> damage;
        const char* message;
    };
    const Case cases[] = {
        {"derivative 999", [](Model& m) { m.equations[0].derivatives = {999}; },
         "t.toml:1: 'a': equation 0 of decay names a variable outside x[0]..x[3]"},
        {"derivative -1", [](Model& m) { m.equations[0].derivatives = {-1}; }, "equation 0 of decay names a variable outside"},
        {"pattern 4", [](Model& m) { m.equations[0].pattern = {2, 4}; }, "equation 0 of decay names a variable outside"},
        {"no derivatives", [](Model& m) { m.equations[0].derivatives.clear(); },
         "equation 0 of decay is differential, but which variables' derivatives it carries only a manifest entry tells"},
        {"names for another N", [](Model& m) { m.names.pop_back(); }, "'a': decay has 3 names for N = 4"},
    };
    for (const Case& c : cases) {
        Model m = decay_model();
        c.damage(m);
        try {
            Network net(nl, {m});
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const AssemblyError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(NetworkModels, NamesAndIndicesResolveToTheSameUnknown) {
    const Netlist nl = parse_netlist(kNetlist, "t.toml");
    Network net(nl, {decay_model()});
    EXPECT_EQ(net.unknown_of({"a", "x[2]", 1}), net.unknown_of({"a", "y", 1}));
    EXPECT_EQ(net.unknown_of({"a", "x[3]", 1}), net.unknown_of({"a", "k", 1}));
    EXPECT_NE(net.unknown_of({"a", "x[2]", 1}), net.unknown_of({"a", "x[3]", 1}));
    EXPECT_THROW(net.unknown_of({"a", "x[4]", 1}), AssemblyError);
}

// tau der(y) = g u - y, a linear differential row: y = x[2], u = x[3], tau and g from the parameter block.
void lag_coefficients(const double* p, double* row) {
    row[0] = row[1] = 0.0;
    row[2] = -1.0;
    row[3] = p[1];
}
void lag_tau(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->params[0]; }

Model lag_model(const double* params) {
    Model m;
    m.deliverable = "lag";
    m.n = 4;
    m.names = {"", "", "y", "u"};
    ModelEquation e;
    e.linear = e.differential = true;
    e.pattern = {2, 3};
    e.derivatives = {2};
    e.coefficients = lag_coefficients;
    e.derivative_values = lag_tau;
    m.equations.push_back(e);
    m.parameters = {{"tau", 0, 1}, {"g", 1, 1}};
    m.params = params;
    return m;
}

// Three lags, two of one description (the third's u is read from a constant
// it never differentiates: another pattern); each row reads its own tau and g.
TEST(NetworkModels, InstancesSharingADescriptionKeepTheirOwnParameters) {
    std::string text;
    for (const char* name : {"a", "b", "c"})
        text += std::string("[components.") + name + "]\nplugin = \"lag\"\n[[input]]\nvar = \"" + name +
                ".u\"\nconstant = 1.0\n";
    const Netlist nl = parse_netlist(text, "t.toml");
    const double pa[] = {2.0, 3.0}, pb[] = {5.0, 7.0}, pc[] = {11.0, 13.0};
    Model c = lag_model(pc);
    c.equations[0].pattern = {3, 2};  // the same row, its entries in the other order
    Network net(nl, {lag_model(pa), lag_model(pb), c});
    ASSERT_EQ(net.size(), 6u);
    std::vector<double> y(6), yp(6), res(6);
    const char* names[] = {"a", "b", "c"};
    const double* params[] = {pa, pb, pc};
    for (int i = 0; i < 3; ++i) {
        const auto yi = static_cast<std::size_t>(net.unknown_of({names[i], "y", 1}));
        const auto ui = static_cast<std::size_t>(net.unknown_of({names[i], "u", 1}));
        y[yi] = 0.5 + i, y[ui] = 1.5 + i, yp[yi] = 0.25 * (i + 1);
    }
    net.residual(0.0, y.data(), yp.data(), res.data());
    const double cj = 10.0;
    std::vector<double> jac(net.jac_rowind().size());
    net.jacobian(0.0, cj, y.data(), jac.data());
    const auto entry = [&](std::size_t row, std::size_t col) {
        for (auto k = net.jac_colptr()[col]; k < net.jac_colptr()[col + 1]; ++k)
            if (net.jac_rowind()[static_cast<std::size_t>(k)] == static_cast<int64_t>(row)) return jac[static_cast<std::size_t>(k)];
        return std::nan("");
    };
    for (std::size_t i = 0; i < 3; ++i) {  // component rows first, instance by instance
        const auto yi = static_cast<std::size_t>(net.unknown_of({names[i], "y", 1}));
        const auto ui = static_cast<std::size_t>(net.unknown_of({names[i], "u", 1}));
        const double tau = params[i][0], g = params[i][1];
        EXPECT_DOUBLE_EQ(res[i], g * y[ui] - y[yi] - tau * yp[yi]) << names[i];
        EXPECT_DOUBLE_EQ(entry(i, yi), -1.0 - cj * tau) << names[i];
        EXPECT_DOUBLE_EQ(entry(i, ui), g) << names[i];
    }
}

// y = u, one linear row, and the check y < 1: what it reads comes from the
// latest evaluation, though no method of the instance is called there.
void copy_coefficients(const double*, double* row) {
    row[0] = row[1] = 0.0;
    row[2] = 1.0;
    row[3] = -1.0;
}
void below_one(const EvalInputs* in, void* out) { static_cast<int32_t*>(out)[0] = in->x[2] < 1.0; }
const AssertInfo kBelowOne{{"", 0, 0, "", "", 0}, "y < 1", "below_one"};

TEST(NetworkModels, AssertionsOfAnInstanceOfLinearRowsReadTheLatestEvaluation) {
    Model m;
    m.deliverable = "copy";
    m.n = 4;
    m.names = {"", "", "y", "u"};
    ModelEquation e;
    e.linear = true;
    e.pattern = {2, 3};
    e.coefficients = copy_coefficients;
    m.equations.push_back(e);
    m.asserts = {1, below_one};
    m.assert_infos = &kBelowOne;
    const Netlist nl = parse_netlist("[components.a]\nplugin = \"copy\"\n[[input]]\nvar = \"a.u\"\nconstant = 2.0\n", "t.toml");
    Network net(nl, {m});
    for (const double y : {0.5, 2.0}) {
        const std::vector<double> at{y, y}, rates(2, 0.0);
        std::vector<double> res(2);
        net.residual(0.0, at.data(), rates.data(), res.data());
        EXPECT_EQ(net.failed_assertions().size(), y < 1.0 ? 0u : 1u) << "y = " << y;
    }
}

}  // namespace
