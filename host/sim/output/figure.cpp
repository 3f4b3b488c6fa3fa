/*
 * Turns a list of panels into a gnuplot script and has GnuplotPicture draw it. panels_by_unit
 * groups the series, axis_label names a panel's y axis from its units, and draw_figure links the
 * trace file into the picture's folder and passes the script on. The script reads the numbers
 * straight from that CSV file by column, so no samples pass through this code.
 */
#include "figure.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include "number_text.hpp"

namespace zelsim {

namespace {

// Okabe and Ito's palette without its yellow (too pale on white), then the
// same colours dashed.
constexpr std::array<const char*, 7> kPalette = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                                 "#E69F00", "#56B4E9", "#000000"};
constexpr std::size_t kMaxEventMarks = 500;

struct Quantity {
    const char* unit;
    const char* name;
};
constexpr Quantity kQuantities[] = {
    {"A", "current"},          {"V", "voltage"},       {"Wb", "flux linkage"}, {"rad", "angle"},
    {"rad/s", "angular velocity"}, {"N*m", "torque"},  {"Hz", "frequency"},    {"s", "time"},
    {"Ohm", "resistance"},     {"H", "inductance"},    {"W", "power"},         {"kg*m^2", "inertia"},
    {"1", "per unit / ratio"},
};

// The height grows with the panels so that each keeps its size: 2 panels give 80 + 230 * 2 = 540
// pixels, or 0.6 + 2.2 * 2 = 5 inches in the PDF.
GnuplotTerminals terminals(std::size_t panels) {
    const std::string px_height = std::to_string(80 + 230 * panels);
    return {"set terminal pngcairo size 1000," + px_height + " font 'sans,10' background '#ffffff'",
            "set terminal svg size 1000," + px_height + " dynamic font 'sans,11' background '#ffffff'",
            "set terminal pdfcairo size 8in," + zelhost::general_text(0.6 + 2.2 * static_cast<double>(panels), 3) +
                "in font 'sans,9'"};
}

// The gnuplot script drawing `f` from the data file `data` (quoted for the script).
std::string script(const Figure& f, const std::string& data) {
    std::ostringstream g;
    // The # setting makes gnuplot pass over a trace's closing "# incomplete: ..." line.
    g << "set datafile separator ','\nset datafile commentschars '#'\n";
    g << "set grid lc rgb '#dddddd'\nset key outside right top noenhanced\nset border 3\nset tics nomirror\n";
    g << "set lmargin 12\nset rmargin 24\nset offsets graph 0, graph 0, graph 0.05, graph 0.05\n";
    g << "set autoscale xfix\n";  // the time axis spans the run, not the next round tick
    const std::size_t marks = std::min(f.event_times.size(), kMaxEventMarks);
    // Set before the first plot, the arrows stay in force for every panel. graph 0 to graph 1
    // spans a panel's full height whatever its y range.
    for (std::size_t k = 0; k < marks; ++k)
        g << "set arrow from " << zelhost::exact_text(f.event_times[k]) << ", graph 0 to "
          << zelhost::exact_text(f.event_times[k])
          << ", graph 1 nohead dt 3 lw 0.8 lc rgb '#888888'\n";
    g << "set multiplot layout " << f.panels.size() << ",1 title " << gnuplot_quoted(f.title) << " noenhanced font ',13'\n";
    std::size_t colour = 0;
    for (std::size_t p = 0; p < f.panels.size(); ++p) {
        const bool last = p + 1 == f.panels.size();
        g << "set ylabel " << gnuplot_quoted(axis_label(f.panels[p].series)) << " noenhanced\n";
        // An empty x format drops the tick numbers but keeps the ticks and the grid, so the panels
        // above the last do not repeat the time axis.
        g << (last ? "set xlabel 'time (s)'\nset format x '%g'\n" : "unset xlabel\nset format x ''\n");
        g << "plot ";
        // colour counts on across panels. The eighth series has colour 7, so it gets palette entry
        // 7 % 7 = 0 again, with dash type 1 + 7 / 7 = 2.
        for (std::size_t s = 0; s < f.panels[p].series.size(); ++s, ++colour) {
            const FigureSeries& series = f.panels[p].series[s];
            g << (s ? ", " : "") << data << " skip 1 using 1:" << series.column << " with "
              << (series.discrete ? "steps" : "lines") << " lw 1.5 lc rgb '" << kPalette[colour % kPalette.size()]
              << "' dt " << 1 + colour / kPalette.size() << " title " << gnuplot_quoted(series.name);
        }
        g << "\n";
    }
    g << "unset multiplot\n";
    return g.str();
}

}  // namespace

std::vector<FigurePanel> panels_by_unit(const std::vector<FigureSeries>& series) {
    std::vector<FigurePanel> panels;
    // units[i] is the unit of panels[i]. Both grow together, so a position found in one is valid
    // in the other. Series of unknown unit share one panel.
    std::vector<std::string> units;
    for (const FigureSeries& s : series) {
        const auto it = std::find(units.begin(), units.end(), s.unit);
        if (it == units.end()) {
            units.push_back(s.unit);
            panels.push_back({{s}});
        } else {
            panels[static_cast<std::size_t>(it - units.begin())].series.push_back(s);
        }
    }
    return panels;
}

std::string axis_label(const std::vector<FigureSeries>& series) {
    if (series.empty()) return "";
    const std::string& unit = series.front().unit;
    const bool one_unit = std::all_of(series.begin(), series.end(), [&](const FigureSeries& s) { return s.unit == unit; });
    if (!one_unit) return "value (mixed units)";
    const char* quantity = nullptr;
    for (const Quantity& q : kQuantities)
        if (unit == q.unit) quantity = q.name;
    // For a unit missing from the table, such as bar, a lone series gives "motor.x (bar)" and two
    // of them give "value (bar)".
    const std::string what = quantity ? quantity : (series.size() == 1 ? series.front().name : "value");
    return unit.empty() ? what : what + " (" + unit + ")";
}

GnuplotOutcome draw_figure(const Figure& figure, const std::string& csv, const std::string& output) {
    if (const std::string e = picture_format_error(output); !e.empty()) return {e, {}};
    if (figure.panels.empty()) return {"nothing to plot", {}};
    GnuplotPicture picture(output);
    const std::string data = picture.linked("trace.csv", csv);
    return picture.draw(terminals(figure.panels.size()), script(figure, data));
}

}  // namespace zelsim
