// Plots with gnuplot (PNG or SVG, by the file's extension).
#pragma once

#include <string>
#include <vector>

#include "simulate.hpp"

namespace zelsim {

// Returns "" on success, else what went wrong.
std::string plot(const Trace& trace, const std::vector<std::string>& signals, const std::string& image_path,
                 const std::string& title);

// A Bode diagram: magnitude (dB) over phase (degrees), log frequency axis.
std::string plot_bode(const std::vector<double>& hz, const std::vector<double>& magnitude_db,
                      const std::vector<double>& phase_deg, const std::string& image_path, const std::string& title);

}  // namespace zelsim
