/*
 * Carries out one sweep command and turns its result into an exit code. A table of summary rows
 * keyed by run number links the paths: runs with a lasting row are skipped, so repeating a command
 * resumes the sweep. After the set-up in run_sweep_command, control goes to one array task writing
 * its own chunk, to a merge of chunks, to a Slurm submission, or to a local pool of runs. The
 * merge and local paths end in report, which counts the statuses and draws the plot. A SweepError
 * thrown on the way becomes a message and its own exit code.
 */
#include "command.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "output_folder.hpp"
#include "pool.hpp"
#include "slurm.hpp"
#include "summary.hpp"
#include "summary_plot.hpp"
#include "sweep.hpp"
#include "loader.hpp"

namespace fs = std::filesystem;
namespace exit_code = zelhost::exit_code;

namespace zelsweep {

namespace {

using Rows = std::map<std::size_t, std::string>;

std::string summary_path(const Sweep& s) { return (fs::path(s.output) / "summary.csv").string(); }

// The runs in [first, last) that neither table holds a lasting row of.
std::vector<std::size_t> missing(const Sweep& s, std::size_t first, std::size_t last, const Rows& a, const Rows& b = {}) {
    // A row that rerun_on_resume picks out counts as absent. With runs 0 to 3, lasting rows for 0
    // and 1 and such a row for 2, the result is 2 and 3.
    const auto kept = [&](const Rows& rows, std::size_t r) {
        const auto it = rows.find(r);
        return it != rows.end() && !rerun_on_resume(s, it->second);
    };
    std::vector<std::size_t> runs;
    for (std::size_t r = first; r < last; ++r)
        if (!kept(a, r) && !kept(b, r)) runs.push_back(r);
    return runs;
}

// A fatal base netlist outranks an interruption. Single failed runs do not change the code here;
// report finds them in the status column.
int pool_outcome(const PoolResult& r, const std::string& where) {
    if (r.fatal_exit) {
        std::fprintf(stderr, "zelhost sweep: the base netlist does not run: %s\n", r.fatal_message.c_str());
        return r.fatal_exit;
    }
    if (r.interrupted) {
        std::fprintf(stderr, "zelhost sweep: interrupted; the finished runs are in %s: run the same command again to resume\n",
                     where.c_str());
        return kSweepInterrupted;
    }
    return kSweepOk;
}

// Every chunk an array task wrote, with the summary's rows, into the summary.
Rows merge_chunks(const Sweep& s) {
    // Starting from the summary keeps rows whose chunk is gone. A chunk's row fills a gap or
    // replaces a row due for a rerun, so a lasting row is not displaced, whatever order the folder
    // is listed in.
    Rows rows = read_summary(s, summary_path(s));
    std::error_code ec;
    // With ec given, a slurm folder that cannot be opened yields an empty listing, and the
    // summary's own rows remain.
    for (const auto& e : fs::directory_iterator(fs::path(s.output) / "slurm", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("task-", 0) != 0 || e.path().extension() != ".csv") continue;
        for (auto& [run, line] : read_summary(s, e.path().string()))
            if (const auto it = rows.find(run); it == rows.end() || rerun_on_resume(s, it->second)) rows[run] = line;
    }
    write_summary(s, summary_path(s), rows);
    return rows;
}

int report(const Sweep& s, const Rows& rows, const SweepCommand& c) {
    // The status follows one leading column, the axes and the metrics: 2 axes and 3 metrics put it
    // at index 6. Every row must have that many fields before it.
    const std::size_t status_col = 1 + s.axes.size() + s.metrics.size();
    std::map<std::string, std::size_t> by_status;
    for (const auto& [run, line] : rows) ++by_status[split_csv(line)[status_col]];
    if (!c.quiet) {
        std::printf("%zu of %zu runs recorded:", rows.size(), s.total_runs);
        for (const auto& [status, n] : by_status) std::printf(" %zu %s", n, status.c_str());
        std::printf("\n  summary: %s\n", summary_path(s).c_str());
    }
    // The plot is drawn before the check for absent rows, so a partial table still gets one. A
    // failed plot decides the exit code ahead of absent or failed runs.
    if (!c.plot.empty()) {
        const zelsim::GnuplotOutcome drawn = plot_summary(s, rows, c.metric, c.plot);
        if (!drawn.error.empty()) {
            std::fprintf(stderr, "zelhost sweep: plot: %s\n", drawn.error.c_str());
            return kSweepOutputFailed;
        }
        for (const auto& w : drawn.warnings) std::fprintf(stderr, "zelhost sweep: plot: gnuplot: %s\n", w.c_str());
        if (!c.quiet) std::printf("  plot: %s\n", c.plot.c_str());
    }
    if (rows.size() < s.total_runs) {
        std::fprintf(stderr, "zelhost sweep: %zu runs have no row yet%s\n", s.total_runs - rows.size(),
                     c.slurm || c.merge ? " (array tasks still running or failed? see the task-*.log files in " : "");
        if (c.slurm || c.merge) std::fprintf(stderr, "%s/slurm)\n", s.output.c_str());
        return kSweepSlurmFailed;
    }
    // Success needs "ok" as the single status: 9 ok rows and 1 of another status make two entries,
    // hence kSweepRunsFailed.
    return by_status.size() == 1 && by_status.count("ok") ? kSweepOk : kSweepRunsFailed;
}

int run_task(const Sweep& s, const SweepCommand& c, const PoolOptions& pool) {
    // The caller passes only tasks from 0 up, so the cast cannot wrap. With K = 3, tasks 0 to 2
    // pass and 3 is refused.
    if (c.array_size == 0 || static_cast<std::size_t>(c.task) >= c.array_size)
        throw SweepError("--task needs --array-size K with the task below K", kSweepUsage);
    const auto [first, last] = task_range(s.total_runs, c.array_size, static_cast<std::size_t>(c.task));
    const std::string chunk = chunk_path(s, static_cast<std::size_t>(c.task));
    std::error_code ec;
    fs::create_directories(fs::path(chunk).parent_path(), ec);
    SummaryWriter out(s, chunk);
    // Rows can come from an earlier merge or from this task's previous attempt. The chunk is read
    // after its writer was opened, so resuming depends on the writer leaving existing rows in
    // place.
    const auto todo = missing(s, first, last, read_summary(s, summary_path(s)), read_summary(s, chunk));
    PoolOptions own = pool;
    own.scratch = ".work-task-" + std::to_string(c.task);  // tasks share the output folder
    const PoolResult r = run_pool(s, todo, own, out);
    out.close();
    if (!c.quiet) std::printf("task %ld: runs %zu to %zu, %zu run now, %zu failed\n", c.task, first, last, r.done, r.failed);
    return pool_outcome(r, chunk);
}

void write_script(const Sweep& s, const SlurmOptions& opt) {
    const std::string script = script_path(s);
    std::error_code ec;
    fs::create_directories(fs::path(script).parent_path(), ec);
    {
        std::ofstream f(script, std::ios::trunc);
        f << sbatch_script(s, opt);
        // Closing flushes the buffer, so a write that fails only then still shows in the stream
        // state tested next; the destructor would hide it.
        f.close();
        if (!f) throw SweepError("cannot write " + script, kSweepOutputFailed);
    }
    fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add, ec);
}

// sbatch --wait returns when every array task has ended; whatever they recorded is merged, also after a failure.
int submit_and_wait(const Sweep& s, const SweepCommand& c) {
    // The failure is held back so that the merge and report still run. It then overrides the
    // report's code, even if every row is ok.
    std::string error;
    try {
        sbatch({"--parsable", "--wait", script_path(s)});
    } catch (const SweepError& e) {
        error = e.what();
    }
    const Rows rows = merge_chunks(s);
    if (!error.empty()) std::fprintf(stderr, "zelhost sweep: %s\n", error.c_str());
    const int code = report(s, rows, c);
    return error.empty() ? code : kSweepSlurmFailed;
}

int submit(const Sweep& s, const SweepCommand& c, const Rows& done) {
    if (missing(s, 0, s.total_runs, done).empty()) return report(s, done, c);
    SlurmOptions opt{c.zelhost, c.manifest, c.sweep_file, c.partition, c.array_size};
    // Unset means 100 tasks, and there are never more tasks than runs: 40 runs give 40 tasks, 1000
    // give 100.
    opt.array_size = std::min(opt.array_size ? opt.array_size : 100, s.total_runs);
    write_script(s, opt);
    if (c.emit) {
        std::printf("wrote %s (%zu array tasks)\n  submit: sbatch %s\n  then merge: zelhost sweep %s --output %s --merge\n",
                    script_path(s).c_str(), opt.array_size, script_path(s).c_str(), c.sweep_file.c_str(),
                    s.output.c_str());
        return kSweepOk;
    }
    if (c.wait) return submit_and_wait(s, c);
    std::string job = sbatch({"--parsable", script_path(s)});
    // Without a semicolon find returns npos and substr keeps the whole text: "123;main" and "123"
    // both give "123".
    job = job.substr(0, job.find(';'));  // "id;cluster" on federated clusters
    const std::string merge_job = sbatch(merge_job_args(s, opt, job));
    if (!c.quiet)
        std::printf("submitted array job %s (%zu tasks) and merge job %s\n  summary when done: %s\n", job.c_str(),
                    opt.array_size, merge_job.c_str(), summary_path(s).c_str());
    return kSweepOk;
}

// An explicit count wins. An array task takes its Slurm allotment, not the machine's cores, which
// other tasks may be using; an unset or non-numeric value gives 1.
std::size_t default_jobs(const SweepCommand& c) {
    if (c.jobs) return c.jobs;
    if (c.task >= 0) {
        const char* per_task = std::getenv("SLURM_CPUS_PER_TASK");
        return per_task && std::atol(per_task) > 0 ? static_cast<std::size_t>(std::atol(per_task)) : 1;
    }
    return available_cores();
}

}  // namespace

int run_sweep_command(const SweepCommand& c) {
    try {
        // Checked first, so an unusable picture name fails before any run is spent.
        if (!c.plot.empty())
            if (const std::string e = zelsim::picture_format_error(c.plot); !e.empty())
                throw SweepError("--plot " + e, kSweepOutputFailed);
        zelhost::Manifest manifest;
        SweepCommand cmd = c;
        try {
            manifest = c.manifest.empty() ? zelhost::Manifest::load_default() : zelhost::Manifest::load_list(c.manifest);
        } catch (const zelhost::LoadError& e) {
            std::fprintf(stderr, "zelhost sweep: %s\n", e.what());
            return zelhost::load_exit_code(e.code);
        }
        cmd.manifest = manifest.absolute_list();
        const Sweep s = read_sweep(c.sweep_file, manifest, c.output);
        // This comes before the output folder is made, so a refusal leaves nothing behind. A task
        // draws no plot, hence the empty name.
        refuse_overwriting(s, cmd.manifest, c.task < 0 ? c.plot : "");
        std::error_code ec;
        fs::create_directories(s.output, ec);
        if (ec) throw SweepError("cannot make the output folder " + s.output + ": " + ec.message(), kSweepOutputFailed);
        // Array tasks share the folder, each writing a chunk of its own; every other sweep has it alone.
        std::optional<OutputLock> lock;
        // The lock lasts until this function returns, including a wait for Slurm, so tasks must
        // not take it themselves.
        if (c.task < 0) lock.emplace(s.output);
        const PoolOptions pool{c.zelhost, cmd.manifest, default_jobs(c), !c.quiet && c.task < 0 && (c.progress || isatty(2))};
        if (c.task >= 0) return run_task(s, cmd, pool);
        if (c.merge) return report(s, merge_chunks(s), cmd);
        // From the base check to the last run, a stop signal stops the sweep (the Slurm path: not watched).
        std::optional<SignalWatch> signals(std::in_place);
        // A base netlist that does not load or assemble is reported once, before any run.
        if (std::string why; const int code = check_base(s, pool, why)) {
            if (code == kSweepInterrupted) {
                std::fprintf(stderr, "zelhost sweep: interrupted before any run; run the same command again\n");
                return code;
            }
            std::fprintf(stderr, "zelhost sweep: the base netlist does not run: %s\n", why.c_str());
            // Only codes in the loader's range pass through; this relies on their numeric order.
            // Any other becomes kSweepBadInput.
            return code >= exit_code::kNotFound && code <= exit_code::kOutputFailed ? code : kSweepBadInput;
        }
        const Rows done = read_summary(s, summary_path(s));
        if (c.slurm) {
            signals.reset();
            return submit(s, cmd, done);
        }
        PoolResult r;
        {
            // The block ends the writer's life before the same file is read back and rewritten
            // below.
            SummaryWriter out(s, summary_path(s));
            r = run_pool(s, missing(s, 0, s.total_runs, done), pool, out);
            out.close();
        }
        // Relies on kSweepOk being 0. An interrupted or fatal pool leaves here, with the finished
        // rows as the writer left them.
        if (const int code = pool_outcome(r, summary_path(s))) return code;
        // Reading back joins earlier rows with the new ones; the map holds one row per run, in run
        // order, for the rewrite.
        const Rows rows = read_summary(s, summary_path(s));
        write_summary(s, summary_path(s), rows);
        return report(s, rows, cmd);
    } catch (const SweepError& e) {
        std::fprintf(stderr, "zelhost sweep: %s\n", e.what());
        return e.exit;
    }
}

}  // namespace zelsweep
