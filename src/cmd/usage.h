// The one usage renderer, used for help (standard output) and after an error
// (standard error).
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/command.h"

namespace cmd {

// Width the flag listings wrap to.
inline constexpr size_t kUsageColumns = 120;

// Writes the usage of `command`: long description, "Usage:", "Available Commands:",
// "Required Flags:", "Optional Flags:" and "Examples:", each section only when it has
// content.
void renderCommandUsage(const Command& command, std::ostream& out);

// The command's visible flags in order of name, split into (required, optional).
std::pair<std::vector<const Flag*>, std::vector<const Flag*>> splitFlagsByRequired(
    const Command& command);

// The listing of one section: one entry per flag, help texts aligned three columns
// after the longest flag part, defaults appended where they differ from the zero value,
// wrapped to kUsageColumns.
std::string renderFlagSet(const std::vector<const Flag*>& flags);

// Writes the usage of the deepest command that `args` (the process's arguments after
// the program name) name, or of the root when they name none.
void printUsageForCurrentArgs(Command& root, const std::vector<std::string>& args,
                              std::ostream& out);

}  // namespace cmd
