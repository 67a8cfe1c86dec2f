#include "cmd/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "bloc/glob_cfg.h"
#include "cmd/root.h"
#include "cmd/version.h"
#include "config/config.h"
#include "tests/support/capture.h"
#include "utilz/logz.h"

namespace cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::StdoutCapture;

TEST(ParseHelpersTest, ByteSizes) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"100MB", 104'857'600, nullptr},
      {"100mb", 104'857'600, nullptr},
      {"  100 MB  ", 104'857'600, nullptr},
      {"500MB", 524'288'000, nullptr},
      {"3584KB", 3'670'016, nullptr},
      {"2gb", 2'147'483'648, nullptr},
      {"10B", 10, nullptr},
      {"10b", 10, nullptr},
      {"7", 7, nullptr},
      {"0KB", 0, nullptr},
      {"", 0, "size is empty"},
      {"   ", 0, "invalid integer \"\""},
      {"1.5MB", 0, "invalid integer \"1.5\""},
      {"100 XB", 0, "invalid integer \"100 X\""},
      {"-1KB", 0, "size must be non-negative"},
      {"KB", 0, "invalid integer \"\""},
      {"9007199254740992GB", 0, "size \"9007199254740992GB\" is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseByteSize(c.text);
    if (c.err) {
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

TEST(ParseHelpersTest, Durations) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"168h", 168LL * 3'600'000'000'000, nullptr},
      {"1h30m", 5'400'000'000'000, nullptr},
      {"90s", 90'000'000'000, nullptr},
      {"-1.5s", -1'500'000'000, nullptr},
      {"+5ms", 5'000'000, nullptr},
      {"1.5\xc2\xb5s", 1'500, nullptr},
      {"2us3ns", 2'003, nullptr},
      {".5s", 500'000'000, nullptr},
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"2562047h47m16.854775807s", INT64_MAX, nullptr},
      {"", 0, "duration is empty"},
      {"7d", 0, "unknown unit \"d\" in duration \"7d\""},
      {"1", 0, "missing unit in duration \"1\""},
      {"abc", 0, "invalid duration \"abc\""},
      {".s", 0, "invalid duration \".s\""},
      {"-", 0, "invalid duration \"-\""},
      {"9999999999h", 0, "invalid duration \"9999999999h\""},
      {" 1h", 0, "invalid duration \" 1h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseDuration(c.text);
    if (c.err) {
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), nanoseconds(c.want));
    }
  }
}

TEST(ParseHelpersTest, Integers) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"42", 42, nullptr},
      {" 42 ", 42, nullptr},
      {"+7", 7, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", 0, "invalid integer \"9223372036854775808\""},
      {"0x10", 0, "invalid integer \"0x10\""},
      {"1_000", 0, "invalid integer \"1_000\""},
      {" 1.5", 0, "invalid integer \" 1.5\""},
      {"-", 0, "invalid integer \"-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseInt64(c.text);
    if (c.err) {
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

// Every variable `start` reads; cleared around each test.
constexpr const char* kVars[] = {
    "PORT",
    "HOST",
    "ADMINTOKEN",
    "ADMIN_TOKEN",
    "JWT-SECRET",
    "JWT_SECRET",
    "NOTIFY-HOST",
    "NOTIFY_HOST",
    "NOTIFY-PORT",
    "NOTIFY_PORT",
    "DEBUG",
    "VERBOSE",
    "GLOBAL-SHARE",
    "GLOBAL_SHARE",
    "GLOBAL-SHARE-ONLY",
    "GLOBAL_SHARE_ONLY",
    "ATTACH-TTL",
    "ATTACH_TTL",
    "ATTACH-MAX-BYTES",
    "ATTACH_MAX_BYTES",
    "ATTACH-MAX-TOTAL-BYTES",
    "ATTACH_MAX_TOTAL_BYTES",
    "ATTACH-MAX-CONCURRENT",
    "ATTACH_MAX_CONCURRENT",
    "ATTACH-CHUNK-BYTES",
    "ATTACH_CHUNK_BYTES",
    "ATTACH-IDLE-TIMEOUT",
    "ATTACH_IDLE_TIMEOUT",
    "CLIENT-BUFFER-BYTES",
    "CLIENT_BUFFER_BYTES",
    "NO-REGISTRY-DUMP",
    "NO_REGISTRY_DUMP",
    "SHARE_MAX_ENTRIES",
    "SHARE_MAX_BYTES",
    "NOTIFY_MAX_PENDING",
    "PERSIST-STATE",
    "PERSIST_STATE",
    "IMPORT-STATE",
    "IMPORT_STATE",
    "IE",
    "IE_STATE",
    "CONFIG",
    "ORV_CONFIG",
    "INSECURE",
    "ORV_PASSPHRASE",
    "LOG-FORMAT",
    "LOG_FORMAT",
    "PASSPHRASE-FILE",
    "ORV_PASSPHRASE_FILE",
    "JOURNAL_STREAM",
};

struct Served {
  bool called = false;
  std::string host, port;
  bool tls = false;
};

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    bloc::ResetForTest();
    StartSteps s;
    s.importState = [this](const std::string& p) {
      calls.push_back("importState " + p);
      return importError;
    };
    s.importStateIfExists = [this](const std::string& p) {
      calls.push_back("importStateIfExists " + p);
      return importError;
    };
    s.startSharedChannelCleanup = [this] { calls.push_back("sharedCleanup"); };
    s.startAttachmentCleanup = [this] { calls.push_back("attachmentCleanup"); };
    s.connectNotificationService = [this] { calls.push_back("connectBroker"); };
    s.serve = [this](const std::string& host, const std::string& port,
                     const std::optional<service::TLSConfig>& tls, const service::ServeOptions&,
                     const std::function<utilz::Error()>& prepare) {
      if (utilz::Error err = prepare()) return err;
      calls.push_back("serve");
      served = {true, host, port, tls.has_value()};
      return utilz::Error();
    };
    SetStartSteps(std::move(s));
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    SetStartSteps(DefaultStartSteps());
    bloc::ResetForTest();
    utilz::SetLogFormat(utilz::LogFormat::kText);
  }

  // Runs `orv-relay start <args>` and returns the status; the log lines land in `log`.
  int start(std::vector<std::string> args) {
    args.insert(args.begin(), "start");
    auto root = NewRootCommand();
    std::ostringstream out;
    StdoutCapture capture;
    int status = cmd::Run(*root, args, out, err);
    log = capture.Lines();
    return status;
  }

  std::vector<std::string> calls;
  utilz::Error importError;
  Served served;
  std::vector<std::string> log;
  std::ostringstream err;
};

TEST_F(StartTest, AdminTokenPrecedence) {
  struct Case {
    std::vector<std::string> args;
    const char* upperKey;  // ADMINTOKEN
    const char* bound;     // ADMIN_TOKEN
    const char* want;
  };
  const Case cases[] = {
      {{"-t", "from-flag"}, "from-upper", "from-bound", "from-flag"},
      {{"--adminToken= padded "}, nullptr, "from-bound", "padded"},
      {{}, "from-upper", "from-bound", "from-upper"},
      {{}, "", "from-bound", "from-bound"},
      {{}, nullptr, "from-bound", "from-bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    unsetenv("ADMINTOKEN");
    unsetenv("ADMIN_TOKEN");
    if (c.upperKey) setenv("ADMINTOKEN", c.upperKey, 1);
    if (c.bound) setenv("ADMIN_TOKEN", c.bound, 1);
    bloc::ResetForTest();
    ASSERT_EQ(start(c.args), 0) << err.str();
    EXPECT_EQ(bloc::Config.AdminToken, c.want);
    for (const std::string& line : log) EXPECT_THAT(line, Not(HasSubstr("from-")));
  }
}

TEST_F(StartTest, MissingAdminTokenFailsThePreRunCheck) {
  setenv("ADMIN_TOKEN", "", 1);  // empty variables do not count
  EXPECT_EQ(start({}), 1);
  EXPECT_THAT(err.str(),
              testing::StartsWith("\n\x1b[31m[Error]\x1b[0m adminToken must be provided\r\n\r\n"));
  EXPECT_FALSE(served.called);
  // Given on the command line, even empty, it passes.
  err.str("");
  EXPECT_EQ(start({"--adminToken="}), 0);
  EXPECT_TRUE(served.called);
}

TEST_F(StartTest, BooleanAndIntegerPrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> env;
    bool debug;
    int64_t concurrent;
  };
  const Case cases[] = {
      {{}, {}, false, 10},
      {{}, {{"DEBUG", "TRUE"}, {"ATTACH_MAX_CONCURRENT", "0x10"}}, true, 16},
      {{}, {{"DEBUG", "yes"}, {"ATTACH_MAX_CONCURRENT", "ten"}}, false, 10},  // 0 -> default
      {{},
       {{"DEBUG", "t"}, {"ATTACH-MAX-CONCURRENT", "7"}, {"ATTACH_MAX_CONCURRENT", "8"}},
       true,
       7},
      {{"--debug=false", "--attach-max-concurrent", "3"},
       {{"DEBUG", "1"}, {"ATTACH_MAX_CONCURRENT", "8"}},
       false,
       3},
      {{"-d"}, {{"DEBUG", "0"}}, true, 10},
      {{}, {{"DEBUG", ""}, {"ATTACH_MAX_CONCURRENT", ""}}, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " env " + testing::PrintToString(c.env));
    for (const char* v : kVars) unsetenv(v);
    setenv("ADMIN_TOKEN", "tok", 1);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    bloc::ResetForTest();
    ASSERT_EQ(start(c.args), 0) << err.str();
    EXPECT_EQ(bloc::Config.Debug, c.debug);
    EXPECT_EQ(bloc::Config.AttachmentMaxConcurrentUploads, c.concurrent);
  }
}

TEST_F(StartTest, LogLinesAndStepsInOrder) {
  setenv("JWT_SECRET", "jwt-secret-value", 1);
  importError = utilz::Error::New("snapshot missing");
  ASSERT_EQ(
      start({"-t", "admin-secret-value", "-s", " 10.0.0.1 ", "-p", "1234", "-gn", "--notify-host",
             "broker", "--notify-port", "50051", "-i", "data", "--attach-chunk-bytes", "8MB"}),
      0)
      << err.str();
  EXPECT_THAT(log, ElementsAreArray(std::vector<std::string>{
                       "[P][CMD] No encrypted config found; using legacy startup mode",
                       "[P][CMD] ver: |" + std::string(Version()) +
                           "|  host: |10.0.0.1:1234|  adminToken: |REDACTED|",
                       std::string("[P][CMD] Warning: legacy mode listens on 10.0.0.1 without TLS "
                                   "and trusts every caller: anyone who reaches it may act for "
                                   "any client ID"),
                       std::string("[P][CMD] Notify service enabled:  jwtSecret: |REDACTED|  "
                                   "notify-service: |broker:50051|"),
                       std::string("[P][CMD] Global share feature enabled"),
                       std::string("[P][CMD] Global share only mode: only ShareChannel and "
                                   "GetChannel RPCs are available"),
                       std::string("[P][CMD] Import/export state enabled: data"),
                       std::string("[P][Config] Log level set to Production"),
                       std::string("[E][CMD] Failed to import state: snapshot missing"),
                       std::string("[E][CMD] State export to data disabled: the snapshot there "
                                   "could not be imported and is kept as it is"),
                   }));
  EXPECT_THAT(calls, ElementsAre("importStateIfExists data", "sharedCleanup", "attachmentCleanup",
                                 "connectBroker", "serve"));
  EXPECT_EQ(served.host, "10.0.0.1");
  EXPECT_EQ(served.port, "1234");
  EXPECT_FALSE(served.tls);
  EXPECT_EQ(bloc::Config.PersistState, "") << "a snapshot that failed to import is kept";
  EXPECT_EQ(bloc::Config.ImportState, "data");
  EXPECT_EQ(bloc::Config.AttachmentChunkBytes, bloc::kMaxAttachmentChunkBytes);
  EXPECT_TRUE(bloc::Config.GlobalShareOnly);
}

// A static admin token shorter than 16 characters is accepted with a warning.
TEST_F(StartTest, ShortAdminTokenIsWarnedAbout) {
  const std::string warning =
      "[P][CMD] Warning: the admin token is shorter than 16 characters and easy to guess; use a "
      "longer one";
  struct Case {
    std::string token;
    bool warned;
  } cases[] = {
      {"fifteen-chars-x", true},
      {"  padded-token  ", true},  // 12 characters once trimmed
      {"sixteen-chars-xy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    bloc::ResetForTest();
    ASSERT_EQ(start({"-t", c.token}), 0) << err.str();
    EXPECT_EQ(testing::Matches(testing::Contains(warning))(log), c.warned);
    for (const std::string& line : log) EXPECT_THAT(line, Not(HasSubstr(c.token)));
  }
}

// Legacy mode trusts every caller: listening beyond this machine is warned about once.
TEST_F(StartTest, LegacyModeOffLoopbackIsWarnedAbout) {
  struct Case {
    std::string host;
    bool warned;
  } cases[] = {
      {"localhost", false}, {"127.0.0.1", false}, {"127.8.9.10", false}, {"::1", false},
      {"[::1]", false},     {"LocalHost", false}, {"0.0.0.0", true},     {"::", true},
      {"192.168.1.20", true}, {"relay.example", true}, {"128.0.0.1", true}, {"::ffff:127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    bloc::ResetForTest();
    ASSERT_EQ(start({"--insecure", "-t", "sixteen-chars-xy", "-s", c.host}), 0) << err.str();
    int warnings = 0;
    for (const std::string& line : log) {
      if (line.find("[P][CMD] Warning: legacy mode listens on " + c.host +
                    " without TLS and trusts every caller") == 0) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0);
  }
}

TEST_F(StartTest, ClientBufferBudgetAndRegistryDumps) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> env;
    int64_t budget;
    bool noDump;
  };
  const Case cases[] = {
      {{}, {}, bloc::kDefaultClientBufferBytes, false},
      {{"--client-buffer-bytes", "1MB", "--no-registry-dump"}, {}, 1 << 20, true},
      {{}, {{"CLIENT_BUFFER_BYTES", "64KB"}, {"NO_REGISTRY_DUMP", "true"}}, 64 << 10, true},
      {{"--client-buffer-bytes", "0"}, {}, bloc::kDefaultClientBufferBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " env " + testing::PrintToString(c.env));
    for (const char* v : kVars) unsetenv(v);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    bloc::ResetForTest();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-t", "x"});
    ASSERT_EQ(start(args), 0) << err.str();
    EXPECT_EQ(bloc::Config.ClientBufferBytes, c.budget);
    EXPECT_EQ(bloc::Config.NoRegistryDump, c.noDump);
  }
}

TEST_F(StartTest, ShareAndNotificationBounds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> env;
    int64_t entries, bytes, pending;
  };
  const Case cases[] = {
      {{}, {}, 100'000, 256 << 20, 10'000},
      {{"--share-max-entries", "5", "--share-max-bytes", "1KB", "--notify-max-pending", "7"},
       {},
       5,
       1024,
       7},
      {{},
       {{"SHARE_MAX_ENTRIES", "9"}, {"SHARE_MAX_BYTES", "2MB"}, {"NOTIFY_MAX_PENDING", "3"}},
       9,
       2 << 20,
       3},
      {{"--share-max-entries", "0", "--share-max-bytes", "0", "--notify-max-pending", "-1"},
       {},
       100'000,
       256 << 20,
       10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " env " + testing::PrintToString(c.env));
    for (const char* v : kVars) unsetenv(v);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    bloc::ResetForTest();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-t", "x"});
    ASSERT_EQ(start(args), 0) << err.str();
    EXPECT_EQ(bloc::Config.ShareMaxEntries, c.entries);
    EXPECT_EQ(bloc::Config.ShareMaxBytes, c.bytes);
    EXPECT_EQ(bloc::Config.NotifyMaxPending, c.pending);
  }
}

TEST_F(StartTest, PersistAndImportPathsWithoutIe) {
  ASSERT_EQ(start({"-t", "x", "--persist-state", "out", "--import-state", "in", "--insecure"}), 0);
  EXPECT_THAT(log, testing::Contains("[P][CMD] Persist state enabled: out"));
  EXPECT_THAT(log, Not(testing::Contains(HasSubstr("No encrypted config"))));
  EXPECT_THAT(calls, ElementsAre("importState in", "attachmentCleanup", "connectBroker", "serve"));
}

TEST_F(StartTest, BadSettingStopsBeforeInit) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"--attach-ttl", "7d"},
       "[E][CMD] Invalid attach-ttl: unknown unit \"d\" in duration \"7d\""},
      {{"--attach-max-bytes", "1.5MB"},
       "[E][CMD] Invalid attach-max-bytes: invalid integer \"1.5\""},
      {{"--attach-max-total-bytes", "-1KB"},
       "[E][CMD] Invalid attach-max-total-bytes: size must be non-negative"},
      {{"--attach-chunk-bytes", ""}, "[E][CMD] Invalid attach-chunk-bytes: size is empty"},
      {{"--client-buffer-bytes", "lots"},
       "[E][CMD] Invalid client-buffer-bytes: invalid integer \"LOTS\""},
      {{"--share-max-bytes", "-5"}, "[E][CMD] Invalid share-max-bytes: size must be non-negative"},
      {{"--max-concurrent-streams", "0"},
       "[E][CMD] Invalid max-concurrent-streams: must be between 1 and 1048576"},
      {{"--max-header-list-bytes", "2MB"},
       "[E][CMD] Invalid max-header-list-bytes: must be between 1KB and 1MB"},
      {{"--stream-buffer-bytes", "1KB"},
       "[E][CMD] Invalid stream-buffer-bytes: must be between 64KB and 4GB"},
      {{"--idle-timeout", "soon"},
       "[E][CMD] Invalid idle-timeout: invalid duration \"soon\""},
      {{"--handshake-timeout", "1ms"},
       "[E][CMD] Invalid handshake-timeout: must be at least 100ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    calls.clear();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-t", "x"});
    ASSERT_EQ(start(args), 1);
    EXPECT_EQ(log.back(), c.line);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(bloc::Config.Host, "");  // Init never ran
  }
}

TEST_F(StartTest, ConfigFileMode) {
  const std::string path = ::testing::TempDir() + "/start-test.config";
  std::ofstream(path) << "not an envelope";

  // The passphrase rule is checked before anything runs.
  EXPECT_EQ(start({"--config", path, "-t", "ignored"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("[Error]\x1b[0m encrypted config mode: ORV_PASSPHRASE must be "
                                   "set\r\n"));
  EXPECT_THAT(log, ElementsAre("[P][CMD] Config file mode detected; ADMIN_TOKEN is ignored"));

  // A file that cannot be opened is logged and nothing starts.
  setenv("ORV_PASSPHRASE", "  twelve-chars-ok  ", 1);
  setenv("ORV_CONFIG", path.c_str(), 1);
  EXPECT_EQ(start({}), 1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "[P][CMD] Using encrypted config file: " + path);
  EXPECT_THAT(log[1], testing::StartsWith("[E][CMD] Failed to load config file: "));
  EXPECT_TRUE(calls.empty());

  // --insecure (or INSECURE) ignores the file and wants a token.
  setenv("INSECURE", "true", 1);
  EXPECT_EQ(start({}), 1);
  EXPECT_THAT(err.str(), HasSubstr("adminToken must be provided"));
  EXPECT_EQ(start({"-t", "x"}), 0);
  EXPECT_TRUE(served.called);
  std::remove(path.c_str());
}

// A configuration path the operator named and that is not there stops the start with the
// path, by flag or by environment; legacy mode needs no path at all.
TEST_F(StartTest, NamedConfigThatIsMissingStops) {
  const std::string missing = ::testing::TempDir() + "/no-such-dir/relay.config";
  const std::string want =
      "[E][CMD] Config file not found: " + missing + " (named by --config or ORV_CONFIG)";
  EXPECT_EQ(start({"--config", missing, "-t", "x"}), 1);
  EXPECT_EQ(log.back(), want);
  setenv("ORV_CONFIG", missing.c_str(), 1);
  EXPECT_EQ(start({"-t", "x"}), 1);
  EXPECT_EQ(log.back(), want);
  unsetenv("ORV_CONFIG");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(start({"-t", "x"}), 0);
  EXPECT_TRUE(served.called);
}

TEST_F(StartTest, LogFormat) {
  const std::string ver = "[P][CMD] ver: |" + std::string(Version()) + "|";
  struct Case {
    std::vector<std::string> args;
    const char* env;  // LOG_FORMAT
    int status;
    std::string first;  // the first log line, or its start
  };
  const Case cases[] = {
      {{}, nullptr, 0, ver},
      {{"--log-format", "journal"}, nullptr, 0, "<5>" + ver},
      {{}, "journal", 0, "<5>" + ver},
      {{"--log-format= text "}, "journal", 0, ver},
      {{"--log-format", "xml"}, nullptr, 1,
       "[E][CMD] Invalid log-format: want \"text\" or \"journal\", got \"xml\""},
      {{}, "Journal", 1,
       "[E][CMD] Invalid log-format: want \"text\" or \"journal\", got \"Journal\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " env " + (c.env ? c.env : "-"));
    unsetenv("LOG_FORMAT");
    if (c.env) setenv("LOG_FORMAT", c.env, 1);
    utilz::SetLogFormat(utilz::LogFormat::kText);
    bloc::ResetForTest();
    served = {};
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--insecure", "-t", "sixteen-chars-xy"});
    ASSERT_EQ(start(args), c.status) << err.str();
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.front(), testing::StartsWith(c.first));
    EXPECT_EQ(served.called, c.status == 0);
  }
}

// The passphrase of the configuration from a file, as a service manager hands it over.
TEST_F(StartTest, PassphraseFile) {
  const std::string dir = ::testing::TempDir();
  const std::string configPath = dir + "/start-passphrase-test.config";
  const std::string passphrase = "file-passphrase-9c2d";
  ASSERT_FALSE(config::SaveConfig(config::NewRelayConfig(), configPath, passphrase));
  const std::string good = dir + "/start-passphrase-good";
  const std::string wrong = dir + "/start-passphrase-wrong";
  const std::string shortOne = dir + "/start-passphrase-short";
  const std::string missing = dir + "/start-passphrase-missing";
  std::ofstream(good) << "  " << passphrase << "\n";
  std::ofstream(wrong) << "another-passphrase-1234\n";
  std::ofstream(shortOne) << "eleven-char\n";
  std::remove(missing.c_str());

  struct Case {
    std::string file;
    const char* env;       // ORV_PASSPHRASE
    const char* refused;   // the start error, or null when the file is read
    const char* loadLine;  // the start of the log line when the configuration is loaded
  };
  const Case cases[] = {
      // The right passphrase opens the file; the test configuration has no TLS key.
      {good, nullptr, nullptr, "[E][CMD] Failed to parse TLS keypair: "},
      {wrong, nullptr, nullptr, "[E][CMD] Failed to load config file: failed to decrypt config: "},
      {shortOne, nullptr, "passphrase-file {}: the passphrase must be at least 12 characters", ""},
      {missing, nullptr, "passphrase-file: open {}: no such file or directory", ""},
      {dir, nullptr, "passphrase-file: read {}: not a regular file", ""},
      {good, "env-passphrase-1234", "ORV_PASSPHRASE and passphrase-file are both set; use one",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " env " + (c.env ? c.env : "-"));
    unsetenv("ORV_PASSPHRASE");
    if (c.env) setenv("ORV_PASSPHRASE", c.env, 1);
    calls.clear();
    err.str("");
    bloc::ResetForTest();
    EXPECT_EQ(start({"--config", configPath, "--passphrase-file", c.file}), 1);
    EXPECT_TRUE(calls.empty());
    if (c.refused) {
      EXPECT_THAT(err.str(), HasSubstr("[Error]\x1b[0m encrypted config mode: " +
                                       fmt::format(fmt::runtime(c.refused), c.file) + "\r\n"));
      continue;
    }
    ASSERT_EQ(log.size(), 2u) << err.str();
    EXPECT_EQ(log[0], "[P][CMD] Using encrypted config file: " + configPath);
    EXPECT_THAT(log[1], testing::StartsWith(c.loadLine));
  }
  for (const std::string& f : {configPath, good, wrong, shortOne}) std::remove(f.c_str());
}

}  // namespace
}  // namespace cmd
