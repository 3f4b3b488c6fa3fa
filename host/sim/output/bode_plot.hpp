// A Bode diagram with gnuplot: magnitude (dB) over phase (degrees) on a log
// frequency axis, PNG or SVG by the file's extension.
#pragma once

#include <string>
#include <vector>

namespace zelsim {

// Returns "" on success, else what went wrong.
std::string plot_bode(const std::vector<double>& hz, const std::vector<double>& magnitude_db,
                      const std::vector<double>& phase_deg, const std::string& image_path, const std::string& title);

}  // namespace zelsim
