// The commands of zelhost. Each add_* function adds its subcommand with its
// options to the parser and returns what runs it once the line is parsed; the
// options live in a struct of the command's own file.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

#include "host.hpp"

namespace zelhost::tool {

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

Command add_list(CLI::App& app, Host& host);
Command add_inspect(CLI::App& app, Host& host);
Command add_eval(CLI::App& app, Host& host);
Command add_check(CLI::App& app, Host& host);
#if defined(ZEL_HAVE_SIMULATE)
Command add_simulate(CLI::App& app, Host& host);
#endif
#if defined(ZEL_HAVE_SWEEP)
Command add_sweep(CLI::App& app, Host& host);
#endif
#if defined(ZEL_HAVE_SMALL_SIGNAL)
// steady, linearize, modes and bode, which share their options.
std::vector<Command> add_small_signal(CLI::App& app, Host& host);
#endif

}  // namespace zelhost::tool
