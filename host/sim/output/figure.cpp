#include "figure.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <random>

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace zelsim {

namespace {

// Okabe and Ito's palette without its yellow (too pale on white), then the
// same colours dashed.
constexpr std::array<const char*, 7> kPalette = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                                 "#E69F00", "#56B4E9", "#000000"};
constexpr std::size_t kMaxEventMarks = 500;

struct Quantity {
    const char* unit;
    const char* name;
};
constexpr Quantity kQuantities[] = {
    {"A", "current"},          {"V", "voltage"},       {"Wb", "flux linkage"}, {"rad", "angle"},
    {"rad/s", "angular velocity"}, {"N*m", "torque"},  {"Hz", "frequency"},    {"s", "time"},
    {"Ohm", "resistance"},     {"H", "inductance"},    {"W", "power"},         {"kg*m^2", "inertia"},
    {"1", "per unit / ratio"},
};

std::string extension(const std::string& path) {
    std::string e = fs::path(path).extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return e;
}

// A gnuplot single-quoted string: only the quote itself needs doubling; a
// line break would end the command, so control characters become spaces.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += '\'';
        q += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return q + "'";
}

std::string terminal_for(const std::string& ext, std::size_t panels) {
    std::ostringstream t;
    const std::size_t px_height = 80 + 230 * panels;
    if (ext == ".svg") t << "set terminal svg size 1000," << px_height << " dynamic font 'sans,11' background '#ffffff'";
    else if (ext == ".pdf") t << "set terminal pdfcairo size 8in," << std::setprecision(3) << 0.6 + 2.2 * panels << "in font 'sans,9'";
    else t << "set terminal pngcairo size 1000," << px_height << " font 'sans,10' background '#ffffff'";
    return t.str();
}

// The gnuplot script drawing `f` from data file `data` into `image`.
std::string script(const Figure& f, const std::string& data, const std::string& image, const std::string& ext) {
    std::ostringstream g;
    g << std::setprecision(17);
    g << terminal_for(ext, f.panels.size()) << "\n";
    g << "set output " << quoted(image) << "\n";
    g << "set datafile separator ','\nset datafile commentschars '#'\n";
    g << "set grid lc rgb '#dddddd'\nset key outside right top noenhanced\nset border 3\nset tics nomirror\n";
    g << "set lmargin 12\nset rmargin 24\nset offsets graph 0, graph 0, graph 0.05, graph 0.05\n";
    g << "set autoscale xfix\n";  // the time axis spans the run, not the next round tick
    const std::size_t marks = std::min(f.event_times.size(), kMaxEventMarks);
    for (std::size_t k = 0; k < marks; ++k)
        g << "set arrow from " << f.event_times[k] << ", graph 0 to " << f.event_times[k]
          << ", graph 1 nohead dt 3 lw 0.8 lc rgb '#888888'\n";
    g << "set multiplot layout " << f.panels.size() << ",1 title " << quoted(f.title) << " noenhanced font ',13'\n";
    std::size_t colour = 0;
    for (std::size_t p = 0; p < f.panels.size(); ++p) {
        const bool last = p + 1 == f.panels.size();
        g << "set ylabel " << quoted(axis_label(f.panels[p].series)) << " noenhanced\n";
        g << (last ? "set xlabel 'time (s)'\nset format x '%g'\n" : "unset xlabel\nset format x ''\n");
        g << "plot ";
        for (std::size_t s = 0; s < f.panels[p].series.size(); ++s, ++colour) {
            const FigureSeries& series = f.panels[p].series[s];
            g << (s ? ", " : "") << quoted(data) << " skip 1 using 1:" << series.column << " with "
              << (series.discrete ? "steps" : "lines") << " lw 1.5 lc rgb '" << kPalette[colour % kPalette.size()]
              << "' dt " << 1 + colour / kPalette.size() << " title " << quoted(series.name);
        }
        g << "\n";
    }
    g << "unset multiplot\n";
    return g.str();
}

// Runs gnuplot on `script_file`; its messages go to `log`. "" on success.
std::string run_gnuplot(const std::string& script_file, const std::string& log) {
#if defined(_WIN32)
    (void)log;
    const std::string quoted_script = "\"" + script_file + "\"";  // for the C runtime's command line
    const intptr_t rc = _spawnlp(_P_WAIT, "gnuplot", "gnuplot", quoted_script.c_str(), nullptr);
    if (rc == -1) return "gnuplot is not on PATH";
    return rc == 0 ? "" : "gnuplot failed";
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string prog = "gnuplot", arg = script_file;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "gnuplot is not installed (apt-get install gnuplot-nox)";
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "gnuplot failed" + (text.empty() ? std::string() : ": " + text);
#endif
}

// A folder only this process uses, removed with everything in it.
// create_directory fails on any existing name, a link included, so the folder is ours.
struct PrivateFolder {
    fs::path path;
    PrivateFolder() {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 16 && path.empty() && !ec; ++attempt) {
            const fs::path p = tmp / ("zelhost-plot-" + std::to_string(random()));
            if (fs::create_directory(p, ec)) path = p;
        }
    }
    ~PrivateFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Moves the finished picture onto `output`; across file systems through a
// temporary file beside it, so `output` is never left half written.
std::string install(const fs::path& picture, const fs::path& output) {
    std::error_code ec;
    fs::rename(picture, output, ec);
    if (!ec) return "";
    const fs::path beside = output.string() + ".zelhost-partial";
    fs::copy_file(picture, beside, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(beside, output, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(beside, ignore);
        return "cannot write " + output.string() + ": " + ec.message();
    }
    return "";
}

}  // namespace

std::string figure_format_error(const std::string& output) {
    const std::string e = extension(output);
    if (e == ".png" || e == ".svg" || e == ".pdf") return "";
    return "'" + output + "': a plot is drawn as .png, .svg or .pdf" +
           (e.empty() ? std::string(" (the name has no extension)") : ", not " + e);
}

std::vector<FigurePanel> panels_by_unit(const std::vector<FigureSeries>& series) {
    std::vector<FigurePanel> panels;
    std::vector<std::string> units;
    for (const FigureSeries& s : series) {
        const auto it = std::find(units.begin(), units.end(), s.unit);
        if (it == units.end()) {
            units.push_back(s.unit);
            panels.push_back({{s}});
        } else {
            panels[static_cast<std::size_t>(it - units.begin())].series.push_back(s);
        }
    }
    return panels;
}

std::string axis_label(const std::vector<FigureSeries>& series) {
    if (series.empty()) return "";
    const std::string& unit = series.front().unit;
    const bool one_unit = std::all_of(series.begin(), series.end(), [&](const FigureSeries& s) { return s.unit == unit; });
    if (!one_unit) return "value (mixed units)";
    const char* quantity = nullptr;
    for (const Quantity& q : kQuantities)
        if (unit == q.unit) quantity = q.name;
    const std::string what = quantity ? quantity : (series.size() == 1 ? series.front().name : "value");
    return unit.empty() ? what : what + " (" + unit + ")";
}

std::string draw_figure(const Figure& figure, const std::string& csv, const std::string& output) {
    if (const std::string e = figure_format_error(output); !e.empty()) return e;
    if (figure.panels.empty()) return "nothing to plot";
    PrivateFolder dir;
    if (dir.path.empty()) return "cannot create a temporary folder for gnuplot";
    // The trace is reached through a link in the private folder, so no user
    // path is ever written into gnuplot's script.
    const fs::path data = dir.path / "trace.csv";
    std::error_code ec;
    fs::create_symlink(fs::absolute(csv, ec), data, ec);
    if (ec) fs::copy_file(csv, data, ec);
    if (ec) return "cannot read the trace " + csv + ": " + ec.message();
    const std::string ext = extension(output);
    const fs::path picture = dir.path / ("figure" + ext);
    const fs::path script_file = dir.path / "figure.gp";
    {
        std::ofstream s(script_file);
        s << script(figure, data.string(), picture.string(), ext);
        if (!s) return "cannot write gnuplot's script in " + dir.path.string();
    }
    if (std::string e = run_gnuplot(script_file.string(), (dir.path / "gnuplot.log").string()); !e.empty()) return e;
    return install(picture, output);
}

}  // namespace zelsim
