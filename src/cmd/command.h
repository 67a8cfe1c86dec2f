// The command tree: commands with their texts, flags, pre-run check and action, the
// lookup of the command that a command line names, and the registration through which
// each command's own source file adds it under the root.
//
// A command file defines one function that builds its command under the root and
// registers it at namespace scope:
//
//   void defineInit(cmd::Command& root) {
//     cmd::Command& c = root.AddCommand({.use = "init", .shortDesc = "...", ...});
//     c.Flags().String("mode", 0, "", "mTLS mode (required): self-signed or ca");
//     c.MarkFlagRequired("mode");
//     c.SetRun([](cmd::Command& self) -> utilz::Error { ... });
//   }
//   const bool kInitRegistered = cmd::RegisterCommand(defineInit);
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.h"
#include "utilz/error.h"

namespace cmd {

// Returned by a command's execution when its usage is to be printed as help (the help
// flag, or a command that only groups subcommands). Compare with Is().
extern const utilz::Error ErrHelp;

// Returned by a command that has already logged why it failed: the process exits
// with status 1 and prints nothing more.
extern const utilz::Error ErrReported;

struct CommandTexts {
  // The name, optionally followed by an argument synopsis ("help [command]").
  std::string use;
  std::string shortDesc;
  std::string longDesc;
  std::string example;
  bool hidden = false;
};

class Command {
 public:
  // An action or pre-run check; the returned error is reported by Execute.
  using Action = std::function<utilz::Error(Command& self)>;

  // Defines the help flag ("-h, --help", "help for <name>").
  explicit Command(CommandTexts texts);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it; the tree owns it.
  Command& AddCommand(CommandTexts texts);

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  // Marks a registered flag required; a missing name is a programming error and aborts.
  void MarkFlagRequired(std::string_view name);

  void SetPreRun(Action check) { preRun_ = std::move(check); }
  void SetRun(Action action) { run_ = std::move(action); }

  // The first word of `use`.
  std::string Name() const;
  // "orv-relay" for the root, "orv-relay start" for a command under it.
  std::string CommandPath() const;
  // The command path with the argument synopsis of `use`, then " [flags]".
  std::string UseLine() const;
  const CommandTexts& Texts() const { return texts_; }

  Command* Parent() const { return parent_; }
  Command& Root();
  // Subcommands in order of name.
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const { return !commands_.empty(); }
  bool Runnable() const { return static_cast<bool>(run_); }
  // Listed in usage and suggestions: not hidden, not the root's help command, and
  // runnable or holding a listed subcommand.
  bool IsAvailableCommand() const;
  // Marks the subcommand that the tree treats as its help command (never listed).
  void SetHelpCommand(Command* help) { helpCommand_ = help; }

  // Positional arguments left after parsing this command's flags.
  const std::vector<std::string>& Args() const { return flags_.Args(); }

  // Where actions write their regular output; the root's stream, standard output unless
  // Execute was given another.
  std::ostream& Out();
  void SetOut(std::ostream* out) { out_ = out; }

  // Resolves `args` to the deepest command they name and the arguments left for it.
  // Fails with "unknown command %q for %q%s" when the root is given a word that names
  // none of its commands.
  struct Found {
    Command* command;
    std::vector<std::string> args;
    utilz::Error err;
  };
  Found Find(const std::vector<std::string>& args);

  // Parses `args`, honours the help flag, runs the pre-run check, tests the required
  // flags and runs the action. ErrHelp means: print this command's usage as help.
  utilz::Error Execute(const std::vector<std::string>& args);

 private:
  Command* findNext(std::string_view word) const;
  std::vector<std::string> argsMinusFirst(const std::vector<std::string>& args,
                                          std::string_view word) const;
  // True for a flag word written without "=" that takes its value from the next
  // argument (a long or lone short flag that is not boolean, unknown ones included).
  bool consumesNextArgument(const std::string& s) const;
  std::vector<std::string> stripFlags(const std::vector<std::string>& args) const;
  std::string suggestionsFor(std::string_view word) const;

  CommandTexts texts_;
  FlagSet flags_;
  Action preRun_;
  Action run_;
  Command* parent_ = nullptr;
  Command* helpCommand_ = nullptr;
  std::ostream* out_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
};

// Builds one command (flags, texts, actions) under the root.
using CommandDefiner = void (*)(Command& root);

// Adds `definer` to those NewRootCommand runs; call it from a namespace-scope
// initialiser in the command's own source file. Always returns true.
bool RegisterCommand(CommandDefiner definer);

// Every definer registered so far, in registration order.
const std::vector<CommandDefiner>& RegisteredCommands();

}  // namespace cmd
