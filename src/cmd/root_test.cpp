/*
 * Checks whole command lines end to end through Run, with string streams in place of standard
 * output and error. Each case compares the exact status and the full text of both streams. The
 * expected usage is rebuilt with printUsageForCurrentArgs, so the checks follow the usage
 * rendering without repeating its text. The cases cover the version forms, help requests, parsing
 * and lookup errors, and a command defined here with a required flag. They also cover the names of
 * the registered commands and the completion scripts.
 */
#include "cmd/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/completion.h"
#include "cmd/usage.h"
#include "cmd/version.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs on a tree the caller already holds, so a test can add commands to it first, as the probe
// test does.
Outcome run(Command& root, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = Run(root, args, out, err);
  return {status, out.str(), err.str()};
}

// Builds a fresh tree for each call, so flag values parsed in one case cannot carry into the next.
Outcome run(const std::vector<std::string>& args) {
  auto root = NewRootCommand();
  return run(*root, args);
}

std::string usageOf(Command& root, const std::vector<std::string>& path) {
  std::ostringstream out;
  printUsageForCurrentArgs(root, path, out);
  return out.str();
}

// Must match the text Run writes to `err` byte for byte, escape sequences and CRLF pairs included.
std::string errorLine(const std::string& msg) {
  return "\n\x1b[31m[Error]\x1b[0m " + msg + "\r\n\r\n";
}

TEST(RootTest, VersionForms) {
  const std::string line = "orv-relay version " + std::string(Version()) + "\n";
  // "version extra" and "version -- -x" show that the version command ignores positional words and
  // anything after "--".
  for (auto args : std::vector<std::vector<std::string>>{
           {"-v"}, {"--version"}, {"version"}, {"version", "extra"}, {"version", "--", "-x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, line);
    EXPECT_EQ(o.err, "");
  }
}

TEST(RootTest, BareRootPrintsUsageAndBracketedVersion) {
  auto root = NewRootCommand();
  Outcome o = run(*root, {});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, usageOf(*root, {}) + "[orv-relay version " + std::string(Version()) + "]\n");
}

TEST(RootTest, HelpGoesToStandardOutput) {
  auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> usageOf;
  };
  // The second member of each case is the command path whose usage is expected. "--help start"
  // shows that a help flag before a subcommand still resolves to that subcommand. "completion"
  // without a shell prints the completion usage.
  const Case cases[] = {
      {{"-h"}, {}},
      {{"--help"}, {}},
      {{"help"}, {}},
      {{"start", "-h"}, {"start"}},
      {{"start", "--port", "1", "--help"}, {"start"}},
      {{"help", "start"}, {"start"}},
      {{"--help", "start"}, {"start"}},
      {{"version", "--help"}, {"version"}},
      {{"completion"}, {"completion"}},
  };
  // One tree serves every case here, so a help request must leave no parsed state that changes the
  // next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(*root, c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, usageOf(*root, c.usageOf));
    EXPECT_EQ(o.err, "");
  }
}

TEST(RootTest, ErrorsPrintTheRedLineAndTheNamedUsageOnStandardError) {
  auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::vector<std::string> usageOf;
  };
  // Names within reach of a command get a "Did you mean this?" suggestion. A flag error after a
  // subcommand shows that subcommand's usage; one before any subcommand shows the root's.
  const Case cases[] = {
      {{"strat"},
       "unknown command \"strat\" for \"orv-relay\"\n\nDid you mean this?\n\tstart\n",
       {}},
      {{"ver"}, "unknown command \"ver\" for \"orv-relay\"\n\nDid you mean this?\n\tversion\n", {}},
      {{"zzzzzz"}, "unknown command \"zzzzzz\" for \"orv-relay\"", {}},
      {{"-v", "nope"}, "unknown command \"nope\" for \"orv-relay\"", {}},
      {{"--bogus"}, "unknown flag: --bogus", {}},
      {{"--bogus", "value"}, "unknown flag: --bogus", {}},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", {}},
      {{"version", "--nope"}, "unknown flag: --nope", {"version"}},
      {{"start", "-t"}, "flag needs an argument: 't' in -t", {"start"}},
      {{"start", "--port"}, "flag needs an argument: --port", {"start"}},
      {{"start", "--attach-max-concurrent", "ten"},
       "invalid argument \"ten\" for \"--attach-max-concurrent\" flag: strconv.ParseInt: "
       "parsing \"ten\": invalid syntax",
       {"start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(*root, c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Errors write nothing to `out`, and the error line is followed by the usage of the case's
    // path.
    EXPECT_EQ(o.err, errorLine(c.message) + usageOf(*root, c.usageOf));
  }
}

// A command registered the way a command file does it: required flag and an action
// that returns an error.
void defineProbe(Command& root) {
  // Added straight to the test's tree rather than through RegisterCommand, so it exists in this
  // tree only.
  Command& c = root.AddCommand({.use = "probe", .shortDesc = "probe command"});
  c.Flags().String("mode", 0, "", "mode (required)");
  c.Flags().Bool("fail", 0, false, "fail");
  c.MarkFlagRequired("mode");
  c.SetRun([](Command& self) -> utilz::Error {
    if (self.Flags().GetBool("fail"))
      return utilz::Error::New("probe failed: " + self.Flags().GetString("mode"));
    self.Out() << "mode=" << self.Flags().GetString("mode") << "\n";
    return {};
  });
}

TEST(RootTest, RegisteredCommandWithRequiredFlagAndFailingAction) {
  auto root = NewRootCommand();
  defineProbe(*root);
  // The required-flag check fails before the action runs.
  Outcome missing = run(*root, {"probe"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            errorLine("required flag(s) \"mode\" not set") + usageOf(*root, {"probe"}));
  EXPECT_THAT(usageOf(*root, {"probe"}), HasSubstr("Required Flags:\n      --mode string   "));

  // The extra positional word is accepted; the action reads only the flag.
  Outcome ok = run(*root, {"probe", "--mode", "ca", "extra"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "mode=ca\n");

  // The joined "--mode=x" form sets the flag. The action's own error is printed like a parse
  // error, with the probe usage after it.
  Outcome failed = run(*root, {"probe", "--mode=x", "--fail"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, errorLine("probe failed: x") + usageOf(*root, {"probe"}));
}

TEST(RootTest, EveryRegisteredCommandIsListed) {
  // export, init, start and version register themselves; the tree adds help and
  // completion.
  auto root = NewRootCommand();
  std::vector<std::string> names;
  // The expected order is alphabetical, not the order in which the commands were added.
  for (Command* c : root->Commands()) names.push_back(c->Name());
  EXPECT_THAT(names,
              testing::ElementsAre("completion", "export", "help", "init", "start", "version"));
  // At least two commands come in through registration; help and completion are added directly.
  EXPECT_GE(RegisteredCommands().size(), 2u);
}

TEST(RootTest, CompletionScriptsNameCommandsAndFlags) {
  // Each shell's script must mention start, its adminToken flag and version.
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Outcome o = run({"completion", shell});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr("start"));
    EXPECT_THAT(o.out, HasSubstr("adminToken"));
    EXPECT_THAT(o.out, HasSubstr("version"));
  }
  EXPECT_THAT(run({"completion", "bash"}).out, StartsWith("# bash completion for orv-relay\n"));
}

}  // namespace
}  // namespace cmd
