/*
 * Prepares and submits a sweep as a Slurm job array, followed by a job that merges the results.
 * The script gives each task its index and the number of tasks, which with the run total are what
 * task_range needs to find its runs. sbatch() submits a list of arguments and returns what was
 * printed; merge_job_args takes the array's job id, so the array has to be submitted first.
 */
#include "slurm.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;
namespace fs = std::filesystem;

namespace zelsweep {

namespace {

// Makes one literal shell word. A single quote cannot be escaped inside single quotes, so the word
// is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// One task's end is the next one's start by the same formula, so the chunks have no gap or
// overlap. 10 runs in 3 tasks give [0,3), [3,6) and [6,10). tasks must not be 0; with more tasks
// than runs some ranges are empty.
std::pair<std::size_t, std::size_t> task_range(std::size_t total_runs, std::size_t tasks, std::size_t task) {
    return {total_runs * task / tasks, total_runs * (task + 1) / tasks};
}

std::string chunk_path(const Sweep& s, std::size_t task) {
    return (fs::path(s.output) / "slurm" / ("task-" + std::to_string(task) + ".csv")).string();
}
std::string script_path(const Sweep& s) { return (fs::path(s.output) / "slurm" / "sweep.sbatch").string(); }

// array_size must already be resolved to at least 1, because the array's last index is k - 1 in
// unsigned arithmetic.
std::string sbatch_script(const Sweep& s, const SlurmOptions& opt) {
    const std::size_t k = opt.array_size;
    const std::string slurm_dir = (fs::path(s.output) / "slurm").string();
    std::string text = "#!/bin/sh\n";
    text += "# " + std::to_string(s.total_runs) + " runs of " + s.file + " in " + std::to_string(k) +
            " array tasks; each task runs a contiguous chunk into " + slurm_dir + "/task-I.csv\n";
    // Slurm stops reading #SBATCH lines at the first command, so they all have to stand above
    // exec.
    text += "#SBATCH --job-name=zelsweep-" + fs::path(s.file).stem().string() + "\n";
    text += "#SBATCH --array=0-" + std::to_string(k - 1) + "\n";
    text += "#SBATCH --output=" + slurm_dir + "/task-%a.log\n";
    if (!opt.partition.empty()) text += "#SBATCH --partition=" + opt.partition + "\n";
    text += "exec " + shell_quoted(opt.zelhost);
    if (!opt.manifest.empty()) text += " --manifest " + shell_quoted(opt.manifest);
    // The task id is in double quotes so that the shell fills it in on the node; the paths are
    // single-quoted and stay literal.
    text += " sweep " + shell_quoted(fs::absolute(opt.sweep_file).string()) + " --output " + shell_quoted(s.output) +
            " --array-size " + std::to_string(k) + " --task \"$SLURM_ARRAY_TASK_ID\"\n";
    return text;
}

std::vector<std::string> merge_job_args(const Sweep& s, const SlurmOptions& opt, const std::string& job) {
    std::string command = shell_quoted(opt.zelhost);
    if (!opt.manifest.empty()) command += " --manifest " + shell_quoted(opt.manifest);
    command += " sweep " + shell_quoted(fs::absolute(opt.sweep_file).string()) + " --output " + shell_quoted(s.output) +
               " --merge --quiet";
    // --parsable reduces sbatch's answer to the job id, without the usual sentence around it.
    std::vector<std::string> args = {"--parsable", "--dependency=afterany:" + job, "--job-name=zelsweep-merge",
                                     "--output=" + (fs::path(s.output) / "slurm" / "merge.log").string()};
    if (!opt.partition.empty()) args.push_back("--partition=" + opt.partition);
    // --wrap takes the whole command as one string that a shell runs later, which is why its parts
    // were quoted above.
    args.insert(args.end(), {"--wrap", command});
    return args;
}

std::string sbatch(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw SweepError(std::string("sbatch: cannot make a pipe: ") + std::strerror(errno), kSweepSlurmFailed);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Both streams share one pipe, so an error message ends up in the text that the exception
    // quotes.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv = {const_cast<char*>("sbatch")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "sbatch", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to close its write end, or the read loop would never see the end of the pipe.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw SweepError(std::string("sbatch not found (") + std::strerror(rc) +
                             "): install Slurm's client commands, or write the script only with --emit",
                         kSweepSlurmFailed);
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // The pipe is emptied before waitpid: a child blocked on a full pipe would not exit, and both
    // sides would wait forever.
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw SweepError("sbatch failed (" +
                             (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : std::string("killed")) +
                             "): \"" + text + "\"",
                         kSweepSlurmFailed);
    return text;
}

}  // namespace zelsweep
