/*
 * Checks the usage renderer against exact expected output. Most cases build the real command tree
 * with NewRootCommand, render one command into a string, and compare it byte for byte, so any
 * change to spacing, order, wording or defaults shows up as a failure. Other cases feed hand-made
 * flag sets straight to renderFlagSet to pin down sorting, default display and wrapping. One case
 * checks how printUsageForCurrentArgs picks which command to describe from an argument list.
 */
#include "cmd/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/root.h"

namespace cmd {
namespace {

// Full expected root usage. Under Optional Flags the longest part, "  -v, --version", is 15 wide,
// so help texts start at column 18. The indented "ex:" line sits between start and version, so it
// comes from start's short text, which is written unchanged after the 12-wide name column.
constexpr const char* kRootUsage =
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

// Full expected usage of start. Its first two lines are start's long text. The longest flag part,
// "      --max-connections-per-address int", is 39 wide, so help begins at column 42 and the room
// is 78. Help over 83 bytes is broken at its last blank among the first 73 bytes, and continuation
// lines are indented 42 spaces.
constexpr const char* kStartUsage =
    "start relay service\n"
    "  ex: ADMIN_TOKEN=q7w2e9r4t6y1u8i3o5p0a2s7 ./orv-relay start -s 10.0.5.50 -p 19760 -v\n"
    "\n"
    "Usage:\n"
    "  orv-relay start [flags]\n"
    "\n"
    "Optional Flags:\n"
    "      --acked-delivery                    number every copy and keep it until "
    "acknowledged, also for online clients\n"
    "  -t, --adminToken string                 admin token\n"
    "      --attach-chunk-bytes string         attachment chunk size for streaming "
    "responses (default \"3584KB\")\n"
    "      --attach-idle-timeout string        end an attachment transfer idle for this "
    "long (default \"60s\")\n"
    "      --attach-max-bytes string           max attachment bytes per transfer (default "
    "\"100MB\")\n"
    "      --attach-max-concurrent int         max concurrent attachment uploads per user "
    "(default 10)\n"
    "      --attach-max-total-bytes string     max total attachment bytes stored in memory "
    "per relay (default \"500MB\")\n"
    "      --attach-ttl string                 attachment TTL duration (e.g., 168h) "
    "(default \"168h\")\n"
    "      --client-buffer-bytes string        bytes one client's streams may hold before "
    "they are cut (default \"16MB\")\n"
    "      --cluster string                    share state with other relays through "
    "Redis: redis://HOST:PORT[,...]\n"
    "      --config string                     encrypted config path (default: "
    "./orv-relay.config or ORV_CONFIG)\n"
    "      --connection-buffer-bytes string    answer bytes the calls of one connection "
    "may hold together while it does\n"
    "                                          not read (default \"16MB\")\n"
    "  -d, --debug                             enable debug logging\n"
    "      --drain-time string                 at a stop, end open delivery streams over "
    "this long (at most 9s) (default \"5s\")\n"
    "  -g, --global-share                      enable global share feature for channel "
    "data\n"
    "  -n, --global-share-only                 restrict to only ShareChannel and "
    "GetChannel RPC methods\n"
    "      --handshake-timeout string          time a new connection has for its TLS "
    "handshake and for its HTTP/2\n"
    "                                          preface (default \"10s\")\n"
    "  -h, --help                              help for start\n"
    "  -s, --host string                       host address to listen on (default "
    "\"localhost\")\n"
    "      --idle-timeout string               close a connection without calls for this "
    "long (default \"5m\")\n"
    "  -i, --ie string                         import state on startup (if file exists) "
    "and export on shutdown (e.g., orv-data)\n"
    "      --import-state string               base file path for state import on startup "
    "(e.g., orv-data)\n"
    "      --insecure                          force legacy non-TLS startup (ignores "
    "config file)\n"
    "      --jwt-secret string                 JWT secret key\n"
    "      --log-format string                 log format: text or journal (default: "
    "journal when stdout is the\n"
    "                                          journal, else text)\n"
    "      --max-concurrent-streams int        calls one connection may have open at once "
    "(default 100)\n"
    "      --max-connections int               connections open at once (0: the descriptor "
    "limit less a reserve)\n"
    "      --max-connections-per-address int   connections open at once from one address "
    "(0: no limit) (default 256)\n"
    "      --max-continuations int             CONTINUATION frames one header block may "
    "take (default 8)\n"
    "      --max-header-list-bytes string      largest header list of one call (1KB to "
    "1MB) (default \"16KB\")\n"
    "      --max-queue-bytes string            max bytes queued for one client (default "
    "\"256MB\")\n"
    "      --max-queue-messages int            max messages queued for one client (default "
    "100000)\n"
    "      --max-stream-resets int             stream resets a client may send per second "
    "and connection (after a burst\n"
    "                                          of 1000) (default 33)\n"
    "      --metrics-addr string               serve Prometheus metrics at "
    "http://HOST:PORT/metrics\n"
    "      --no-reflection                     do not offer gRPC server reflection\n"
    "      --no-registry-dump                  do not dump the client and channel "
    "registries when streams open and end\n"
    "      --notify-host string                notification service host\n"
    "      --notify-max-pending int            max push notifications waiting or being "
    "sent at once (default 10000)\n"
    "      --notify-port string                notification service port\n"
    "      --passphrase-file string            read the config passphrase from this file "
    "instead of ORV_PASSPHRASE\n"
    "      --persist-state string              base file path for state export on shutdown "
    "(e.g., orv-data)\n"
    "  -p, --port string                       port to listen on (default \"19760\")\n"
    "      --read-chunk-bytes string           ignored (an idle connection holds no read "
    "buffer)\n"
    "      --share-max-bytes string            max bytes of shared channel data held at "
    "once (default \"256MB\")\n"
    "      --share-max-entries int             max shared channel data entries held at "
    "once (default 100000)\n"
    "      --store string                      keep clients, channels and queued messages "
    "in this database file\n"
    "      --stream-buffer-bytes string        answer bytes one call may hold while its "
    "client does not read (default \"16MB\")\n"
    "      --tls-frame-bytes string            ignored (an idle connection holds no TLS "
    "buffer)\n"
    "  -v, --verbose                           enable verbose logging\n"
    "\n"
    "Examples:\n"
    "  ORV_PASSPHRASE='sample-passphrase-2026' orv-relay start --config ./orv-relay.config\n"
    "  ADMIN_TOKEN=q7w2e9r4t6y1u8i3o5p0a2s7 orv-relay start --insecure -s 127.0.0.1 -p 19760 -v\n";

// Renders into a string stream so each test can compare the whole output as one string.
std::string usageOf(const Command& c) {
  std::ostringstream out;
  renderCommandUsage(c, out);
  return out.str();
}

// Finds a direct subcommand by exact name. When none matches, it records a non-fatal failure and
// returns the root, so the test keeps running and its comparison then fails as well.
Command& child(Command& root, const std::string& name) {
  for (Command* c : root.Commands()) {
    if (c->Name() == name) return *c;
  }
  ADD_FAILURE() << "no command " << name;
  return root;
}

// Covers the long text, the command list, a lone Optional Flags section, and no Examples section.
TEST(UsageTest, RootByteForByte) {
  auto root = NewRootCommand();
  EXPECT_EQ(usageOf(*root), kRootUsage);
}

// Uses the same kStartUsage that PrintUsageForCurrentArgs expects for arguments that reach start.
TEST(UsageTest, StartByteForByte) {
  auto root = NewRootCommand();
  EXPECT_EQ(usageOf(child(*root, "start")), kStartUsage);
}

// With no long text, no subcommands, no required flags and no example, only Usage and Optional
// Flags appear. "  -h, --help" is 12 wide, so help starts at column 15.
TEST(UsageTest, VersionHasNoLongTextAndNoExamples) {
  auto root = NewRootCommand();
  EXPECT_EQ(usageOf(child(*root, "version")),
            "Usage:\n"
            "  orv-relay version [flags]\n"
            "\n"
            "Optional Flags:\n"
            "  -h, --help   help for version\n");
}

// Each section sets its own help column from its own longest part. Required has "      --mode
// string" (19 wide, column 22), while Optional has "      --relay-alias string" (26 wide, column
// 29).
TEST(UsageTest, RequiredAndOptionalSectionsAlignSeparately) {
  auto root = NewRootCommand();
  Command& init = child(*root, "init");
  EXPECT_EQ(usageOf(init),
            "Initialize certificate auth, admin key, relay config (encrypted)\n"
            "\n"
            "Usage:\n"
            "  orv-relay init [flags]\n"
            "\n"
            "Required Flags:\n"
            "      --mode string   mTLS mode (required): self-signed or ca\n"
            "\n"
            "Optional Flags:\n"
            "      --ca-json string       path to CA-mode JSON with embedded PEM values\n"
            "      --config string        encrypted config output path (default "
            "\"orv-relay.config\")\n"
            "      --force                replace an existing config (kept as "
            "NAME.bak-<time>); its packages stop working\n"
            "  -h, --help                 help for init\n"
            "      --host string          host address to listen on (default \"0.0.0.0\")\n"
            "      --port string          port to listen on (default \"19760\")\n"
            "      --relay-alias string   optional relay alias for exported packages\n"
            "      --sans string          comma-separated SAN entries (IP/DNS)\n"
            "      --show-admin-key       print admin private key to stdout (default: "
            "suppress)\n"
            "\n"
            "Examples:\n"
            "  ORV_PASSPHRASE='sample-passphrase-2026' orv-relay init --mode self-signed --host "
            "0.0.0.0 --port 19760 --config ./orv-relay.config\n"
            "  ORV_PASSPHRASE='sample-passphrase-2026' orv-relay init --mode ca --ca-json "
            "./ca-material.json --host 0.0.0.0 --port 19760 --config ./orv-relay.config\n");
  // The one required flag is taken out of the nine optional ones: ca-json, config, force, help,
  // host, port, relay-alias, sans and show-admin-key.
  auto [required, optional] = splitFlagsByRequired(init);
  ASSERT_EQ(required.size(), 1u);
  EXPECT_EQ(required[0]->name(), "mode");
  EXPECT_EQ(optional.size(), 9u);
  // The root lists init among its commands, in order of name.
  EXPECT_THAT(usageOf(*root), testing::HasSubstr("  export       export an encrypted binary "
                                                 "package for client import.\n"
                                                 "  init         initialize certificate auth, "
                                                 "admin key, relay config (encrypted)\n"
                                                 "  start "));
}

// Sorting is by byte, so "Name" comes before "quiet". A default is shown only when it differs from
// the zero value: false, "" and 0 are left out. String defaults go through quoteText, so a "b"
// prints as "a \"b\"". The longest part, "      --with-default string", is 27 wide, giving column
// 30.
TEST(UsageTest, FlagListingOrderDefaultsAndHiddenFlags) {
  FlagSet f;
  f.Bool("zeta", 'z', true, "on by default");
  f.Bool("quiet", 0, false, "off");
  f.String("Name", 0, "", "no default shown");
  f.String("with-default", 0, "a \"b\"", "quoted default");
  f.Int("zero", 0, 0, "zero int");
  f.Int("ten", 0, 10, "ten");
  // The hidden flag is registered but filtered out by the loop below, the same way
  // splitFlagsByRequired filters, so it must not appear in the listing.
  f.String("secret", 0, "", "hidden").setHidden();
  std::vector<const Flag*> flags;
  for (const Flag* fl : f.Sorted()) {
    if (!fl->hidden()) flags.push_back(fl);
  }
  EXPECT_EQ(renderFlagSet(flags),
            "      --Name string           no default shown\n"
            "      --quiet                 off\n"
            "      --ten int               ten (default 10)\n"
            "      --with-default string   quoted default (default \"a \\\"b\\\"\")\n"
            "      --zero int              zero int\n"
            "  -z, --zeta                  on by default (default true)\n");
}

// Each case renders one bool flag, which has no type name, so the part width depends only on the
// flag name. Every case except the last uses "a": room 108, slop 5.
TEST(UsageTest, HelpTextsWrapAtOneHundredTwenty) {
  const std::string words =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
      "fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three "
      "twenty-four twenty-five";
  // name is the flag name, help its usage text, and want the full expected listing line or lines.
  struct Case {
    std::string name;
    std::string help;
    std::string want;
  };
  // "      --a" is 9 wide: help column 12, room 108. A text of more than 113 bytes is
  // broken at its last blank among the first 103 bytes.
  const std::string x50(50, 'x'), y50(50, 'y'), z62(62, 'z');
  // The boundary cases come in pairs, one byte apart, around 113 bytes (the room plus slop) and
  // around offset 102 (the last blank inside the first 103 bytes).
  const Case cases[] = {
      {"a", words,
       "      --a   one two three four five six seven eight nine ten eleven twelve thirteen "
       "fourteen fifteen sixteen\n"
       "            seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three "
       "twenty-four twenty-five\n"},
      // 113 bytes stay on one line of 125 columns; 114 bytes are broken.
      {"a", x50 + " " + z62, "      --a   " + x50 + " " + z62 + "\n"},
      {"a", x50 + " " + z62 + "z", "      --a   " + x50 + "\n            " + z62 + "z\n"},
      // The room (108) alone does not break a text.
      {"a", x50 + " " + std::string(57, 'z'),
       "      --a   " + x50 + " " + std::string(57, 'z') + "\n"},
      // The last blank that counts is at offset 102; one at 103 is too late.
      {"a", std::string(102, 'x') + " " + std::string(20, 'y'),
       "      --a   " + std::string(102, 'x') + "\n            " + std::string(20, 'y') + "\n"},
      {"a", std::string(103, 'x') + " " + std::string(20, 'y'),
       "      --a   " + std::string(103, 'x') + " " + std::string(20, 'y') + "\n"},
      // Continuation lines follow the same rule: the 113-byte rest stays whole.
      {"a", std::string(100, 'x') + " " + y50 + " " + z62,
       "      --a   " + std::string(100, 'x') + "\n            " + y50 + " " + z62 + "\n"},
      // A word longer than the room is never broken.
      {"a", std::string(130, 'z'), "      --a   " + std::string(130, 'z') + "\n"},
      // Less than 24 columns of room: the help starts on the next line at column 16.
      {std::string(100, 'n'), "short help",
       "      --" + std::string(100, 'n') + "   \n                short help\n"},
  };
  // SCOPED_TRACE labels a failure with the help text, because several cases share the name "a".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.help);
    FlagSet f;
    const Flag& flag = f.Bool(c.name, 0, false, c.help);
    EXPECT_EQ(renderFlagSet({&flag}), c.want);
  }
}

// "first\r\n   \nsecond": the carriage return is dropped, the blank middle line becomes an empty
// output line, and the other lines get a two-space indent. The final line has no newline but is
// still written.
TEST(UsageTest, ExamplesTrimCarriageReturnsAndBlankLines) {
  Command c({.use = "x", .example = "first\r\n   \nsecond"});
  EXPECT_THAT(usageOf(c), testing::EndsWith("\nExamples:\n  first\n\n  second\n"));
}

// An unknown flag or an extra argument after start still gives start's usage. An unknown command
// name or no arguments gives the root's. The same root is reused across cases, so rendering must
// not change it.
TEST(UsageTest, PrintUsageForCurrentArgs) {
  auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"start", "--bogus"}, kStartUsage},
      {{"-v", "start", "extra"}, kStartUsage},
      {{"nope"}, kRootUsage},
      {{}, kRootUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream out;
    printUsageForCurrentArgs(*root, c.args, out);
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace cmd
