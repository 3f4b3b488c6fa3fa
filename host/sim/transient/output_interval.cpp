/*
 * Picks how densely a run is sampled when the netlist does not say. Each input is scanned for a
 * frequency, either a sine's own or the peak value of an input on a variable in Hz, and the
 * largest one shortens the default interval if 500 rows would be too coarse for it.
 * output_intervals() then turns an interval into a row count.
 */
#include "output_interval.hpp"

#include <algorithm>
#include <cmath>

#include "network_tables.hpp"

namespace zelsim {

namespace {

// The largest |f(t)| over [0, stop]. A piecewise linear function takes it at
// an end or at a corner (either side of a jump); a sine at its crest.
double largest_magnitude(const TimeFunction& f, double stop) {
    if (f.kind == TimeFunction::Kind::Sine) return std::fabs(f.offset) + std::fabs(f.amplitude);
    double largest = std::max(std::fabs(f(0.0)), std::fabs(f.at(stop, -HUGE_VAL)));
    for (const TimeFunction::Breakpoint& b : f.breakpoints())
        if (b.time >= 0 && b.time <= stop)
            largest = std::max({largest, std::fabs(f.at(b.time, -HUGE_VAL)), std::fabs(f(b.time))});
    return largest;
}

std::string manifest_unit(const Network& net, const Netlist& nl, const VarRef& var) {
    if (var.is_signal()) return "";
    for (std::size_t i = 0; i < nl.instances.size(); ++i)
        if (nl.instances[i].name == var.instance) {
            const Model m = net.model(i);
            const int32_t j = variable_index(nl, m, var);
            // A negative index turns huge in the cast and yields no unit.
            return static_cast<std::size_t>(j) < m.units.size() ? m.units[static_cast<std::size_t>(j)] : "";
        }
    return "";
}

}  // namespace

StatedFrequency fastest_stated_frequency(const Network& net, const Netlist& nl) {
    StatedFrequency fastest;
    const auto consider = [&](double hz, std::string source, int64_t line) {
        if (std::isfinite(hz) && hz > fastest.hz) fastest = {hz, std::move(source), line};
    };
    for (const Input& in : nl.inputs) {
        if (in.f.kind == TimeFunction::Kind::Sine)
            consider(std::fabs(in.f.frequency), "the sine on " + in.var.text(), in.var.line);
        if (manifest_unit(net, nl, in.var) == "Hz")
            consider(largest_magnitude(in.f, nl.stop_time), in.var.text(), in.var.line);
    }
    return fastest;
}

OutputInterval output_interval(const Network& net, const Netlist& nl) {
    if (nl.output_interval > 0) return {nl.output_interval, {}};
    const double by_stop = nl.stop_time / 500.0;
    const StatedFrequency f = fastest_stated_frequency(net, nl);
    // With stop_time 1 and 50 Hz, 1 / (40 * 50) = 0.0005 beats 1 / 500 = 0.002.
    if (f.hz > 0 && 1.0 / (kRowsPerPeriod * f.hz) < by_stop) return {1.0 / (kRowsPerPeriod * f.hz), f};
    return {by_stop, {}};
}

double output_intervals(double interval, double stop_time) {
    if (!(interval > 0)) return 1;
    const double ratio = stop_time / interval;
    // The slack stops rounding from adding a row: 3.0000000000000004 counts as 3. An overflowing
    // ratio returns twice the cap, so a check against kMaxRowsEver still rejects it.
    return std::isfinite(ratio) ? std::max(1.0, std::ceil(ratio - 1e-9 * ratio)) : kMaxRowsEver * 2;
}

}  // namespace zelsim
