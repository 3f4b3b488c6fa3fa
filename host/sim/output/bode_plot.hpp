// A Bode diagram with gnuplot: magnitude (dB) over phase (degrees) on a log
// frequency axis, PNG, SVG or PDF by the file's extension (GnuplotPicture).
#pragma once

#include <string>
#include <vector>

#include "gnuplot.hpp"

namespace zelsim {

GnuplotOutcome plot_bode(const std::vector<double>& hz, const std::vector<double>& magnitude_db,
                         const std::vector<double>& phase_deg, const std::string& image_path, const std::string& title);

}  // namespace zelsim
