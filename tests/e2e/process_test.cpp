// Runs `orv-relay start` as a process and drives it with signals and real gRPC clients:
// start-up, graceful and forced shutdown, listen failures, admin token precedence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvane.grpc.pb.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A plain TCP listener on 127.0.0.1, closed on destruction.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One orv-relay process with its standard output and error read into memory.
class RelayProcess {
 public:
  // Starts the binary with `args`; `env` is added to the environment, from which the
  // relay's own settings have been removed.
  RelayProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argStore = {ORV_RELAY_BIN};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; e++) {
      if (!isRelaySetting(*e)) envStore.push_back(*e);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, ORV_RELAY_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      ::close(err[0]);
      ADD_FAILURE() << "cannot start " << ORV_RELAY_BIN;
      return;
    }
    readers_.emplace_back([this, fd = out[0]] { drain(fd, &out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, &err_); });
  }

  ~RelayProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    for (std::thread& t : readers_) t.join();
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Waits until standard output holds `text`; false when the process ended first or
  // `timeout` passed.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return out_.find(text) != std::string::npos || closed_ == 2;
    }) && out_.find(text) != std::string::npos;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Whether the process is still running (not yet reaped).
  bool Running() {
    if (pid_ <= 0 || status_) return false;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return false;
    }
    return true;
  }

  // The exit status (128 + signal number when killed), or nullopt when the process is
  // still running after `timeout`. Output is complete once this returns a status.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (Running() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!status_) return std::nullopt;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return closed_ == 2; });
    return status_;
  }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::vector<std::string> OutLines() {
    std::vector<std::string> lines;
    std::string all = Out();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }

 private:
  static bool isRelaySetting(std::string_view var) {
    static const char* const kPrefixes[] = {
        "ADMIN",     "ORV_",      "PORT=",   "HOST=",  "JWT",     "NOTIFY",
        "DEBUG=",    "VERBOSE=",  "GLOBAL",  "ATTACH", "PERSIST", "IMPORT",
        "IE_STATE=", "INSECURE=", "CONFIG=", "IE=",    "GRPC_",
    };
    for (const char* p : kPrefixes) {
      if (var.starts_with(p)) return true;
    }
    return false;
  }

  void drain(int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_++;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  int closed_ = 0;         // pipes at end of file; guarded by mu_
};

constexpr char kToken[] = "process-test-token-4f1c2a";

// Starts a relay in legacy mode on a free port and waits until it serves. Retries with
// another port when the chosen one was taken in the meantime.
std::unique_ptr<RelayProcess> startRelay(int* port,
                                         const std::vector<std::string>& flags = {"-t", kToken},
                                         const std::vector<std::string>& env = {}) {
  for (int attempt = 0; attempt < 3; attempt++) {
    *port = freePort();
    std::vector<std::string> args = {"start",     "--insecure", "-s",
                                     "127.0.0.1", "-p",         std::to_string(*port)};
    args.insert(args.end(), flags.begin(), flags.end());
    auto relay = std::make_unique<RelayProcess>(args, env);
    if (relay->WaitForOutput("Server starting on", 10s)) return relay;
    if (relay->Wait(2s) == 1 && relay->Err().find("failed to listen") != std::string::npos) {
      continue;
    }
    ADD_FAILURE() << "relay did not start\nstdout:\n"
                  << relay->Out() << "\nstderr:\n"
                  << relay->Err();
    return nullptr;
  }
  ADD_FAILURE() << "no free port";
  return nullptr;
}

std::unique_ptr<messaging::MessagingService::Stub> connect(int port) {
  return messaging::MessagingService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// RegisterClient with `token` as a bearer token in the metadata.
grpc::Status registerClient(messaging::MessagingService::Stub* stub, const std::string& uuid,
                            const std::string& token, uint32_t* id = nullptr) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  ctx.AddMetadata("authorization", "Bearer " + token);
  messaging::RegisterRequest req;
  req.set_user_uuid(uuid);
  req.add_channel_subscriptions()->set_uuid("room");
  messaging::RegisterResponse resp;
  grpc::Status st = stub->RegisterClient(&ctx, req, &resp);
  if (id) *id = resp.relay_client_id();
  return st;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The index of the first line equal to `line` at or after `from`, or lines.size().
size_t indexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  for (size_t i = from; i < lines.size(); i++) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

TEST(ProcessTest, SigtermWithoutClientsShutsDownGracefully) {
  int port = 0;
  auto relay = startRelay(&port);
  ASSERT_TRUE(relay);
  auto sent = Clock::now();
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(15s), 0);
  EXPECT_LT(Clock::now() - sent, 3s);

  const std::vector<std::string> want = {
      "[P][gRPC] TLS disabled (legacy/insecure mode)",
      "[P][gRPC] Server starting on 127.0.0.1:" + std::to_string(port),
      "[P][SHUTDOWN] Received signal: terminated - initiating graceful shutdown",
      "[P][SHUTDOWN] Starting graceful shutdown (timeout: 10s)",
      "[P][SHUTDOWN] Cleaning up bloc resources",
      "[P][SHUTDOWN] Bloc cleanup complete",
      "[P][SHUTDOWN] Graceful shutdown completed successfully",
      "[P][SHUTDOWN] Server shutdown complete",
  };
  auto lines = relay->OutLines();
  size_t at = 0;
  for (const std::string& line : want) {
    SCOPED_TRACE(line);
    at = indexOf(lines, line, at);
    EXPECT_LT(at, lines.size()) << "missing or out of order in:\n" << relay->Out();
    EXPECT_EQ(count(lines, line), 1u);
  }
  EXPECT_EQ(lines.back(), "[P][SHUTDOWN] Server shutdown complete");
  EXPECT_THAT(relay->Out(), Not(HasSubstr("forcing shutdown")));
  EXPECT_EQ(relay->Err(), "");
}

TEST(ProcessTest, SigintWithAnOpenStreamIsForcedAfterTenSecondsAndOnlyOnce) {
  int port = 0;
  auto relay = startRelay(&port);
  ASSERT_TRUE(relay);
  auto stub = connect(port);
  uint32_t id = 0;
  ASSERT_TRUE(registerClient(stub.get(), "holder", kToken, &id).ok());

  grpc::ClientContext streamCtx;
  messaging::GetMessagesRequest req;
  req.set_rly_user_id(id);
  auto reader = stub->GetMessages(&streamCtx, req);
  reader->WaitForInitialMetadata();
  std::atomic<bool> streamEnded{false};
  Clock::time_point streamEndedAt;
  std::thread readerThread([&] {
    messaging::Message m;
    while (reader->Read(&m)) {
    }
    streamEndedAt = Clock::now();
    streamEnded = true;
  });

  auto sent = Clock::now();
  relay->Signal(SIGINT);
  ASSERT_TRUE(relay->WaitForOutput("Starting graceful shutdown (timeout: 10s)", 5s));
  std::this_thread::sleep_for(2s);
  relay->Signal(SIGINT);  // during the drain: neither a second shutdown nor an early end
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(relay->Running()) << "a second SIGINT ended the drain";
  EXPECT_FALSE(streamEnded) << "the stream was cut before the time limit";

  EXPECT_EQ(relay->Wait(20s), 0);
  auto took = Clock::now() - sent;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
  readerThread.join();
  EXPECT_GE(streamEndedAt - sent, 9500ms);
  grpc::Status st = reader->Finish();
  EXPECT_FALSE(st.ok()) << "the stream ends with the server's cancellation";

  auto lines = relay->OutLines();
  const std::vector<std::string> want = {
      "[P][SHUTDOWN] Received signal: interrupt - initiating graceful shutdown",
      "[P][SHUTDOWN] Starting graceful shutdown (timeout: 10s)",
      "[P][SHUTDOWN] Graceful shutdown timeout (10s) exceeded, forcing shutdown",
      "[P][SHUTDOWN] Cleaning up bloc resources",
      "[P][SHUTDOWN] Bloc cleanup complete",
      "[P][SHUTDOWN] Server shutdown complete",
  };
  size_t at = 0;
  for (const std::string& line : want) {
    SCOPED_TRACE(line);
    at = indexOf(lines, line, at);
    EXPECT_LT(at, lines.size()) << "missing or out of order in:\n" << relay->Out();
    EXPECT_EQ(count(lines, line), 1u);
  }
  EXPECT_EQ(lines.back(), "[P][SHUTDOWN] Server shutdown complete");
  EXPECT_THAT(relay->Out(), Not(HasSubstr("completed successfully")));
}

TEST(ProcessTest, PortInUseEndsAtOnceWithTheFatalLine) {
  const std::regex fatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to listen: (.+)\n$)");
  struct Case {
    const char* name;
    bool relayHoldsPort;  // else a plain listening socket holds it
  };
  const Case cases[] = {{"plain listener", false}, {"another relay", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Listener> listener;
    std::unique_ptr<RelayProcess> first;
    int port = 0;
    if (c.relayHoldsPort) {
      first = startRelay(&port);
      ASSERT_TRUE(first);
    } else {
      listener.emplace();
      port = listener->port();
      ASSERT_NE(port, 0);
    }
    auto started = Clock::now();
    RelayProcess second(
        {"start", "--insecure", "-s", "127.0.0.1", "-p", std::to_string(port), "-t", kToken}, {});
    EXPECT_EQ(second.Wait(10s), 1);
    EXPECT_LT(Clock::now() - started, 3s);
    std::smatch m;
    std::string err = second.Err();
    ASSERT_TRUE(std::regex_match(err, m, fatalLine)) << err;
    std::string cause = m[1];
    EXPECT_THAT(cause, Not(HasSubstr("could not open"))) << "gRPC's own reason is expected";
    EXPECT_THAT(cause, testing::ContainsRegex("[Aa]ddress already in use|EADDRINUSE")) << cause;
    EXPECT_THAT(second.Out(), Not(HasSubstr("Server starting")));
    EXPECT_THAT(second.Out(), Not(HasSubstr("[gRPC]")));
    EXPECT_THAT(second.Out(), Not(HasSubstr("[SHUTDOWN]")));
    if (first) {
      EXPECT_TRUE(first->Running()) << "the relay that holds the port keeps serving";
      first->Signal(SIGTERM);
      EXPECT_EQ(first->Wait(15s), 0);
    }
  }
}

TEST(ProcessTest, AdminTokenPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string accepted;
    std::vector<std::string> refused;
  };
  const std::string envToken = "env-token-a8d3e1";
  const std::string upperToken = "upper-key-token-77b2";
  const Case cases[] = {
      {"ADMIN_TOKEN only", {}, {"ADMIN_TOKEN=" + envToken}, envToken, {kToken}},
      {"flag beats ADMIN_TOKEN", {"-t", kToken}, {"ADMIN_TOKEN=" + envToken}, kToken, {envToken}},
      {"ADMINTOKEN beats ADMIN_TOKEN",
       {},
       {"ADMIN_TOKEN=" + envToken, "ADMINTOKEN=" + upperToken},
       upperToken,
       {envToken}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    auto relay = startRelay(&port, c.flags, c.env);
    ASSERT_TRUE(relay);
    auto stub = connect(port);
    EXPECT_TRUE(registerClient(stub.get(), "u1", c.accepted).ok());
    for (const std::string& t : c.refused) {
      grpc::Status st = registerClient(stub.get(), "u2", t);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << t;
    }
    stub.reset();  // an idle connection would hold up the graceful stop for a while
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(15s), 0);
    std::string out = relay->Out();
    EXPECT_THAT(out, HasSubstr("adminToken: |REDACTED|"));
    for (const std::string& t : {std::string(kToken), envToken, upperToken}) {
      EXPECT_THAT(out, Not(HasSubstr(t)));
      EXPECT_THAT(relay->Err(), Not(HasSubstr(t)));
    }
  }
}

}  // namespace
