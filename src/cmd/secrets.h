// Keeping secrets out of what other processes can see: flag values in the
// process's command line (/proc/<pid>/cmdline, ps), overwritten once parsed, and
// the process's memory (core files, /proc/<pid>/mem) in the modes that hold keys.
#pragma once

#include <span>
#include <string_view>

#include "cmd/flags.h"

namespace cmd {

// Remembers the process's own arguments (main's argv, program name included) for
// BlankProcessFlagValues. The memory must live as long as the process.
void RememberProcessArguments(int argc, char** argv);

// Overwrites with NUL bytes, in place, the values that `flags` would give to the
// flags named in `names`, in every form the parser accepts: "--name value",
// "--name=value", "-n value", "-nvalue", "-n=value" and grouped shorthands, up to a
// "--". The flag names themselves and every other argument stay as they are.
void BlankFlagValues(const FlagSet& flags, std::span<char*> args,
                     std::span<const std::string_view> names);

// BlankFlagValues on the remembered process arguments (the program name left out);
// nothing when none were remembered.
void BlankProcessFlagValues(const FlagSet& flags, std::span<const std::string_view> names);

// Makes the process non-dumpable (prctl PR_SET_DUMPABLE 0): no core file is
// written, and processes of the same user can no longer read its memory through
// /proc or attach to it. For the commands that hold private keys. Failure is
// logged, not fatal.
void MakeNonDumpable();

}  // namespace cmd
