// Runs the built orv-relay binary and checks its output streams and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/relay_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Collected result of one run; `status` stays -1 when the process gave no exit status within the
// wait.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary with `args` to its end, with a few variables added to the environment.
Outcome runRelay(const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {}) {
  testsupport::RelayProcess relay(args, extraEnv);
  Outcome o;
  // Waits up to 30 seconds and accepts any exit status; a run that never ends yields -1, so every
  // status check then fails instead of hanging the test.
  o.status = relay.Wait(30s, testsupport::kAnyStatus).value_or(-1);
  o.out = relay.Out();
  o.err = relay.Err();
  return o;
}

// Exact standard output expected from each way of asking for the version.
const std::string kVersionLine = std::string("orv-relay version ") + ORV_VERSION + "\n";

// Root help text compared byte for byte, so any change to the binary's help, command list or flag
// list must be copied here.
const std::string kRootUsage =
    "=====================\n"
    "Orvane (ORV) Relay\n"
    "=====================\n"
    "\n"
    "[ Orvane Relay: design principles ]\n"
    "  - local first\n"
    "  - zero knowledge\n"
    "  - ephemeral\n"
    "    - no tracking, all UUIDs\n"
    "    - no storage\n"
    "    - no logs\n"
    "    - no history\n"
    "    - relay service(s) rotation\n"
    "  - end-to-end encrypted with the ORV cipher suite\n"
    "\n"
    "Usage:\n"
    "  orv-relay [flags]\n"
    "\n"
    "Available Commands:\n"
    "  completion   Generate the autocompletion script for the specified shell\n"
    "  export       export an encrypted binary package for client import.\n"
    "  init         initialize certificate auth, admin key, relay config (encrypted)\n"
    "  start        start relay service\n"
    "  ex: ADMIN_TOKEN=q7w2e9r4t6y1u8i3o5p0a2s7 ./orv-relay start -s 10.0.5.50 -p 19760 -v\n"
    "  version      show version information\n"
    "\n"
    "Optional Flags:\n"
    "  -h, --help      help for orv-relay\n"
    "  -v, --version   print version information\n";

// Builds the error prefix the binary prints: a newline, "[Error]" wrapped in ANSI red and reset
// codes, the message, then two CRLF pairs. For example, errorLine("x") ends in " x\r\n\r\n".
std::string errorLine(const std::string& msg) {
  return "\n\x1b[31m[Error]\x1b[0m " + msg + "\r\n\r\n";
}

TEST(CliTest, BareRootPrintsUsageAndVersion) {
  Outcome o = runRelay({});
  EXPECT_EQ(o.status, 0);
  // With no arguments the binary prints the usage and then a bracketed version line, unlike
  // --help, which prints the usage alone.
  EXPECT_EQ(o.out, kRootUsage + "[orv-relay version " + ORV_VERSION + "]\n");
  EXPECT_EQ(o.err, "");
}

TEST(CliTest, VersionLines) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-v"}, {"--version"}, {"version"}, {"version", "extra"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = runRelay(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kVersionLine);
    EXPECT_EQ(o.err, "");
  }
}

TEST(CliTest, HelpFlagPrintsUsageOnStandardOutput) {
  Outcome o = runRelay({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kRootUsage);
  Outcome start = runRelay({"start", "-h"});
  EXPECT_EQ(start.status, 0);
  EXPECT_THAT(start.out, StartsWith("start relay service\n"));
  EXPECT_THAT(start.out, HasSubstr("\nUsage:\n  orv-relay start [flags]\n"));
}

TEST(CliTest, UnknownCommandAndFlagGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A near-miss command such as "strat" adds a suggestion to the message; the unknown flag and
  // shorthand messages differ in wording.
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"orv-relay\""},
      {{"strat"}, "unknown command \"strat\" for \"orv-relay\"\n\nDid you mean this?\n\tstart\n"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"-q"}, "unknown shorthand flag: 'q' in -q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = runRelay(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Usage errors go only to standard error: the error line first, then the full root usage.
    EXPECT_EQ(o.err, errorLine(c.message) + kRootUsage);
  }
}

TEST(CliTest, StartErrorsShowTheStartUsage) {
  // ADMIN_TOKEN is set so that the unknown flag, not the missing token, is what stops the start.
  Outcome o = runRelay({"start", "--nope"}, {"ADMIN_TOKEN=x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith(errorLine("unknown flag: --nope") + "start relay service\n"));

  // No ADMIN_TOKEN here, so start fails on the token check and shows the start command's usage.
  Outcome noToken = runRelay({"start", "--insecure"});
  EXPECT_EQ(noToken.status, 1);
  EXPECT_THAT(noToken.err, StartsWith(errorLine("adminToken must be provided")));
  EXPECT_THAT(noToken.err, HasSubstr("\nUsage:\n  orv-relay start [flags]\n"));
}

TEST(CliTest, StartLogsABadSettingAndFails) {
  // A bad size ends start-up before the server, after the settings were read.
  Outcome o = runRelay({"start", "--insecure", "--attach-max-bytes", "1.5MB"},
                       {"ADMIN_TOKEN=very-secret-token"});
  EXPECT_EQ(o.status, 1);
  // A bad setting is logged on standard output with the "[E][CMD]" tag, not on standard error, and
  // the message quotes only the number part of "1.5MB".
  EXPECT_EQ(o.out, "[E][CMD] Invalid attach-max-bytes: invalid integer \"1.5\"\n");
  // The token given through the environment must not be echoed on either stream.
  EXPECT_THAT(o.out + o.err, testing::Not(HasSubstr("very-secret-token")));
}

// Every failed start is a failure a service manager sees: status 1, with the line that
// says why, for an unusable configuration file as for a bad setting.
TEST(CliTest, FailedStartsExitWithStatusOne) {
  // The process ID in the name keeps concurrent runs from sharing the file.
  const std::string corrupt =
      ::testing::TempDir() + "/cli_test_corrupt." + std::to_string(getpid());
  {
    std::ofstream f(corrupt, std::ios::binary);
    f << "not a sealed configuration \x01\x02\x03";
  }
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // /dev/zero fails as a non-regular file; the corrupt file's error must name its path; "-p 0"
  // lets the main server bind, so the metrics address without a port is what fails.
  const Case cases[] = {
      {{"start", "--config", "/dev/zero"}, "not a regular file"},
      {{"start", "--config", corrupt}, corrupt},
      {{"start", "--insecure", "--drain-time", "10s"}, "Invalid drain-time"},
      {{"start", "--insecure", "-s", "127.0.0.1", "-p", "0", "--metrics-addr", "no-port"},
       "failed to serve metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The same environment is given to every case, so each one fails at its own point rather than
    // on a missing token.
    Outcome o = runRelay(c.args, {"ADMIN_TOKEN=very-secret-token",
                                  "ORV_PASSPHRASE=a-passphrase-long-enough"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_THAT(o.out + o.err, HasSubstr(c.says));
    EXPECT_THAT(o.out + o.err, testing::Not(HasSubstr("very-secret-token")));
  }
  std::remove(corrupt.c_str());
}

}  // namespace
