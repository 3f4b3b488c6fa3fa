#include "plot.hpp"

#if defined(_WIN32)
#include <process.h>
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace zelsim {

namespace {
namespace fs = std::filesystem;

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

// A folder only this process uses, removed with everything in it.
class PrivateFolder {
public:
    // create_directory fails on any existing name, a link included, so the folder is ours.
    PrivateFolder() {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 16 && path_.empty() && !ec; ++attempt) {
            const fs::path p = tmp / ("zelhost-plot-" + std::to_string(random()));
            if (fs::create_directory(p, ec)) path_ = p;
        }
    }
    ~PrivateFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};
// "" when gnuplot drew the script, else why not.
std::string run_gnuplot(const std::string& script, const std::string& image_path) {
    const std::string failed = "gnuplot failed to draw " + image_path;
#if defined(_WIN32)
    const std::string quoted_script = "\"" + script + "\"";  // for the C runtime's command line
    const intptr_t rc = _spawnlp(_P_WAIT, "gnuplot", "gnuplot", quoted_script.c_str(), nullptr);
    if (rc == -1) return "gnuplot is not on PATH";
    return rc == 0 ? "" : failed;
#else
    pid_t pid = 0;
    char prog[] = "gnuplot";
    std::string script_arg = script;
    char* argv[] = {prog, script_arg.data(), nullptr};
    if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ) != 0)
        return "gnuplot is not installed (apt-get install gnuplot-nox)";
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : failed;
#endif
}
}  // namespace

std::string plot(const std::string& csv, const std::vector<std::string>& columns,
                 const std::vector<std::string>& signals, const std::string& image_path, const std::string& title) {
    std::vector<std::size_t> cols;
    for (const auto& s : signals) {
        const auto it = std::find(columns.begin(), columns.end(), s);
        if (it == columns.end()) return "'" + s + "' is not recorded; add it to simulation.record";
        cols.push_back(static_cast<std::size_t>(it - columns.begin()));
    }
    PrivateFolder work;
    if (work.path().empty()) return "cannot create a temporary folder for gnuplot";
    const fs::path target(image_path);
    std::string image = ((target.parent_path().empty() ? fs::path(".") : target.parent_path()) /
                         ("." + target.filename().string() + ".XXXXXX"))
                            .string();
    const int fd = ::mkstemp(image.data());
    if (fd < 0) return "cannot write " + image_path;
#if !defined(_WIN32)
    ::fchmod(fd, 0644);
#endif
    ::close(fd);
    const std::string script = (work.path() / "plot.gp").string();
    {
        std::ofstream g(script);
        g << (ends_with(image_path, ".svg") ? "set terminal svg size 1000,600 dynamic\n"
                                            : "set terminal pngcairo size 1000,600\n");
        g << "set output " << quoted(image) << "\n";
        g << "set datafile separator comma\n";
        g << "set title " << quoted(title) << " noenhanced\nset xlabel 'time'\nset grid\nset key outside noenhanced\n";
        g << "plot ";
        for (std::size_t k = 0; k < cols.size(); ++k)
            g << (k ? ", " : "") << quoted(csv) << " skip 1 using 1:" << cols[k] + 2 << " with lines title "
              << quoted(signals[k]);
        g << "\n";
        if (!g) {
            ::unlink(image.c_str());
            return "cannot write gnuplot's script in " + work.path().string();
        }
    }
    if (const std::string e = run_gnuplot(script, image_path); !e.empty()) {
        ::unlink(image.c_str());
        return e;
    }
    std::error_code ec;
    fs::rename(image, image_path, ec);
    if (ec) {
        ::unlink(image.c_str());
        return "cannot write " + image_path + ": " + ec.message();
    }
    return "";
}

}  // namespace zelsim
