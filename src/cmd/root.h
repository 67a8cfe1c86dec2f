// The command tree of orv-relay.
#pragma once

namespace cmd {

// Parses the command line, runs one command and returns the process's exit status.
int Execute(int argc, char** argv);

}  // namespace cmd
