/*
 * Reads the columns that the metrics need from a CSV trace and reduces each to numbers. A metric
 * is computed on a window cut from its series, with interpolated ends, except for a value at one
 * time, which uses the whole series. Samples count as joined by straight lines, and their times
 * must be in ascending order. A metric without a value gives NaN, whereas a trace that cannot be
 * used sets the error text and gives an empty result.
 */
#include "metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace zelsweep {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double lerp(double t0, double v0, double t1, double v1, double t) {
    // Two samples at the same time would divide by zero; the later value is taken instead.
    return t1 == t0 ? v1 : v0 + (v1 - v0) * (t - t0) / (t1 - t0);
}

// Value at t by linear interpolation; t within the series' span.
double at(const Series& s, double t) {
    // Finds the first sample not before t. Where an event left two rows at one time, this is the
    // row before the event.
    const auto it = std::lower_bound(s.t.begin(), s.t.end(), t);
    if (it == s.t.begin()) return s.v.front();
    if (it == s.t.end()) return s.v.back();
    const std::size_t i = static_cast<std::size_t>(it - s.t.begin());
    return *it == t ? s.v[i] : lerp(s.t[i - 1], s.v[i - 1], s.t[i], s.v[i], t);
}

// The part of s inside [from, to], with interpolated end points.
Series window(const Series& s, double from, double to) {
    Series w;
    if (s.t.empty()) return w;
    // The window is clamped to the span of the series; no overlap leaves it empty. Samples at 0, 1
    // and 2 with a window from 0.5 to 1.5 give points at 0.5, 1 and 1.5.
    const double a = std::max(from, s.t.front()), b = std::min(to, s.t.back());
    if (a > b) return w;
    w.t.push_back(a);
    w.v.push_back(at(s, a));
    for (std::size_t i = 0; i < s.t.size(); ++i)
        if (s.t[i] > a && s.t[i] < b) {
            w.t.push_back(s.t[i]);
            w.v.push_back(s.v[i]);
        }
    // A window of zero width keeps its single point.
    if (b > a) {
        w.t.push_back(b);
        w.v.push_back(at(s, b));
    }
    return w;
}

// Trapezoidal rule; squaring applies to the samples, before they are averaged. A rise from 0 to 2
// in one second gives 1 plain and 2 squared.
double integral(const Series& w, bool squared) {
    double sum = 0;
    for (std::size_t i = 1; i < w.t.size(); ++i) {
        const double a = squared ? w.v[i - 1] * w.v[i - 1] : w.v[i - 1], b = squared ? w.v[i] * w.v[i] : w.v[i];
        sum += 0.5 * (a + b) * (w.t[i] - w.t[i - 1]);
    }
    return sum;
}

// Finds crossings in either direction. For level 3 between 2 at 1 s and 6 at 2 s the result is 1 +
// 1/4 = 1.25 s.
double first_crossing(const Series& w, double level) {
    for (std::size_t i = 0; i < w.t.size(); ++i) {
        if (w.v[i] == level) return w.t[i];
        if (i + 1 < w.t.size() && (w.v[i] < level) != (w.v[i + 1] < level))
            return w.t[i] + (level - w.v[i]) / (w.v[i + 1] - w.v[i]) * (w.t[i + 1] - w.t[i]);
    }
    return kNaN;
}

// The earliest time from which the signal stays within target +- band.
double settling_time(const Series& w, const Metric& m) {
    // Without a target, the last value in the window serves as one.
    const double target = m.has_target ? m.target : w.v.back();
    const double band = m.relative_band ? m.band * std::fabs(target) : m.band;
    // The size stands for "never outside". The negated comparison below makes a NaN sample count
    // as outside.
    std::size_t last_out = w.t.size();
    for (std::size_t i = 0; i < w.t.size(); ++i)
        if (!(std::fabs(w.v[i] - target) <= band)) last_out = i;
    if (last_out == w.t.size()) return w.t.front();
    if (last_out + 1 == w.t.size()) return kNaN;
    const std::size_t j = last_out;
    const double edge = w.v[j] > target ? target + band : target - band;
    // Sample j is outside and j + 1 inside, so their values differ and the divisor is not zero.
    // With target 10 and band 1, a fall from 14 at 2 s to 10 at 4 s meets the edge 11 at 3.5 s.
    return w.t[j] + (edge - w.v[j]) / (w.v[j + 1] - w.v[j]) * (w.t[j + 1] - w.t[j]);
}

}  // namespace

double evaluate(const Metric& m, const Series& s) {
    using K = Metric::Kind;
    // The range is checked here because at() would return the nearest end value for a time outside
    // the series.
    if (m.kind == K::ValueAt) return s.t.empty() || m.time < s.t.front() || m.time > s.t.back() ? kNaN : at(s, m.time);
    const Series w = window(s, m.from, m.to);
    if (w.t.empty()) return kNaN;
    // Zero for a single point, where Mean and Rms use that value instead of dividing by the
    // duration.
    const double duration = w.t.back() - w.t.front();
    switch (m.kind) {
        case K::Final: return w.v.back();
        case K::Min: return *std::min_element(w.v.begin(), w.v.end());
        case K::Max: return *std::max_element(w.v.begin(), w.v.end());
        case K::PeakToPeak:
            return *std::max_element(w.v.begin(), w.v.end()) - *std::min_element(w.v.begin(), w.v.end());
        case K::Mean: return duration > 0 ? integral(w, false) / duration : w.v.front();
        case K::Rms: return duration > 0 ? std::sqrt(integral(w, true) / duration) : std::fabs(w.v.front());
        case K::Crossing: return first_crossing(w, m.level);
        case K::Settling: return settling_time(w, m);
        case K::ValueAt: break;
    }
    return kNaN;
}

std::vector<double> evaluate_trace(const std::string& csv_path, const std::vector<Metric>& metrics, std::string& error) {
    std::ifstream in(csv_path);
    std::string line;
    // Stops at the first line that is not a comment, which is the header. The stream fails if
    // there is none, as with a file that is absent or empty.
    while (std::getline(in, line) && line.rfind("#", 0) == 0) {
    }
    if (!in) {
        error = "no trace was written (" + csv_path + ")";
        return {};
    }
    std::map<std::string, std::size_t> column;
    {
        std::istringstream h(line);
        std::string name;
        for (std::size_t c = 0; std::getline(h, name, ','); ++c) column[name] = c;
    }
    std::map<std::size_t, Series> series;
    for (const auto& m : metrics) {
        const auto it = column.find(m.var);
        if (it == column.end()) {
            error = "the trace has no column " + m.var;
            return {};
        }
        // Creates an empty series, so the reading loop stores just the columns in use; metrics on
        // the same variable share one.
        series[it->second];
    }
    std::vector<double> fields;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        fields.clear();
        const char* p = line.c_str();
        while (true) {
            char* end = nullptr;
            fields.push_back(std::strtod(p, &end));
            if (*end != ',') break;
            p = end + 1;
        }
        for (auto& [c, s] : series) {
            // A row too short for this column adds neither time nor value, which keeps the two
            // vectors equally long.
            if (c >= fields.size()) continue;
            s.t.push_back(fields[0]);
            s.v.push_back(fields[c]);
        }
    }
    std::vector<double> values;
    for (const auto& m : metrics) values.push_back(evaluate(m, series[column[m.var]]));
    return values;
}

}  // namespace zelsweep
