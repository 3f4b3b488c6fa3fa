#include "bode_plot.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iomanip>

extern char** environ;

namespace zelsim {

namespace {

// A gnuplot single-quoted string: only the quote itself needs doubling.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += '\'';
        q += c;
    }
    return q + "'";
}

bool ends_with(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

}  // namespace

std::string plot_bode(const std::vector<double>& hz, const std::vector<double>& magnitude_db,
                      const std::vector<double>& phase_deg, const std::string& image_path, const std::string& title) {
    const std::string data = image_path + ".dat", script = image_path + ".gp";
    {
        std::ofstream d(data);
        d << std::setprecision(12);
        for (std::size_t i = 0; i < hz.size(); ++i) d << hz[i] << " " << magnitude_db[i] << " " << phase_deg[i] << "\n";
        if (!d) return "cannot write " + data;
    }
    {
        std::ofstream g(script);
        g << (ends_with(image_path, ".svg") ? "set terminal svg size 1000,700 dynamic\n"
                                            : "set terminal pngcairo size 1000,700\n");
        g << "set output " << quoted(image_path) << "\nset multiplot layout 2,1 title " << quoted(title)
          << " noenhanced\nset logscale x\nset grid\nunset key\n";
        g << "set ylabel 'magnitude (dB)'\nplot " << quoted(data) << " using 1:2 with lines lw 2\n";
        g << "set xlabel 'frequency (Hz)'\nset ylabel 'phase (deg)'\nplot " << quoted(data)
          << " using 1:3 with lines lw 2\nunset multiplot\n";
        if (!g) return "cannot write " + script;
    }
    pid_t pid = 0;
    char prog[] = "gnuplot";
    std::string script_arg = script;
    char* argv[] = {prog, script_arg.data(), nullptr};
    const bool spawned = posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ) == 0;
    int status = 0;
    if (spawned) waitpid(pid, &status, 0);
    std::remove(data.c_str());
    std::remove(script.c_str());
    if (!spawned) return "gnuplot is not installed (apt-get install gnuplot-nox)";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "gnuplot failed to draw " + image_path;
    return "";
}

}  // namespace zelsim
