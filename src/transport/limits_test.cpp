// The server's connection limits: per peer address, in total, and at the descriptor
// limit of the process.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/timing.h"
#include "transport/h2_frames.h"
#include "transport/h2_peer.h"
#include "transport/server.h"
#include "transport/test_handlers.h"
#include "utilz/logz.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using testing::H2Peer;
using testing::Probe;
namespace frames = testing::frames;

constexpr auto kWait = 5000ms * testsupport::kSlowdown;

// A client that connects from `source` (any 127.0.0.0/8 address is the loopback's)
// and sends nothing: what an attacker holding connections looks like.
class RawClient {
 public:
  enum class Seen { kServed, kRefused, kNothing };

  RawClient(const char* source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Served: the server's SETTINGS came and the connection stays open. Refused: it
  // closed (after a GOAWAY, on plaintext). Nothing: neither within `timeout`.
  Seen Wait(std::chrono::milliseconds timeout = kWait) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      for (const auto& f : frames::TakeFrames(&bytes_)) frames_.push_back(f);
      bool settings = false;
      for (const auto& f : frames_) {
        if (f.type == frames::kGoaway) return waitEof(until) ? Seen::kRefused : Seen::kNothing;
        if (f.type == frames::kSettings) settings = true;
      }
      // The refusal's frames come in one write: SETTINGS alone is a connection served.
      if (settings && bytes_.empty()) return Seen::kServed;
      if (!readSome(until)) return Seen::kNothing;
    }
    return Seen::kRefused;
  }

  // Whether the server closes the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = kWait) {
    return waitEof(std::chrono::steady_clock::now() + timeout);
  }
  // Neither closed nor anything to read.
  bool Quiet() {
    pollfd p{fd_, POLLIN, 0};
    return !eof_ && ::poll(&p, 1, 0) == 0;
  }

  const std::vector<frames::ParsedFrame>& frames() const { return frames_; }

 private:
  bool waitEof(std::chrono::steady_clock::time_point until) {
    while (!eof_) {
      if (!readSome(until)) return false;
    }
    return true;
  }
  // False when `until` passed without a byte or the end.
  bool readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;  // the end, or a reset
    } else {
      bytes_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string bytes_;
  std::vector<frames::ParsedFrame> frames_;
};

// An echo over `peer`, which has sent its preface: the answer's DATA, or "" when the
// call did not end in time.
std::string echo(H2Peer& peer, const std::string& message) {
  const int32_t id = peer.Request(H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed(message));
  if (id <= 0 || !peer.PumpUntil([&] { return peer.stream(id).closed; }, kWait)) return "";
  const std::string& data = peer.stream(id).data;
  return data.size() < 5 ? "" : data.substr(5);  // past the message's prefix
}

class LimitsTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    server_ = std::make_unique<Server>(options);
    testing::registerTestMethods(*server_, &probe_);
    utilz::Result<int> port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = port.value();
    ASSERT_FALSE(server_->Start());
  }
  Refusals counts() const { return server_->RefusalCounts(); }

  Probe probe_;  // outlives the server
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(LimitsTest, PerAddressAndTotalLimitsRefuseAndCount) {
  start({.loops = 2, .maxConnections = 5, .maxConnectionsPerAddress = 3});
  EXPECT_EQ(server_->MaxConnections(), 5u);
  std::vector<std::unique_ptr<RawClient>> held;
  auto hold = [&](const char* source) {
    held.push_back(std::make_unique<RawClient>(source, port_));
    EXPECT_TRUE(held.back()->connected());
    return held.back()->Wait();
  };
  // The refused client: GOAWAY ENHANCE_YOUR_CALM naming the limit, then the close.
  auto expectRefused = [&](RawClient& c, std::string_view debug) {
    ASSERT_EQ(c.Wait(), RawClient::Seen::kRefused);
    ASSERT_EQ(c.frames().size(), 2u);
    EXPECT_EQ(c.frames()[0].type, frames::kSettings);
    const frames::ParsedFrame& goaway = c.frames()[1];
    EXPECT_EQ(goaway.type, frames::kGoaway);
    EXPECT_EQ(goaway.errorCode(), uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
    EXPECT_EQ(goaway.payload.substr(8), debug);
  };

  for (int i = 0; i < 3; ++i) ASSERT_EQ(hold("127.0.0.2"), RawClient::Seen::kServed);
  RawClient fourth("127.0.0.2", port_);
  expectRefused(fourth, "too_many_connections_from_address");

  // Another address is served meanwhile, up to the total.
  H2Peer peer(port_);
  ASSERT_TRUE(peer.connected());
  peer.Open();
  EXPECT_EQ(echo(peer, "another address"), "another address");
  ASSERT_EQ(hold("127.0.0.3"), RawClient::Seen::kServed);
  // Past the total: refused whatever the address, also when it sent its preface first.
  RawClient sixth("127.0.0.4", port_);
  sixth.Send(frames::kPreface);
  expectRefused(sixth, "too_many_connections");

  Refusals r = counts();
  EXPECT_EQ(r.addressLimit, 1u);
  EXPECT_EQ(r.connectionLimit, 1u);
  EXPECT_EQ(echo(peer, "still served"), "still served");

  // Once the attacker has gone, its address and the total have room again.
  held.clear();
  const auto until = std::chrono::steady_clock::now() + kWait;
  size_t served = 0;
  std::vector<std::unique_ptr<RawClient>> again;
  while (served < 4 && std::chrono::steady_clock::now() < until) {
    again.push_back(std::make_unique<RawClient>(served < 3 ? "127.0.0.2" : "127.0.0.5", port_));
    if (again.back()->Wait() == RawClient::Seen::kServed) {
      ++served;
    } else {
      again.pop_back();  // the server has not seen all the closes yet
    }
  }
  EXPECT_EQ(served, 4u);
}

// The process's descriptor limit, lowered for a test so that `spare` descriptors are
// left, one of them kept to hand back when a client of the test needs it.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::set<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) {
          open.insert(std::atoi(e->d_name));
        }
      }
      ::closedir(d);
    }
    // A new descriptor is the lowest free number under the soft limit.
    int below = 0;
    for (int free = 0; free < spare; ++below) {
      if (!open.count(below)) ++free;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(below);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    held_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~LowDescriptorLimit() {
    Release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_ && held_ >= 0; }
  // Frees the descriptor kept back; false when it was freed already.
  bool Release() {
    if (held_ < 0) return false;
    ::close(held_);
    held_ = -1;
    return true;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
  int held_ = -1;
};

// Client and server take a descriptor each per connection, from the same process: a
// client whose socket fails first gets the one held back, so that the server's accept
// is what fails.
template <typename Client, typename... Args>
std::unique_ptr<Client> connectAtTheLimit(LowDescriptorLimit& limit, Args... args) {
  auto c = std::make_unique<Client>(args...);
  if (!c->connected() && errno == EMFILE && limit.Release()) c = std::make_unique<Client>(args...);
  return c;
}

TEST_F(LimitsTest, OutOfDescriptorsClosesTheQuietestIdleConnection) {
  // The limits derived from the descriptor limit at Start are far above what is left
  // once it is lowered: accept itself runs out.
  start({.loops = 2, .maxConnectionsPerAddress = 0});
  EXPECT_GT(server_->MaxConnections(), 0u);
  LowDescriptorLimit limit(24);
  ASSERT_TRUE(limit.ok());

  std::vector<std::unique_ptr<RawClient>> idle;
  while (counts().acceptPauses == 0) {
    ASSERT_LT(idle.size(), 64u) << "accept never ran out";
    idle.push_back(connectAtTheLimit<RawClient>(limit, "127.0.0.1", port_));
    ASSERT_TRUE(idle.back()->connected()) << "the client ran out first";
    // The one whose accept failed is served once the quietest connection is closed.
    ASSERT_EQ(idle.back()->Wait(), RawClient::Seen::kServed);
  }
  EXPECT_EQ(counts().idleEvictions, 1u);
  ASSERT_GE(idle.size(), 3u);
  EXPECT_TRUE(idle[0]->WaitClosed());

  // A new client takes the descriptor its close gives back; the next quietest goes.
  idle[0]->Close();
  auto peer = connectAtTheLimit<H2Peer>(limit, port_);
  ASSERT_TRUE(peer->connected());
  peer->Open();
  EXPECT_EQ(echo(*peer, "a new client"), "a new client");
  EXPECT_EQ(counts().idleEvictions, 2u);
  EXPECT_TRUE(idle[1]->WaitClosed());
  for (size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->Quiet()) << i;

  // Once the attacker has gone, accepting goes on without closing anything.
  idle.clear();
  const uint64_t evictions = counts().idleEvictions;
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::string answer;
  while (answer.empty() && std::chrono::steady_clock::now() < until) {
    H2Peer another(port_);
    if (!another.connected()) continue;
    another.Open();
    answer = echo(another, "after");
  }
  EXPECT_EQ(answer, "after");
  EXPECT_EQ(echo(*peer, "the first still"), "the first still");
  EXPECT_EQ(counts().idleEvictions, evictions);
}

TEST_F(LimitsTest, OutOfDescriptorsWithoutAnIdleConnectionPausesUntilOneCloses) {
  start({.loops = 2, .acceptPause = 20ms, .maxConnectionsPerAddress = 0});
  LowDescriptorLimit limit(16);
  ASSERT_TRUE(limit.ok());

  // Every connection held has a call open.
  std::vector<std::unique_ptr<H2Peer>> busy;
  std::unique_ptr<H2Peer> waiting;
  for (;;) {
    ASSERT_LT(busy.size(), 64u) << "accept never ran out";
    auto p = connectAtTheLimit<H2Peer>(limit, port_);
    ASSERT_TRUE(p->connected()) << "the client ran out first";
    p->Open();
    ASSERT_GT(p->Request(H2Peer::GrpcRequest("/test.Test/Park"), H2Peer::Framed(""), false), 0);
    const uint64_t pauses = counts().acceptPauses;
    const int want = static_cast<int>(busy.size()) + 1;
    // Several pauses pass without a connection served: accepting waits.
    p->PumpUntil(
        [&] {
          std::lock_guard<std::mutex> lock(probe_.mu);
          return probe_.started == want || counts().acceptPauses >= pauses + 3;
        },
        kWait);
    std::lock_guard<std::mutex> lock(probe_.mu);
    if (probe_.started < want) {
      waiting = std::move(p);
      break;
    }
    busy.push_back(std::move(p));
  }
  EXPECT_EQ(counts().idleEvictions, 0u);
  ASSERT_FALSE(busy.empty());

  // A call ends, its client goes: the descriptor is free and the waiting client served.
  busy.front().reset();
  EXPECT_TRUE(probe_.waitFor([&] { return probe_.started == static_cast<int>(busy.size()) + 1; }));
  EXPECT_EQ(echo(*waiting, "served at last"), "served at last");
  EXPECT_EQ(counts().idleEvictions, 0u);
}

}  // namespace
}  // namespace transport
