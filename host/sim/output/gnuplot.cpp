/*
 * Runs the gnuplot program on a generated script and puts the result at the user's path. A
 * GnuplotPicture checks the target and makes its folder when constructed; data and linked then add
 * input files and return quoted paths for the caller's script, and draw writes the script, runs it
 * and installs the picture. They share error_: once it is set, the later steps do nothing and draw
 * returns it. The destructor deletes the folder, so the quoted paths are valid only while the
 * object lives.
 */
#include "gnuplot.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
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

// Lower case, so plot.PNG counts as .png. The dot is kept, and a name without an extension gives
// an empty string.
std::string extension(const std::string& path) {
    std::string e = fs::path(path).extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return e;
}

// A folder only this process uses. create_directory fails on any existing
// name, a link included, so the folder is ours.
fs::path private_folder() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    std::random_device random;
    // A folder already there returns false without an error and another name is tried. A real
    // error, also one from temp_directory_path, ends the loop, and the empty path tells the
    // caller.
    for (int attempt = 0; attempt < 16 && !ec; ++attempt) {
        const fs::path p = tmp / ("zelhost-plot-" + std::to_string(random()));
        if (fs::create_directory(p, ec)) return p;
    }
    return {};
}

// What gnuplot wrote, a line each, with the private script's name taken out
// of its "\"script\" line N: ..." locations.
std::vector<std::string> log_lines(const fs::path& log, const fs::path& script) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    const std::string where = "\"" + script.string() + "\" ";
    for (std::string line; std::getline(in, line);) {
        if (const auto k = line.find(where); k != std::string::npos) line.erase(k, where.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Runs gnuplot on `script`; what it prints goes to `log`. "" on success.
std::string run_gnuplot(const fs::path& script, const fs::path& log) {
#if defined(_WIN32)
    (void)log;
    const std::string quoted_script = "\"" + script.string() + "\"";  // for the C runtime's command line
    const intptr_t rc = _spawnlp(_P_WAIT, "gnuplot", "gnuplot", quoted_script.c_str(), nullptr);
    if (rc == -1) return "gnuplot is not on PATH";
    return rc == 0 ? "" : "gnuplot failed";
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gnuplot gets an empty standard input, and its two output streams share one log. Descriptor 2
    // is copied from 1, so the copy has to come after the open.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string prog = "gnuplot", arg = script.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "gnuplot is not installed (apt-get install gnuplot-nox)";
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so wait again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure, just like a nonzero exit code.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::string text;
    for (const std::string& line : log_lines(log, script)) text += (text.empty() ? "" : "\n") + line;
    return "gnuplot failed" + (text.empty() ? std::string() : ": " + text);
#endif
}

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

std::string picture_format_error(const std::string& output) {
    const std::string e = extension(output);
    if (e == ".png" || e == ".svg" || e == ".pdf") return "";
    return "'" + output + "': a plot is drawn as .png, .svg or .pdf" +
           (e.empty() ? std::string(" (the name has no extension)") : ", not " + e);
}

std::string picture_target_error(const std::string& output) {
    if (std::string e = picture_format_error(output); !e.empty()) return e;
    std::error_code ec;
    const fs::file_status st = fs::status(output, ec);
    if (fs::is_directory(st)) return "'" + output + "': is a folder; expected a file";
    if (fs::exists(st) && !fs::is_regular_file(st)) return "'" + output + "': is not a regular file";
    // A bare name such as plot.png has an empty parent path and means the current folder.
    const fs::path dir = fs::path(output).parent_path().empty() ? fs::path(".") : fs::path(output).parent_path();
    if (!fs::is_directory(dir, ec)) return "'" + output + "': no such folder " + dir.string();
    return "";
}

std::string gnuplot_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // The text it's comes out as 'it''s'.
        if (c == '\'') q += '\'';
        // The cast matters for UTF-8: where char is signed, its bytes above 0x7F are negative and
        // would pass for control characters.
        q += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return q + "'";
}

// output_ is declared before error_ and so initialised first; the target check reads the string
// already moved in.
GnuplotPicture::GnuplotPicture(std::string output) : output_(std::move(output)), error_(picture_target_error(output_)) {
    if (!error_.empty()) return;
    folder_ = private_folder();
    if (folder_.empty()) error_ = "cannot create a temporary folder for gnuplot";
}

GnuplotPicture::~GnuplotPicture() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

std::string GnuplotPicture::data(const std::string& name, const std::string& text) {
    const fs::path p = folder_ / name;
    // A path comes back even after a failure, so the caller can go on building its script; draw
    // then returns the error.
    if (!error_.empty()) return gnuplot_quoted(p.string());
    std::ofstream out(p, std::ios::binary);
    out << text;
    // Closed before the test, since buffered text may fail to reach the disk only at this point.
    out.close();
    if (!out) error_ = "cannot write gnuplot's data in " + folder_.string();
    return gnuplot_quoted(p.string());
}

std::string GnuplotPicture::linked(const std::string& name, const std::string& file) {
    const fs::path p = folder_ / name;
    if (!error_.empty()) return gnuplot_quoted(p.string());
    std::error_code ec;
    // The link needs an absolute target, because a relative one would be looked up from the
    // private folder. Where the link cannot be made, the file is copied.
    fs::create_symlink(fs::absolute(file, ec), p, ec);
    if (ec) fs::copy_file(file, p, ec);
    if (ec) error_ = "cannot read " + file + ": " + ec.message();
    return gnuplot_quoted(p.string());
}

GnuplotOutcome GnuplotPicture::draw(const GnuplotTerminals& terminals, const std::string& body) {
    if (!error_.empty()) return {error_, {}};
    const std::string ext = extension(output_);
    const fs::path picture = folder_ / ("picture" + ext), script = folder_ / "picture.gp", log = folder_ / "gnuplot.log";
    {
        std::ofstream s(script, std::ios::binary);
        s << (ext == ".svg" ? terminals.svg : ext == ".pdf" ? terminals.pdf : terminals.png) << "\n";
        s << "set output " << gnuplot_quoted(picture.string()) << "\n" << body;
        s.close();
        if (!s) return {"cannot write gnuplot's script in " + folder_.string(), {}};
    }
    // gnuplot has drawn only inside the private folder so far, so a failed run leaves the user's
    // earlier picture as it was.
    if (std::string e = run_gnuplot(script, log); !e.empty()) return {e, {}};
    GnuplotOutcome done{install(picture, output_), {}};
    // The log goes with the folder, so its lines are copied into the outcome now.
    if (done.error.empty()) done.warnings = log_lines(log, script);
    return done;
}

}  // namespace zelsim
