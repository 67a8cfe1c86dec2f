/*
 * Builds the program's command tree and runs one command line against it. NewRootCommand creates
 * the root and gives it an action that prints the version or the usage. It then lets each
 * registered definer attach its subcommand, and adds help and completion last. Run resolves the
 * arguments with Find, executes the command and turns the outcome into an exit status. Execute
 * records the raw argv before anything parses it.
 */
#include "cmd/root.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/completion.h"
#include "cmd/secrets.h"
#include "cmd/usage.h"
#include "cmd/version.h"

namespace cmd {
namespace {

constexpr const char* kBanner = R"(=====================
Orvane (ORV) Relay
=====================

[ Orvane Relay: design principles ]
  - local first
  - zero knowledge
  - ephemeral
    - no tracking, all UUIDs
    - no storage
    - no logs
    - no history
    - relay service(s) rotation
  - end-to-end encrypted with the ORV cipher suite)";

// "help [command]": the usage of the named command, or of the root.
void addHelpCommand(Command& root) {
  Command& help = root.AddCommand({
      .use = "help [command]",
      .shortDesc = "Help about any command",
      .longDesc = fmt::format("Help provides help for any command in the application.\n"
                              "Simply type {} help [path to command] for full details.",
                              root.Name()),
  });
  help.SetRun([](Command& self) -> utilz::Error {
    Command& root = self.Root();
    Command::Found found = root.Find(self.Args());
    if (found.err) {
      // Each unknown word is put in backticks and separated by a space: for the arguments {"a",
      // "b"} the line reads "Unknown help topic [`a` `b`]".
      std::string topics;
      for (const std::string& a : self.Args()) topics += (topics.empty() ? "`" : " `") + a + "`";
      self.Out() << fmt::format("Unknown help topic [{}]\n", topics);
      renderCommandUsage(root, self.Out());
      // An unknown topic still returns no error, so the exit status stays 0.
      return {};
    }
    renderCommandUsage(*found.command, self.Out());
    return {};
  });
  root.SetHelpCommand(&help);
}

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(CommandTexts{
      .use = "orv-relay",
      .shortDesc = "Orvane (ORV) Relay",
      .longDesc = kBanner,
  });
  root->Flags().Bool("version", 'v', false, "print version information");
  root->SetRun([](Command& self) -> utilz::Error {
    // With the version flag only the plain version line is printed, without the usage.
    if (self.Flags().GetBool("version")) {
      self.Out() << fmt::format("orv-relay version {}\n", Version());
      return {};
    }
    renderCommandUsage(self, self.Out());
    self.Out() << fmt::format("[orv-relay version {}]\n", Version());
    return {};
  });
  // Registered definers run before help and completion are added, so those two see the complete
  // tree.
  for (CommandDefiner define : RegisteredCommands()) define(*root);
  addHelpCommand(*root);
  addCompletionCommand(*root);
  return root;
}

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  root.SetOut(&out);
  Command::Found found = root.Find(args);
  utilz::Error failure = found.err;
  if (!failure) {
    failure = found.command->Execute(found.args);
    // A help request from the command is not a failure: its usage goes to `out` and the status is
    // 0.
    if (failure.Is(ErrHelp)) {
      renderCommandUsage(*found.command, out);
      out.flush();
      return 0;
    }
  }
  out.flush();
  if (!failure) return 0;
  // The command has already logged this error, so nothing more is printed.
  if (failure.Is(ErrReported)) return 1;
  err << fmt::format("\n\x1b[31m[Error]\x1b[0m {}\r\n\r\n", failure.message());
  // The usage is chosen from the original arguments, so an error under "start" shows start's
  // usage.
  printUsageForCurrentArgs(root, args, err);
  err.flush();
  return 1;
}

int Execute(int argc, char** argv) {
  // Recorded first so a command can later blank secret flag values in the process's own argument
  // memory.
  RememberProcessArguments(argc, argv);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::unique_ptr<Command> root = NewRootCommand();
  return Run(*root, args, std::cout, std::cerr);
}

}  // namespace cmd
