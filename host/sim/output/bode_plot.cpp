/*
 * Draws a frequency response as two stacked gnuplot panels, magnitude over phase. The three
 * vectors are joined into one text table, which GnuplotPicture stores in its folder, and both plot
 * commands read that same table, so the panels share their frequencies.
 */
#include "bode_plot.hpp"

#include "number_text.hpp"

namespace zelsim {

GnuplotOutcome plot_bode(const std::vector<double>& hz, const std::vector<double>& magnitude_db,
                         const std::vector<double>& phase_deg, const std::string& image_path, const std::string& title) {
    using zelhost::general_text;
    std::string rows;
    // Row i takes element i of all three vectors and hz sets the count, so the other two must be
    // at least as long.
    for (std::size_t i = 0; i < hz.size(); ++i)
        rows += general_text(hz[i], 12) + " " + general_text(magnitude_db[i], 12) + " " + general_text(phase_deg[i], 12) + "\n";
    GnuplotPicture picture(image_path);
    const std::string data = picture.data("bode.dat", rows);
    const std::string script =
        "set multiplot layout 2,1 title " + gnuplot_quoted(title) + " noenhanced\nset logscale x\nset grid\nunset key\n" +
        "set ylabel 'magnitude (dB)'\nplot " + data + " using 1:2 with lines lw 2\n" +
        "set xlabel 'frequency (Hz)'\nset ylabel 'phase (deg)'\nplot " + data + " using 1:3 with lines lw 2\nunset multiplot\n";
    return picture.draw({"set terminal pngcairo size 1000,700", "set terminal svg size 1000,700 dynamic",
                         "set terminal pdfcairo size 8in,5.6in"},
                        script);
}

}  // namespace zelsim
