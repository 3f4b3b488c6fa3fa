// The network refuses a model it cannot index safely, whoever built it, and
// resolves a variable by name or by x[N] alike everywhere.
#include <gtest/gtest.h>

#include <functional>
#include <string>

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

}  // namespace
