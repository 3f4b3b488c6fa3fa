// A plot of the summary with gnuplot: a metric over one axis (a line), or
// over two axes of a full grid (a heat map), labelled with names and units;
// PNG, SVG or PDF by the file's extension (GnuplotPicture).
#pragma once

#include <map>
#include <string>

#include "gnuplot.hpp"
#include "sweep.hpp"

namespace zelsweep {

// rows: the summary's raw lines by run id.
zelsim::GnuplotOutcome plot_summary(const Sweep& s, const std::map<std::size_t, std::string>& rows,
                                    const std::string& metric, const std::string& image_path);

}  // namespace zelsweep
