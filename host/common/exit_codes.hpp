// The exit statuses of zelhost and its commands (the table in host/README.md).
// The loader, the crash guards, the sweep and every command take them from here.
#pragma once

namespace zelhost::exit_code {

inline constexpr int kOk = 0;
// check: at least one finding; simulate: the run stopped early; steady,
// linearize, modes, bode: the analysis failed; sweep: at least one run failed.
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;        // bad command line: unknown command or option, malformed value
inline constexpr int kNotFound = 3;     // no such file or deliverable, not loadable, or a stale manifest entry
inline constexpr int kNotPlugin = 4;    // loadable, but no zelFunction, null register_group or no group
inline constexpr int kBadManifest = 5;  // the manifest is missing or malformed where one is needed
inline constexpr int kBadInput = 6;     // malformed netlist or sweep, unknown name, unsolvable structure
inline constexpr int kOutputFailed = 7; // an output refused or not written
inline constexpr int kForeignSummary = 8;  // sweep: the output folder holds another sweep's summary
inline constexpr int kSlurmFailed = 9;     // sweep: sbatch missing or failing, or runs without a row
inline constexpr int kCrashed = 70;        // a plug-in crashed
inline constexpr int kTimedOut = 71;       // check's child: a plug-in's check outlived its timeout
inline constexpr int kSignalBase = 128;    // + the signal that stopped a run: 130 SIGINT, 143 SIGTERM
inline constexpr int kInterrupted = kSignalBase + 2;  // SIGINT

}  // namespace zelhost::exit_code
