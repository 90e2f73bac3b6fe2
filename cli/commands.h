// commands.h: the subcommands of pondrelc. Each Add* function declares one subcommand's arguments
// on the application and returns how to run it once the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace pondrel::cli {

struct Subcommand {
    CLI::App* app;
    std::function<int()> run;  // returns the exit status
};

// The setup file commands: build PROJECT, list / check SETUPFILE, extract SETUPFILE DIR.
Subcommand AddBuild(CLI::App& app);
Subcommand AddList(CLI::App& app);
Subcommand AddCheck(CLI::App& app);
Subcommand AddExtract(CLI::App& app);

}  // namespace pondrel::cli
