// The `completion` command: shell completion scripts for bash, zsh, fish and PowerShell.
#pragma once

#include <string>

#include "cmd/command.h"

namespace cmd {

// Adds "completion" with one subcommand per shell under `root`; call it after every
// other command is in place, since the scripts list the tree as it is then.
void addCompletionCommand(Command& root);

// The completion script of `shell` ("bash", "zsh", "fish" or "powershell") for the
// commands and flags under `root`.
std::string completionScript(Command& root, const std::string& shell);

}  // namespace cmd
