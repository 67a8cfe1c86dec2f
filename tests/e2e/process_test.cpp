// Runs `orv-relay start` as a process and drives it with signals and real gRPC clients:
// start-up, graceful and forced shutdown, listen failures, admin token precedence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvane.grpc.pb.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::freePort;
using testsupport::RelayProcess;
using testsupport::startRelay;

// The token the relay under test accepts in most cases here; the later tests also search for it in
// stdout, stderr and /proc cmdline, where it must never appear.
constexpr const char* kToken = testsupport::kRelayToken;

// A plain TCP listener on 127.0.0.1, closed on destruction.
class Listener {
 public:
  // Binds to port 0 so the kernel picks a free port, then reads the chosen port back with
  // getsockname. The three calls short-circuit: if socket, bind, listen or getsockname fails,
  // port_ stays 0, which the caller asserts against.
  Listener() {
    // If socket fails, fd_ is -1, so bind fails and port_ keeps its 0.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only. sin_port is left zero by the value-initialisation above, which is what asks
    // for a kernel-chosen port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // listen puts the socket in the listening state, so the port is held the way a running server
    // would hold it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      // getsockname wrote the port into addr in network order; ntohs turns it into the number the
      // relay is told to use.
      port_ = ntohs(addr.sin_port);
    }
  }
  // Closing the socket releases the port. In the test, this happens at the end of each loop
  // iteration.
  ~Listener() { ::close(fd_); }
  // Copying is deleted so that exactly one object owns fd_ and closes it.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  // 0 means setup failed; a real port is never 0 after a successful getsockname.
  int port_ = 0;
};

// A fresh insecure channel to the relay on loopback. gRPC connects lazily, on the first call.
// Dropping the returned stub releases the channel, which the tests do before SIGTERM.
std::unique_ptr<messaging::MessagingService::Stub> connect(int port) {
  return messaging::MessagingService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// RegisterClient with `token` as a bearer token in the metadata.
grpc::Status registerClient(messaging::MessagingService::Stub* stub, const std::string& uuid,
                            const std::string& token, uint32_t* id = nullptr) {
  // Left default-constructed if the call fails, so *id then reads 0.
  messaging::RegisterResponse resp;
  // The token goes in the metadata as a bearer credential, not in the request field, so these
  // tests exercise the header path.
  grpc::Status st = testsupport::tryRegister(
      stub, {.uuid = uuid, .token = token, .tokenIn = testsupport::TokenIn::kBearer}, &resp);
  // Written even when st is not ok; callers check st before trusting the id.
  if (id) *id = resp.relay_client_id();
  return st;
}

// Used to require that each expected log line appears exactly once, not merely somewhere.
size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The index of the first line equal to `line` at or after `from`, or lines.size().
size_t indexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  // The search resumes at the previous match, which is what enforces order. With lines [A,B,C],
  // want [A,C] matches at 0 then 2, but want [C,A] finds C at 2 and then no A from 2 on, so it
  // returns 3 (size). Once a result equals size, every later search returns size too.
  for (size_t i = from; i < lines.size(); i++) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

// No clients are connected, so nothing should hold the stop. Wait allows 15s, but the whole stop
// must take under 3s and return 0.
TEST(ProcessTest, SigtermWithoutClientsShutsDownGracefully) {
  int port = 0;
  auto relay = startRelay(&port);
  ASSERT_TRUE(relay);
  // Taken before the signal, so the measured time covers delivery of the signal and the whole
  // shutdown.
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
    // A miss sets at to lines.size(), so every later expected line is also reported as missing in
    // this run.
    EXPECT_LT(at, lines.size()) << "missing or out of order in:\n" << relay->Out();
    EXPECT_EQ(count(lines, line), 1u);
  }
  // Nothing may be printed after the final shutdown line.
  EXPECT_EQ(lines.back(), "[P][SHUTDOWN] Server shutdown complete");
  // This text only appears on the timeout path, which a client-free stop must not take.
  EXPECT_THAT(relay->Out(), Not(HasSubstr("forcing shutdown")));
  EXPECT_EQ(relay->Err(), "");
}

// SIGINT with an open delivery stream and an upload that never sends: the stream is
// drained at once with "relay is restarting"; the upload holds the stop until the
// ten-second bound forces it; a second SIGINT after the drain changes nothing.
TEST(ProcessTest, SigintDrainsTheStreamAndForcesAHeldCallAfterTenSeconds) {
  int port = 0;
  auto relay = startRelay(&port);
  ASSERT_TRUE(relay);
  auto stub = connect(port);
  uint32_t id = 0;
  // The id is needed to open this client's delivery stream below.
  ASSERT_TRUE(registerClient(stub.get(), "holder", kToken, &id).ok());

  testsupport::Receiver stream(stub.get(), id);
  stream.Header();
  // An upload that was opened and never sends a chunk.
  grpc::ClientContext uploadCtx;
  messaging::SendResponse uploadResp;
  // uploadCtx and uploadResp are declared before upload, so they outlive the call object that
  // refers to them.
  auto upload = stub->SendAttachment(&uploadCtx, &uploadResp);
  // Gives the stream and the upload time to reach the server before the signal is sent.
  std::this_thread::sleep_for(200ms);

  auto sent = Clock::now();
  relay->Signal(SIGINT);
  // From here on, the ten-second bound is running.
  ASSERT_TRUE(relay->WaitForOutput("Starting graceful shutdown (timeout: 10s)", 5s));
  std::this_thread::sleep_for(2s);
  // Two seconds after the stop began, long before the bound, the stream must already be over.
  EXPECT_TRUE(stream.HasEnded()) << "the open stream was not drained";
  relay->Signal(SIGINT);  // after the drain: the held call keeps its deadline
  std::this_thread::sleep_for(2s);
  // About four seconds into the stop: the held upload still keeps the process alive.
  EXPECT_TRUE(relay->Running()) << "a second SIGINT after the drain ended the stop";

  // Expected exit timing: the bound starts just after `sent`, so the exit lands about 10s later.
  // The window from 9.5s to 14s leaves slack on both sides.
  EXPECT_EQ(relay->Wait(20s), 0);
  auto took = Clock::now() - sent;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
  grpc::Status st = stream.Ended();
  // The stream ended at the drain, not at the forced stop ten seconds later.
  EXPECT_LT(stream.EndedAt() - sent, 2s);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "relay is restarting");
  // Finish is called after the process has exited, so it reports the status the server left on the
  // call.
  EXPECT_FALSE(upload->Finish().ok()) << "the held upload ends with the server's cancellation";

  auto lines = relay->OutLines();
  // The drain line comes before "Starting graceful shutdown", and the second signal is logged
  // once, between the start and the timeout.
  const std::vector<std::string> want = {
      "[P][SHUTDOWN] Received signal: interrupt - initiating graceful shutdown",
      "[P][SHUTDOWN] Ended 1 delivery streams",
      "[P][SHUTDOWN] Starting graceful shutdown (timeout: 10s)",
      "[P][SHUTDOWN] Received signal: interrupt again - already stopping",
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
  // The forced path must not also claim success.
  EXPECT_THAT(relay->Out(), Not(HasSubstr("completed successfully")));
}

TEST(ProcessTest, PortInUseEndsAtOnceWithTheFatalLine) {
  // regex_match must match the whole of stderr: a date-and-time prefix, the fatal text, one
  // trailing newline and nothing else. The first group captures the cause.
  const std::regex fatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to listen: (.+)\n$)");
  struct Case {
    const char* name;
    bool relayHoldsPort;  // else a plain listening socket holds it
  };
  const Case cases[] = {{"plain listener", false}, {"another relay", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional, so a Listener exists only in the plain case and is destroyed at the end
    // of the iteration, freeing the port.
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
    // The second relay is started with explicit arguments on the port already taken.
    RelayProcess second(
        {"start", "--insecure", "-s", "127.0.0.1", "-p", std::to_string(port), "-t", kToken}, {});
    // Expected to end with 1 on its own, well within the 10s allowed.
    EXPECT_EQ(second.Wait(10s, 1), 1);
    EXPECT_LT(Clock::now() - started, 3s);
    std::smatch m;
    std::string err = second.Err();
    ASSERT_TRUE(std::regex_match(err, m, fatalLine)) << err;
    // Only the cause is compared; the timestamp prefix varies from run to run.
    std::string cause = m[1];
    EXPECT_THAT(cause, Not(HasSubstr("could not open"))) << "gRPC's own reason is expected";
    EXPECT_EQ(cause, "127.0.0.1:" + std::to_string(port) + ": Address already in use")
        << "the reason in words, without gRPC's nested error record";
    EXPECT_THAT(second.Out(), Not(HasSubstr("Server starting")));
    EXPECT_THAT(second.Out(), Not(HasSubstr("[gRPC]")));
    EXPECT_THAT(second.Out(), Not(HasSubstr("[SHUTDOWN]")));
    // In the relay case, the first relay must still serve and then stop cleanly; a failed bind by
    // another process must not disturb it.
    if (first) {
      EXPECT_TRUE(first->Running()) << "the relay that holds the port keeps serving";
      first->Signal(SIGTERM);
      EXPECT_EQ(first->Wait(15s), 0);
    }
  }
}

// Each case gives where tokens come from, the one token that must register and those that must be
// refused. For example, with -t kToken and ADMIN_TOKEN=envToken, kToken registers and envToken
// gets UNAUTHENTICATED.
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
    // Different uuids for the accepted and refused attempts, so a refusal can't be confused with a
    // repeat registration.
    EXPECT_TRUE(registerClient(stub.get(), "u1", c.accepted).ok());
    for (const std::string& t : c.refused) {
      grpc::Status st = registerClient(stub.get(), "u2", t);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << t;
    }
    stub.reset();  // an idle connection would hold up the graceful stop for a while
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(15s), 0);
    std::string out = relay->Out();
    // The configuration printout shows the token field redacted.
    EXPECT_THAT(out, HasSubstr("adminToken: |REDACTED|"));
    // All three tokens are checked in every case, including those not given to this run, in both
    // streams.
    for (const std::string& t : {std::string(kToken), envToken, upperToken}) {
      EXPECT_THAT(out, Not(HasSubstr(t)));
      EXPECT_THAT(relay->Err(), Not(HasSubstr(t)));
    }
  }
}

// Secrets given as flags do not stay in the process's command line: what ps and
// /proc/<pid>/cmdline show of the running relay has the values blanked, in each form
// the parser accepts.
TEST(ProcessTest, SecretFlagsAreBlankedInTheCommandLine) {
  const std::string jwt = "jwt-secret-value-0123456789abcdef-xyz";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  } cases[] = {
      {"separate values", {"-t", kToken, "--jwt-secret", jwt}},
      {"attached values", {"-vt" + std::string(kToken), "--jwt-secret=" + jwt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    auto relay = startRelay(&port, c.flags);
    ASSERT_TRUE(relay);
    // The running process's arguments as the kernel exposes them, NUL-separated; binary mode keeps
    // the NULs intact.
    std::ifstream in("/proc/" + std::to_string(relay->Pid()) + "/cmdline", std::ios::binary);
    // Reads the whole file; the braced {} is the end-of-stream iterator.
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // "start" is still present, which shows the file was read and only secret values were blanked.
    EXPECT_THAT(cmdline, HasSubstr("start"));
    EXPECT_THAT(cmdline, Not(HasSubstr(kToken)));
    EXPECT_THAT(cmdline, Not(HasSubstr(jwt)));
    // Still served with the token it was given.
    auto stub = connect(port);
    // Blanking the command line must not change the token the relay checks.
    EXPECT_TRUE(registerClient(stub.get(), "u1", kToken).ok());
    stub.reset();
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(15s), 0);
  }
}

}  // namespace
