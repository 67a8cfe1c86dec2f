// The root of the command tree and the program's entry point.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace cmd {

// Builds the whole tree: the root with its --version flag, every registered command,
// and the help and completion commands.
std::unique_ptr<Command> NewRootCommand();

// Runs the command line `args` (without the program name) against `root`. Help and
// regular output go to `out`; on error, writes the red "[Error]" line and the usage that
// `args` name to `err`. Returns the exit status: 0, or 1 after a reported error.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The process's entry: builds the tree, runs the process's arguments and returns the
// exit status (standard output and standard error, flushed).
int Execute(int argc, char** argv);

}  // namespace cmd
