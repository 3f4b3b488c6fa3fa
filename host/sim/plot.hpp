// Plots recorded signals from a CSV trace with gnuplot (PNG or SVG, by the
// image's extension). gnuplot's script lives in a private temporary folder;
// the image is drawn beside its target under a temporary name and moved into
// place, so no file but the image itself is touched.
#pragma once

#include <string>
#include <vector>

namespace zelsim {

// columns: the trace's recorded names (CSV column k + 2 is names[k]).
// Returns "" on success, else what went wrong.
std::string plot(const std::string& csv, const std::vector<std::string>& columns,
                 const std::vector<std::string>& signals, const std::string& image_path, const std::string& title);

}  // namespace zelsim
