/*
 * Draws chosen columns of a recorded trace by writing a data file and a gnuplot script next to the
 * image, running gnuplot on them and removing both. Signal names are resolved before any file is
 * written, and every failure comes back as text.
 */
#include "plot.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>

// POSIX leaves the declaration of environ to the program; the child gets this environment.
extern char** environ;

namespace zelsim {

namespace {
// A gnuplot single-quoted string: only the quote itself needs doubling.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // A title such as it's becomes 'it''s'.
        if (c == '\'') q += '\'';
        q += c;
    }
    return q + "'";
}
bool ends_with(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}
}  // namespace

std::string plot(const Trace& trace, const std::vector<std::string>& signals, const std::string& image_path,
                 const std::string& title) {
    std::vector<std::size_t> cols;
    for (const auto& s : signals) {
        const auto it = std::find(trace.names.begin(), trace.names.end(), s);
        if (it == trace.names.end()) return "'" + s + "' is not recorded; add it to simulation.record";
        cols.push_back(static_cast<std::size_t>(it - trace.names.begin()));
    }
    const std::string data = image_path + ".dat", script = image_path + ".gp";
    {
        // The inner scope closes the file, so its buffer is on disk before gnuplot reads it.
        std::ofstream d(data);
        d << std::setprecision(12);
        for (std::size_t r = 0; r < trace.time.size(); ++r) {
            d << trace.time[r];
            for (std::size_t c : cols) d << " " << trace.rows[r][c];
            d << "\n";
        }
        if (!d) return "cannot write " + data;
    }
    {
        std::ofstream g(script);
        g << (ends_with(image_path, ".svg") ? "set terminal svg size 1000,600 dynamic\n"
                                            : "set terminal pngcairo size 1000,600\n");
        g << "set output " << quoted(image_path) << "\n";
        g << "set title " << quoted(title) << " noenhanced\nset xlabel 'time'\nset grid\nset key outside noenhanced\n";
        g << "plot ";
        // gnuplot counts columns from 1 and time is the first, so signal 0 is column 2.
        for (std::size_t k = 0; k < cols.size(); ++k)
            g << (k ? ", " : "") << quoted(data) << " using 1:" << k + 2 << " with lines title "
              << quoted(signals[k]);
        g << "\n";
        if (!g) return "cannot write " + script;
    }
    pid_t pid = 0;
    char prog[] = "gnuplot";
    std::string script_arg = script;
    char* argv[] = {prog, script_arg.data(), nullptr};
    // Searches PATH and starts gnuplot without a shell, so the script's path needs no shell
    // quoting.
    if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ) != 0)
        return "gnuplot is not installed (apt-get install gnuplot-nox)";
    int status = 0;
    // gnuplot must have ended before its input files are removed.
    waitpid(pid, &status, 0);
    std::remove(data.c_str());
    std::remove(script.c_str());
    // Covers both a non-zero exit code and an end by signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "gnuplot failed to draw " + image_path;
    return "";
}

}  // namespace zelsim
