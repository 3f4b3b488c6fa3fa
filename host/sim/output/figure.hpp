// A figure for a report, drawn by gnuplot from a trace file: stacked panels
// sharing the time axis, one per unit (or per group the netlist names), y
// labels with quantity and unit, event times marked, a colour-blind-safe
// palette. PNG, SVG or PDF by the output's extension.
#pragma once

#include <string>
#include <vector>

#include "gnuplot.hpp"

namespace zelsim {

struct FigureSeries {
    std::string name;      // as in the trace's header, e.g. "motor.w"
    std::string unit;      // "" when unknown
    std::size_t column;    // 1-based column of the trace file (time is column 1)
    bool discrete = false; // drawn as a staircase (held between samples)
};

struct FigurePanel {
    std::vector<FigureSeries> series;
};

struct Figure {
    std::string title;
    std::vector<FigurePanel> panels;
    std::vector<double> event_times;  // marked by a thin dashed line in every panel
};

// One panel per distinct unit, in the order the units first appear.
std::vector<FigurePanel> panels_by_unit(const std::vector<FigureSeries>& series);

// "current (A)", "angular velocity (rad/s)", "motor.x (V)" for units without a quantity name.
std::string axis_label(const std::vector<FigureSeries>& series);

// Draws `figure` from the comma-separated trace file `csv` (header row, time
// first) into `output` through GnuplotPicture.
GnuplotOutcome draw_figure(const Figure& figure, const std::string& csv, const std::string& output);

}  // namespace zelsim
