// `orv-relay start` as systemd runs it (packaging/orv-relay.service): readiness, watchdog
// pings and the stop reported on the notification socket, the passphrase read from a
// credential file, and the log in the journal's format exactly when standard output is
// the journal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/relay_process.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::spawnInDir;
using testsupport::waitExit;

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // A datagram socket keeps each notification a separate message, so one Next call returns
    // exactly one of them. SOCK_CLOEXEC keeps this descriptor out of the relay process that the
    // test spawns.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the zero-initialised addr supplies after
    // the copy. A path that fills sun_path is reported as a failure and the socket is left
    // unbound, so every later Next times out with an empty string.
    if (path.size() >= sizeof(addr.sun_path)) {
      ADD_FAILURE() << "socket path too long: " << path;
      return;
    }
    path.copy(addr.sun_path, path.size());
    // Binding creates the socket file at path; the destructor removes that file again.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~NotifySocket() {
    ::close(fd_);
    std::remove(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message, or "" when none arrives within `wait`.
  std::string Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both give an empty string, the same as no message, so callers
    // cannot tell them apart.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[256];
    // One recv takes one whole datagram; a message longer than 256 bytes would be cut to its first
    // 256 bytes.
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// JOURNAL_STREAM naming the file at `path` (created empty), as systemd names the
// journal's stream it connects to a service's standard output.
std::string journalStreamFor(const std::string& path) {
  // The ofstream creates the file, or truncates it if an earlier case left text in it, so the
  // device and inode that stat reports belong to the file as it exists now.
  std::ofstream(path).close();
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // A process whose standard output is the file at path sees this same device:inode pair. Any
  // other file, such as the other-file case's, gives a different pair.
  return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(SystemdProcessTest, RunsAsTheUnitRunsIt) {
  const testsupport::ScratchDir scratch("systemd-test");
  const std::string dir = scratch.path().string();
  const std::string passphrase = "unit-test-passphrase-41d7";
  const int port = testsupport::freePort();
  ASSERT_NE(port, 0);
  pid_t init = spawnInDir(
      dir, "init",
      {"init", "--mode", "self-signed", "--host", "127.0.0.1", "--port", std::to_string(port)},
      {"ORV_PASSPHRASE=" + passphrase});
  // The configuration that init writes into dir is what start reads through --config below. On
  // failure, init's stderr is shown.
  ASSERT_EQ(waitExit(init, 120s), 0) << slurp(dir + "/init.stderr");
  // The credential as systemd hands it over, and the state directory it creates.
  std::ofstream(dir + "/passphrase") << passphrase << "\n";
  // The credential file ends in a newline, as a written file would, so start must not take that
  // newline as part of the passphrase that init was given.
  ASSERT_EQ(::mkdir((dir + "/state").c_str(), 0700), 0);

  // The socket is bound before the relay is spawned, so the relay's first notification already
  // finds a receiver.
  NotifySocket notify(dir + "/notify");
  // WATCHDOG_USEC of 400000 is 0.4 seconds, short enough that pings arrive well within the
  // five-second waits below.
  pid_t relay = spawnInDir(dir, "start",
                           {"start", "--config", dir + "/orv-relay.config", "--passphrase-file",
                            dir + "/passphrase", "--store", dir + "/state/orv-relay.db", "--ie",
                            dir + "/state/orv-data"},
                           {"NOTIFY_SOCKET=" + dir + "/notify", "WATCHDOG_USEC=400000",
                            journalStreamFor(dir + "/start.stdout")});
  ASSERT_GT(relay, 0);
  // READY=1 must be the very first datagram: a watchdog ping sent before readiness would fail
  // here.
  ASSERT_EQ(notify.Next(60s), "READY=1") << slurp(dir + "/start.stdout")
                                         << slurp(dir + "/start.stderr");
  // Ready once it listens: the line that says so is out already.
  EXPECT_THAT(slurp(dir + "/start.stdout"),
              HasSubstr("<5>[P][gRPC] Server starting on 127.0.0.1:" + std::to_string(port) +
                        "\n"));
  for (int i = 0; i < 2; i++) EXPECT_EQ(notify.Next(5s), "WATCHDOG=1") << i;

  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  std::string msg;
  // Pings may still arrive after SIGTERM. They are skipped up to the first other message, which
  // must be STOPPING=1.
  while ((msg = notify.Next(5s)) == "WATCHDOG=1") {
  }
  EXPECT_EQ(msg, "STOPPING=1");
  EXPECT_EQ(waitExit(relay, 30s), 0);
  // A zero wait polls without blocking, so this drains only what was already queued when the relay
  // exited.
  while ((msg = notify.Next(0ms)) == "WATCHDOG=1") {
  }
  EXPECT_EQ(msg, "") << "only watchdog pings may follow STOPPING=1";

  const std::string out = slurp(dir + "/start.stdout");
  EXPECT_THAT(out, HasSubstr("<5>[P][CMD] Secure config mode enabled (self-signed)\n"));
  EXPECT_THAT(out, HasSubstr("<5>[P][SHUTDOWN] Server shutdown complete\n"));
  // Each line must start with a priority of 3, 5 or 7 in angle brackets, then one of the level
  // letters E, P, D or V in brackets and a bracketed tag. No line may appear in the plain text
  // format.
  const std::regex journalLine(R"(<[357]>\[[EPDV]\]\[[^\]]+\] .*)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, journalLine)) << line;
  }
  // The store file must exist at the --store path inside the state directory.
  EXPECT_TRUE(std::filesystem::exists(dir + "/state/orv-relay.db"));
}

// Every case fails on a bad setting before anything serves, leaving one error line.
TEST(SystemdProcessTest, JournalFormatWhenStdoutIsTheJournal) {
  const testsupport::ScratchDir scratch("systemd-test");
  const std::string dir = scratch.path().string();
  // The value 7d is rejected because d is not a unit the duration parser accepts. Every case
  // relies on that staying an error.
  const std::string ttlError = "[E][CMD] Invalid attach-ttl: unknown unit \"d\" in duration \"7d\"";
  const std::string formatError =
      "[E][CMD] Invalid log-format: want \"text\" or \"journal\", got \"xml\"";
  enum Stream { kNone, kStdout, kOtherFile };
  struct Case {
    const char* label;
    Stream stream;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string want;
  };
  // The <3> prefix appears in two situations. One is when JOURNAL_STREAM names start.stdout itself
  // and no --log-format text overrides it; the other is when LOG_FORMAT=journal asks for it. The
  // bad-format error follows journal detection alone.
  const Case cases[] = {
      {"journal", kStdout, {}, {}, "<3>" + ttlError},
      {"journal, other file", kOtherFile, {}, {}, ttlError},
      {"no journal", kNone, {}, {}, ttlError},
      {"journal, text asked for", kStdout, {"--log-format", "text"}, {}, ttlError},
      {"no journal, journal asked for", kNone, {}, {"LOG_FORMAT=journal"}, "<3>" + ttlError},
      {"journal, bad format", kStdout, {"--log-format", "xml"}, {}, "<3>" + formatError},
      {"no journal, bad format", kNone, {"--log-format", "xml"}, {}, formatError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> env = c.env;
    // For kStdout, the device and inode are taken from start.stdout as journalStreamFor leaves it,
    // emptied, before the spawn.
    if (c.stream == kStdout) env.push_back(journalStreamFor(dir + "/start.stdout"));
    if (c.stream == kOtherFile) env.push_back(journalStreamFor(dir + "/other"));
    std::vector<std::string> args = {"start", "--insecure", "-t", "sixteen-chars-xy",
                                     "--attach-ttl", "7d"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    pid_t relay = spawnInDir(dir, "start", args, env);
    ASSERT_GT(relay, 0);
    // The run must end with exit status 1 within 30 seconds.
    EXPECT_EQ(waitExit(relay, 30s, 1), 1);
    // Exactly one line is expected: the error itself, with nothing logged before it.
    EXPECT_EQ(slurp(dir + "/start.stdout"), c.want + "\n");
  }
}

}  // namespace
