/*
 * Keeps a sweep from destroying its own inputs and from sharing its output folder with a second
 * sweep. The first half works on paths alone: the inputs, then the plot, are compared with the
 * names the sweep uses under its output folder, and a clash throws. The second half is a lock file
 * whose open descriptor carries the lock, so the object has to outlive the work it protects.
 */
#include "output_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "gnuplot.hpp"

namespace fs = std::filesystem;

namespace zelsweep {

namespace {

constexpr const char* kLockName = ".lock";

// Resolves symbolic links in the part of the path that exists and normalises the rest as text, so
// an output folder not created yet can still be compared. If resolving fails, the absolute path is
// only tidied as text.
fs::path canonical(const std::string& p) {
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? fs::absolute(p, ec).lexically_normal() : c;
}

// Two existing paths are compared as files, so two links to one file match although their names
// differ. A plot not drawn yet has no file to compare, hence the fallback to paths.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return canonical(a) == canonical(b);
}

// What the sweep writes at `path`, "" when nothing: the summary (and its
// replacement), the lock, the scratch folders, the Slurm files and, with
// traces, each run's folder.
std::string written_by_sweep(const Sweep& s, const std::string& path) {
    // With output `out`, `out/slurm/a.sh` becomes `slurm/a.sh` and its first part decides;
    // `in/a.toml` becomes `../in/a.toml`, which lies outside and is not touched.
    const fs::path rel = canonical(path).lexically_relative(canonical(s.output));
    if (rel.empty() || *rel.begin() == "..") return "";
    const std::string first = rel.begin()->string();
    if (std::next(rel.begin()) == rel.end()) {
        if (first == "summary.csv" || first == "summary.csv.tmp") return "the sweep's summary";
        if (first == kLockName) return "the sweep's lock";
    }
    if (first.rfind(".work", 0) == 0) return "the sweep's scratch folder";
    if (first == "slurm") return "the sweep's Slurm files";
    if (first == "runs" && s.traces) return "the folder of the runs' netlists and traces (traces = true)";
    return "";
}

}  // namespace

void refuse_overwriting(const Sweep& s, const std::string& manifest, const std::string& plot) {
    std::vector<std::pair<std::string, std::string>> inputs = {{"the sweep file", s.file}, {"the base netlist", s.base}};
    if (!manifest.empty()) inputs.push_back({"the manifest", manifest});
    for (const std::string& p : s.plugin_files) inputs.push_back({"a plug-in of the base netlist", p});
    for (const auto& [what, path] : inputs)
        if (const std::string there = written_by_sweep(s, path); !there.empty())
            throw SweepError("the output folder " + s.output + " would overwrite " + what + " " + path + " (" + there +
                                 "); choose another output folder",
                             kSweepOutputFailed);
    if (plot.empty()) return;
    if (const std::string e = zelsim::picture_target_error(plot); !e.empty())
        throw SweepError("--plot " + e, kSweepOutputFailed);
    for (const auto& [what, path] : inputs)
        if (same_file(plot, path))
            throw SweepError("--plot " + plot + ": is " + what + "; an output never overwrites an input", kSweepOutputFailed);
    if (const std::string there = written_by_sweep(s, plot); !there.empty())
        throw SweepError("--plot " + plot + ": is " + there + "; give the plot a file of its own", kSweepOutputFailed);
}

OutputLock::OutputLock(const std::string& folder) {
    const std::string path = (fs::path(folder) / kLockName).string();
    // O_CLOEXEC keeps the descriptor out of the runs: a flock belongs to the open file, so a child
    // that inherited it could hold the lock after the sweep ended. O_NOFOLLOW refuses a symbolic
    // link, and O_NONBLOCK keeps a FIFO of that name from hanging the open before the check below
    // rejects it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd_ < 0) throw SweepError("cannot open the lock " + path + ": " + std::strerror(errno), kSweepOutputFailed);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        // A constructor that throws gets no destructor call, so the failure paths close the
        // descriptor themselves.
        fd_ = -1;
        throw SweepError("cannot lock " + path + ": not a regular file", kSweepOutputFailed);
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since the calls that follow may change errno.
        const int error = errno;
        char holder[32] = {};
        const ssize_t n = ::pread(fd_, holder, sizeof holder - 1, 0);
        ::close(fd_);
        fd_ = -1;
        std::string pid(holder, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        if (error == EWOULDBLOCK)
            throw SweepError("the output folder " + folder + " is in use by another sweep (process " +
                                 (pid.empty() ? std::string("id not yet written") : pid) +
                                 ", holding " + path + "); wait for it to end or choose another output folder",
                             kSweepOutputFailed);
        throw SweepError("cannot lock " + path + ": " + std::strerror(error), kSweepOutputFailed);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Written only once the lock is held: truncating earlier would wipe the id of the process that
    // has it.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw SweepError("cannot write the lock " + path + ": " + std::strerror(error), kSweepOutputFailed);
    }
}

OutputLock::~OutputLock() {
    // Closing releases the lock. The file stays: were it removed, one sweep could hold the lock on
    // the deleted file while another locks a new one.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelsweep
