/*
 * Stands in for systemd with a Unix datagram socket under the test's temp directory, named by
 * NOTIFY_SOCKET, and reads what the notify functions send to it. TearDown stops any watchdog and
 * unsets the variables, so each test starts with no ping thread and a clean environment. The tests
 * cover ready and stopping, the ping period, a prompt stop, and settings that must start nothing.
 */
#include "utilz/systemd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/capture.h"

namespace utilz {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A notification socket as systemd's, named by NOTIFY_SOCKET for the test's duration.
class SystemdNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/notify-" + std::to_string(::getpid()) + ".sock";
    // A socket file left by an earlier run would make bind fail.
    std::remove(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy adds no NUL, so the path must leave room for one.
    ASSERT_LT(path_.size(), sizeof(addr.sun_path));
    path_.copy(addr.sun_path, path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    StopWatchdog();
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(v);
    ::close(fd_);
    std::remove(path_.c_str());
  }

  // The next message, or "" when none arrives within `wait`.
  std::string next(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // Poll returns 0 on timeout and -1 on error; both read as no message.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(SystemdNotifyTest, ReadyAndStopping) {
  NotifyReady();
  EXPECT_EQ(next(milliseconds(2000)), "READY=1");
  NotifyStopping();
  EXPECT_EQ(next(milliseconds(2000)), "STOPPING=1");

  // Outside systemd nothing is sent.
  unsetenv("NOTIFY_SOCKET");
  NotifyReady();
  NotifyStopping();
  EXPECT_EQ(next(milliseconds(50)), "");
}

TEST_F(SystemdNotifyTest, WatchdogPingsAtHalfTheIntervalUntilStopped) {
  // 200000 µs halves to a ping every 100 ms, which the log line checked below states.
  setenv("WATCHDOG_USEC", "200000", 1);
  setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  testsupport::StdoutCapture started_log;
  const auto started = steady_clock::now();
  StartWatchdog();
  // The second call finds the watchdog already set and returns before logging, so only one log
  // line is expected.
  StartWatchdog();  // one thread only
  for (int i = 0; i < 3; i++) ASSERT_EQ(next(milliseconds(5000)), "WATCHDOG=1") << i;
  // The first ping goes at once, the next two 100 ms apart each.
  EXPECT_GE(steady_clock::now() - started, milliseconds(190));
  StopWatchdog();
  while (next(milliseconds(0)) == "WATCHDOG=1") {
  }
  // 300 ms spans three periods, so a thread still running would have pinged.
  EXPECT_EQ(next(milliseconds(300)), "") << "a ping after the watchdog stopped";
  EXPECT_EQ(started_log.Lines(),
            std::vector<std::string>{"[P][systemd] Watchdog pings every 100 ms"});

  // Stopping wakes the thread rather than waiting out the interval.
  setenv("WATCHDOG_USEC", "600000000", 1);
  // 600000000 µs is ten minutes, which gives a five minute wait; only the wake in StopWatchdog can
  // end it within 2 s.
  testsupport::StdoutCapture quiet;
  StartWatchdog();
  ASSERT_EQ(next(milliseconds(5000)), "WATCHDOG=1");
  const auto stopping = steady_clock::now();
  StopWatchdog();
  EXPECT_LT(steady_clock::now() - stopping, milliseconds(2000));
}

TEST_F(SystemdNotifyTest, NoWatchdogUnlessAskedForThisProcess) {
  struct Case {
    const char* label;
    bool notifySocket;
    const char* usec;  // null: unset
    bool ownPid;
  };
  const Case cases[] = {
      {"no notification socket", false, "200000", true},
      {"no interval", true, nullptr, true},
      {"zero interval", true, "0", true},
      {"bad interval", true, "soon", true},
      {"another process's watchdog", true, "200000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.notifySocket) {
      setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    if (c.usec) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    // With the parent's PID in WATCHDOG_PID, sd_watchdog_enabled reports no watchdog for this
    // process.
    setenv("WATCHDOG_PID", std::to_string(c.ownPid ? ::getpid() : ::getppid()).c_str(), 1);
    testsupport::StdoutCapture capture;
    StartWatchdog();
    // A started watchdog pings at once, so 150 ms of silence shows that none started.
    EXPECT_EQ(next(milliseconds(150)), "");
    StopWatchdog();
  }
}

}  // namespace
}  // namespace utilz
