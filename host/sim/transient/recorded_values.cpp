#include "recorded_values.hpp"

#include <ida/ida.h>
#include <nvector/nvector_serial.h>

#include <algorithm>

namespace zelsim {

RecordedValues::~RecordedValues() {
    if (probe_) N_VFreeEmpty(probe_);
}

void RecordedValues::set_up(const Reduction& red, bool reduced, const std::vector<int32_t>& unknowns, SUNContext ctx) {
    red_ = &red;
    reduced_ = reduced;
    plan_ = partial_expansion(red, unknowns);
    yr_.assign(red.full_of.size(), 0.0);
    int32_t n_inputs = 0;
    for (const auto& input : plan_.inputs) n_inputs = std::max(n_inputs, input.first + 1);
    inputs_.assign(static_cast<std::size_t>(n_inputs), 0.0);
    y_.assign(reduced ? red.unknown.size() : 0, 0.0);
    outputs_.assign(red.outputs.size(), 0.0);
    if (probe_ || !ctx) return;
    // A vector of no data: IDAGetDky hands it the combination it would form.
    probe_ = N_VNewEmpty(ctx);
    if (!probe_) return;
    probe_->content = &combination_;
    probe_->ops->nvlinearcombination = capture;
}

int RecordedValues::capture(int nvec, double* c, N_Vector* X, N_Vector z) {
    auto& k = *static_cast<Combination*>(z->content);
    if (nvec < 1 || nvec > 6) return -1;
    k.n = nvec;
    for (int i = 0; i < nvec; ++i) {
        k.c[i] = c[i];
        k.x[i] = N_VGetArrayPointer(X[i]);
    }
    return 0;
}

const double* RecordedValues::from(const double* yr, double t, const Network& net) {
    if (!reduced_) return yr;
    // The inputs read, alone: Network::input_values would evaluate all of them.
    for (const auto& [k, f] : plan_.inputs) inputs_[static_cast<std::size_t>(k)] = f->at(t, net.input_epoch());
    expand_partial(*red_, plan_, inputs_.data(), yr, y_.data(), outputs_.data());
    return y_.data();
}

// Component by component as the serial vector's kernels form the sum (a
// scale, then one axpy per further term, or the fused combination): the
// same operations in the same order give the same doubles.
const double* RecordedValues::interpolated(void* ida_mem, double t, const Network& net) {
    if (!probe_) return nullptr;
    combination_.n = 0;
    if (IDAGetDky(ida_mem, t, 0, probe_) != IDA_SUCCESS || combination_.n == 0) return nullptr;
    const Combination& k = combination_;
    for (const int32_t r : plan_.reduced) {
        double v = k.c[0] * k.x[0][r];
        for (int i = 1; i < k.n; ++i) v += k.c[i] * k.x[i][r];
        yr_[static_cast<std::size_t>(r)] = v;
    }
    return from(yr_.data(), t, net);
}

}  // namespace zelsim
