// What the simulator needs of one plug-in instance: its declared equations and
// group methods (as recorded by the builder) and its parameter block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zel/host_api.h"

namespace zelsim {

struct ModelEquation {
    bool linear = false;
    bool differential = false;
    std::vector<int32_t> pattern;      // nonlinear: variables F reads; linear: non-zero row entries
    std::vector<int32_t> derivatives;  // differential: v_1 < ... < v_k (from the manifest)
    MethodFn residual = nullptr;
    MethodFn jacobian = nullptr;
    MethodFn derivative_values = nullptr;
    ParamMethodFn coefficients = nullptr;
    const SourceRange* range = nullptr;  // where the plug-in declared it (null when it gave none)
};

struct ModelGroupMethod {
    int32_t size = 0;
    MethodFn fn = nullptr;
};

struct ModelParameter {
    std::string name;
    int32_t slot = 0, count = 1;  // where its values sit in the parameter block
};

struct Model {
    std::string deliverable;
    std::string component;
    int32_t n = 0;                        // variables x[0] .. x[n-1]
    std::vector<std::string> names;       // short names by index ("" where none)
    std::vector<std::string> kinds;       // by index: "across", "through", "input", "state", ... ("" unknown)
    std::vector<std::string> units;       // by index, SI in ASCII ("" unknown)
    std::vector<double> nominals;         // by index: typical magnitudes (1 where the manifest gives none)
    std::vector<ModelEquation> equations;
    ModelGroupMethod modes, zc, asserts;
    const SourceRange* assert_ranges = nullptr;
    const AssertInfo* assert_infos = nullptr;
    const SourceRange* zc_ranges = nullptr;
    const DiagInfo* zc_infos = nullptr;
    std::vector<ModelParameter> parameters;     // the block's layout
    std::vector<std::string> unsupplied;        // parameters a method reads that the netlist left out
    const double* params = nullptr;       // the parameter block (owned by the loader)

    int32_t index_of(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int32_t>(i);
        return -1;
    }
    std::string kind(int32_t j) const {
        return j >= 0 && static_cast<std::size_t>(j) < kinds.size() ? kinds[static_cast<std::size_t>(j)] : "";
    }
};

}  // namespace zelsim
