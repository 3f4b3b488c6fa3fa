// The recorded unknowns alone, for the output rows: a row needs a handful of
// columns, and the full expansion of a large network costs as much as its
// unknowns. The reduced components they read are interpolated (IDA's own sum
// over its history, at those components), then expanded as the full y would
// be; every value is the one the full path gives, bit for bit.
#pragma once

#include <sundials/sundials_context.h>
#include <sundials/sundials_nvector.h>

#include <cstdint>
#include <vector>

#include "network.hpp"

namespace zelsim {

class RecordedValues {
public:
    RecordedValues() = default;
    ~RecordedValues();
    RecordedValues(const RecordedValues&) = delete;
    RecordedValues& operator=(const RecordedValues&) = delete;

    // unknowns: the continuous ones recorded; reduced: red eliminates some
    // (else the reduced vector is y itself).
    void set_up(const Reduction& red, bool reduced, const std::vector<int32_t>& unknowns, SUNContext ctx);
    bool ready() const { return red_ != nullptr; }
    // y at the recorded unknowns from the reduced yr at t (the rest stale).
    const double* from(const double* yr, double t, const Network& net);
    // The same from IDA's interpolant at t; null when IDA refuses t.
    const double* interpolated(void* ida_mem, double t, const Network& net);

private:
    const Reduction* red_ = nullptr;
    bool reduced_ = false;
    PartialExpansion plan_;
    std::vector<double> yr_, y_, outputs_, inputs_;  // inputs_: by Map::input, the ones read
    // IDAGetDky's combination, captured: dky = sum_i c[i] X[i] (at most order 5 + 1 terms).
    struct Combination {
        int n = 0;
        double c[6] = {};
        const double* x[6] = {};
    };
    Combination combination_;
    N_Vector probe_ = nullptr;  // the vector IDAGetDky fills: it captures the combination
    static int capture(int nvec, double* c, N_Vector* X, N_Vector z);
};

}  // namespace zelsim
