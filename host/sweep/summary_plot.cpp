/*
 * Draws one metric of a sweep's summary as a gnuplot picture. plot_summary picks the metric,
 * splits the axes into grid and random ones and parses the finished rows into points. Two grid
 * axes of a product sweep go through heat_map, which averages the points of each cell; other
 * plottable sweeps become an x-y plot over one axis. A request that cannot be plotted returns its
 * message before the picture is set up.
 */
#include "summary_plot.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "gnuplot.hpp"
#include "summary.hpp"
#include "number_text.hpp"

namespace zelsweep {

namespace {

using zelsim::gnuplot_quoted;

std::string label(const std::string& name, const std::string& unit) {
    return unit.empty() ? name : name + " [" + unit + "]";
}
const char* kind_name(Metric::Kind k) {
    // The enum value is the index, so these strings must stay in the order of the Metric::Kind
    // enumerators.
    static const char* names[] = {"final", "min", "max", "mean", "rms", "peak_to_peak", "crossing", "settling_time",
                                  "value_at"};
    return names[static_cast<int>(k)];
}

struct Point {
    std::vector<double> values;
    double metric;
};

// Index ticks for a heat map's axis: its values at the cell centres.
std::string index_tics(const Axis& a) {
    // Thins the labels of long axes: 8 values label every cell, 25 values give every = 2 and label
    // cells 0, 2, ... 24.
    const std::size_t n = a.values.size(), every = std::max<std::size_t>(1, n / 10);
    std::string t = "(";
    for (std::size_t i = 0; i < n; i += every) t += (i ? ", " : "") + gnuplot_quoted(zelhost::general_text(a.values[i], 4)) + " " + std::to_string(i);
    return t + ")";
}

// Appends the cell table to data and returns the axis setup commands. Runs that share a cell, such
// as repeated random draws, are averaged.
std::string heat_map(const Sweep& s, const std::vector<std::size_t>& grid, const std::vector<Point>& points,
                     std::string& data) {
    const Axis &ax = s.axes[grid[0]], &ay = s.axes[grid[1]];
    std::vector<double> sum(ax.values.size() * ay.values.size(), 0.0), count(sum.size(), 0.0);
    for (const auto& p : points) {
        // The lookup is by exact equality, so a row's value must parse back to the very double
        // held in the axis. A value listed twice collects its points in the first of its cells.
        const auto i = std::find(ax.values.begin(), ax.values.end(), p.values[grid[0]]) - ax.values.begin();
        const auto j = std::find(ay.values.begin(), ay.values.end(), p.values[grid[1]]) - ay.values.begin();
        const std::size_t k = static_cast<std::size_t>(i) * ay.values.size() + static_cast<std::size_t>(j);
        sum[k] += p.metric;
        count[k] += 1;
    }
    for (std::size_t i = 0; i < ax.values.size(); ++i) {
        for (std::size_t j = 0; j < ay.values.size(); ++j) {
            const std::size_t k = i * ay.values.size() + j;
            // A cell without points gets NaN rather than 0/0, and gnuplot leaves it blank.
            data += std::to_string(i) + " " + std::to_string(j) + " " + (count[k] ? exact(sum[k] / count[k]) : "NaN") + "\n";
        }
        // The blank line ends one scan of the grid for gnuplot.
        data += "\n";
    }
    // Cells are centred on whole indices, so the range reaches half a cell past each end: gnuplot
    // evaluates 3-0.5, and three values span -0.5 to 2.5.
    return "set xtics " + index_tics(ax) + "\nset ytics " + index_tics(ay) + "\nset xlabel " +
           gnuplot_quoted(label(ax.name, ax.unit)) + " noenhanced\nset ylabel " + gnuplot_quoted(label(ay.name, ay.unit)) +
           " noenhanced\nset xrange [-0.5:" + std::to_string(ax.values.size()) + "-0.5]\nset yrange [-0.5:" +
           std::to_string(ay.values.size()) + "-0.5]\n";
}

}  // namespace

zelsim::GnuplotOutcome plot_summary(const Sweep& s, const std::map<std::size_t, std::string>& rows,
                                    const std::string& metric_name, const std::string& image_path) {
    if (s.metrics.empty()) return {"the sweep has no metric to plot", {}};
    // An empty metric_name keeps index 0, the first metric.
    std::size_t mi = 0;
    if (!metric_name.empty()) {
        while (mi < s.metrics.size() && s.metrics[mi].name != metric_name) ++mi;
        if (mi == s.metrics.size()) return {"no metric named '" + metric_name + "'", {}};
    }
    const Metric& m = s.metrics[mi];
    std::vector<std::size_t> grid, random;
    for (std::size_t i = 0; i < s.axes.size(); ++i) (s.axes[i].random() ? random : grid).push_back(i);
    const bool heat = !s.zip && grid.size() == 2;
    if (grid.size() > 2 && !s.zip) return {"a plot covers one or two axes of values; this sweep has " + std::to_string(grid.size()), {}};
    if (grid.empty() && random.empty()) return {"the sweep has no axis to plot over", {}};
    // With zip the grid axes move together, so the first one stands for all of them.
    const std::size_t x_axis = grid.empty() ? random[0] : grid[0];

    std::vector<Point> points;
    for (const auto& [run, line] : rows) {
        const auto f = split_csv(line);
        // Columns are the run, the axes, the metrics, then the status: with 2 axes and 3 metrics
        // the status is f[6]. The size test comes first so that a short line is not indexed past
        // its end.
        if (f.size() != summary_columns(s).size() || f[1 + s.axes.size() + s.metrics.size()] != "ok") continue;
        Point p;
        for (std::size_t i = 0; i < s.axes.size(); ++i) p.values.push_back(std::strtod(f[1 + i].c_str(), nullptr));
        p.metric = std::strtod(f[1 + s.axes.size() + mi].c_str(), nullptr);
        // A metric stored as "nan" parses to NaN and is left out here.
        if (std::isfinite(p.metric)) points.push_back(p);
    }
    if (points.empty()) return {"no completed run has a value of " + m.name + " to plot", {}};

    const std::string metric_label = label(m.name + ": " + kind_name(m.kind) + " of " + m.var, m.unit);
    const std::filesystem::path file(s.file);
    std::string title = file.parent_path().filename().string() + "/" + file.stem().string();
    if (heat) title += " (blank: no value)";
    std::string setup, table;
    if (heat) setup = heat_map(s, grid, points, table);
    else {
        // Rows arrive by run id; linespoints joins neighbours in table order, so they must be
        // ordered by x.
        std::sort(points.begin(), points.end(),
                  [&](const Point& a, const Point& b) { return a.values[x_axis] < b.values[x_axis]; });
        for (const auto& p : points) table += exact(p.values[x_axis]) + " " + exact(p.metric) + "\n";
        const Axis& a = s.axes[x_axis];
        setup = "set xlabel " + gnuplot_quoted(label(a.name, a.unit)) + " noenhanced\nset ylabel " +
                gnuplot_quoted(metric_label) + " noenhanced\n";
        // Only ascending positive lists spanning about two decades get a log axis: 1 to 100 has
        // ratio 100 and qualifies, 1 to 50 does not.
        if (a.draw == Axis::Draw::Values && a.values.size() > 2 && a.values.front() > 0 &&
            a.values.back() / a.values.front() > 99)
            setup += "set logscale x\n";
    }
    zelsim::GnuplotPicture picture(image_path);
    const std::string data = picture.data("summary.dat", table);
    std::string script = "set title " + gnuplot_quoted(title) + " noenhanced\n" + setup + "set grid\n";
    if (heat)
        script += "set cblabel " + gnuplot_quoted(metric_label) + " noenhanced\nset palette rgbformulae 33,13,10\n" +
                  "plot " + data + " using 1:2:3 with image notitle\n";
    else
        script += "plot " + data + " using 1:2 with " + (s.runs_per_point > 1 || grid.empty() ? "points" : "linespoints") +
                  " pt 7 notitle\n";
    return picture.draw({"set terminal pngcairo size 900,600", "set terminal svg size 900,600 dynamic",
                         "set terminal pdfcairo size 7.2in,4.8in"},
                        script);
}

}  // namespace zelsweep
