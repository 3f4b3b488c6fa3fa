// Plots recorded signals with gnuplot (PNG or SVG, by the file's extension).
#pragma once

#include <string>
#include <vector>

#include "simulate.hpp"

namespace zelsim {

// Returns "" on success, else what went wrong.
std::string plot(const Trace& trace, const std::vector<std::string>& signals, const std::string& image_path,
                 const std::string& title);

}  // namespace zelsim
