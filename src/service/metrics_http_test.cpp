#include "service/metrics_http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/timing.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 10s * testsupport::kSlowdown;
// Well within kMetricsIOTimeout: a close this soon is not the time-out's.
constexpr std::chrono::milliseconds kSoon =
    std::chrono::duration_cast<std::chrono::milliseconds>(kMetricsIOTimeout) / 4;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A client connection with plain blocking sockets, every wait bounded by kBound.
class Link {
 public:
  // Connected at once unless `connectNow` is false (then Connect does it).
  explicit Link(int port, int family = AF_INET, bool connectNow = true)
      : port_(port), family_(family) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{static_cast<time_t>(std::chrono::seconds(kBound).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;  // each Send leaves at once
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connectNow && !Connect()) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Link() {
    if (fd_ >= 0) ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Connect() {
    if (family_ == AF_INET6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port_));
      addr.sin6_addr = in6addr_loopback;
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // False when the connection failed under the send (errno tells how).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next answer: its head, then the body its Content-Length announces (none for a
  // HEAD request). Nothing when the connection ended first.
  std::optional<Answer> Next(bool headRequest = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer a;
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    a.status = std::stoi(head.substr(9, 3));
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = eol + 2;
    }
    if (headRequest) return a;
    const size_t length = std::stoul(a.headers["content-length"]);
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // Whether the server closes the connection (end of stream or reset) within kBound,
  // with nothing more sent.
  bool ClosedByPeer() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whether the server has closed the connection within `wait` (none: already).
  bool ClosedWithin(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  const int port_;
  const int family_;
  int fd_ = -1;
  std::string buf_;
};

const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

class MetricsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start("127.0.0.1:0", [this] {
      ++scrapes_;
      transport::Refusals r;
      r.acceptPauses = 7;
      r.tlsOther = 3;
      return r;
    }));
    ASSERT_GT(server_.Port(), 0);
  }

  int port() const { return server_.Port(); }

  MetricsServer server_;
  std::atomic<int> scrapes_{0};
};

TEST_F(MetricsHttpTest, ScrapeAnswersWithTheFiguresAndHeadWithoutThem) {
  Link link(port());
  ASSERT_TRUE(link.Send(kScrape));
  std::optional<Answer> a = link.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(a->headers.count("connection"), 0u);
  EXPECT_THAT(a->body, HasSubstr("# TYPE orv_clients_registered gauge\n"));
  EXPECT_THAT(a->body, HasSubstr("orv_transport_refusals_total{reason=\"accept_paused\"} 7\n"));
  EXPECT_THAT(a->body, HasSubstr("orv_tls_handshake_failures_total{reason=\"other\"} 3\n"));
  EXPECT_EQ(scrapes_, 1);

  // HEAD announces the same length and sends no body: the next answer on the
  // connection starts right after its head.
  ASSERT_TRUE(link.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n" + kScrape));
  std::optional<Answer> head = link.Next(/*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], std::to_string(a->body.size()));
  std::optional<Answer> again = link.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, a->body);
  EXPECT_EQ(scrapes_, 3);
}

// Each request head, the status it gets and whether the connection then closes; one
// that stays open must serve a scrape next.
TEST_F(MetricsHttpTest, AnswersByMethodPathAndHead) {
  struct Case {
    std::string head;  // without the empty line that ends it
    int status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x", 200, false},
      {"GET /metrics?name[]=orv_channels HTTP/1.1\r\nHost: x", 200, false},
      {"GET http://x/metrics HTTP/1.1\r\nHost: x", 200, false},
      {"\r\nGET /metrics HTTP/1.1\r\nhost: x\r\nCONTENT-LENGTH: 0", 200, false},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close", 200, true},
      {"GET /metrics HTTP/1.0", 200, true},
      {"GET /metrics HTTP/1.0\r\nConnection: keep-alive", 200, true},
      {"GET /metricsx HTTP/1.1\r\nHost: x", 404, false},
      {"GET / HTTP/1.1\r\nHost: x", 404, false},
      {"HEAD /other HTTP/1.1\r\nHost: x", 404, false},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0", 405, false},
      {"DELETE /metrics HTTP/1.1\r\nHost: x", 405, false},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1", 413, true},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000", 413, true},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", 413, true},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: -1", 400, true},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n folded", 400, true},
      {"GET /metrics HTTP/1.1\r\nHost : x", 400, true},
      {"GET /metrics HTTP/1.1\r\nno colon", 400, true},
      {"GET  /metrics HTTP/1.1", 400, true},
      {"GET metrics HTTP/1.1", 400, true},
      {"hello", 400, true},
      {"GET /metrics HTTP/2.0", 505, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Link link(port());
    ASSERT_TRUE(link.Send(c.head + "\r\n\r\n"));
    const bool isHead = c.head.rfind("HEAD", 0) == 0;
    std::optional<Answer> a = link.Next(isHead);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->headers.count("connection") == 1, c.closes);
    if (c.status == 405) {
      EXPECT_EQ(a->headers["allow"], "GET, HEAD");
    }
    if (c.closes) {
      EXPECT_TRUE(link.ClosedByPeer());
    } else {
      ASSERT_TRUE(link.Send(kScrape));
      std::optional<Answer> next = link.Next();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
  }
}

// A head split anywhere between two reads, its end included, is one request; bare line
// feeds end lines too.
TEST_F(MetricsHttpTest, AHeadSplitAnywhereIsServed) {
  for (const std::string& head : {kScrape, std::string("\r\nGET /metrics HTTP/1.1\nHost: x\n\n")}) {
    Link link(port());
    for (size_t split = 1; split < head.size(); ++split) {
      SCOPED_TRACE(split);
      ASSERT_TRUE(link.Send(head.substr(0, split)));
      std::this_thread::sleep_for(2ms);  // read by the endpoint on its own
      ASSERT_TRUE(link.Send(head.substr(split)));
      std::optional<Answer> a = link.Next();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
    }
  }
}

// The request line and headers may take kMetricsMaxRequestHead bytes, not one more.
TEST_F(MetricsHttpTest, HeadUpToTheLimitIsServedOneByteMoreIsRefused) {
  for (const size_t size : {kMetricsMaxRequestHead, kMetricsMaxRequestHead + 1}) {
    SCOPED_TRACE(size);
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    const std::string head = start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), size);
    Link link(port());
    ASSERT_TRUE(link.Send(head));
    std::optional<Answer> a = link.Next();
    ASSERT_TRUE(a);
    if (size <= kMetricsMaxRequestHead) {
      EXPECT_EQ(a->status, 200);
    } else {
      EXPECT_EQ(a->status, 431);
      EXPECT_TRUE(link.ClosedByPeer());
    }
  }
}

// A request that never ends its header line, and one that streams a body: the answer
// comes, and the connection closes with the rest unread, so that what the client goes
// on sending fails once the kernel's buffers are full (a few MiB), far short of what
// it would send.
TEST_F(MetricsHttpTest, EndlessHeaderAndBodyAreRefusedWithoutBeingRead) {
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Huge: ", 431},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n", 413},
  };
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kMost = 256;  // MiB the client would send
  const std::string chunk(kChunk, 'h');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Link link(port());
    ASSERT_TRUE(link.Send(c.head));
    size_t sent = 0;
    int error = 0;
    while (sent < kMost && error == 0) {
      if (link.Send(chunk)) {
        ++sent;
      } else {
        error = errno;
      }
    }
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
    EXPECT_LT(sent, 64u);
    std::optional<Answer> a = link.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
  }
}

// Connections that say nothing, or drip a request that never ends, keep no scrape
// waiting and are closed kMetricsIOTimeout after their accept; so is a connection that
// says nothing after an answer.
TEST_F(MetricsHttpTest, SlowClientsAreClosedAfterTheTimeOutAndDelayNoScrape) {
  const auto opened = Clock::now();
  std::vector<std::unique_ptr<Link>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Link>(port()));
  Link drip(port());
  ASSERT_TRUE(drip.Send("GET /metrics HTTP/1.1\r\n"));

  Link scraper(port());
  ASSERT_TRUE(scraper.Send(kScrape));
  std::optional<Answer> a = scraper.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  const auto answered = Clock::now();
  for (auto& s : silent) EXPECT_FALSE(s->ClosedWithin()) << "the scrape waited for the time-out";

  // The drip goes on, one header line every 100 ms, until the endpoint closes it.
  bool dripClosed = false;
  while (!dripClosed && Clock::now() - opened < kBound) {
    std::this_thread::sleep_for(100ms);
    dripClosed = !drip.Send("X-More: more\r\n") || drip.ClosedWithin();
  }
  const auto dripEnded = Clock::now() - opened;
  EXPECT_TRUE(dripClosed);
  EXPECT_GE(dripEnded, kMetricsIOTimeout - 100ms);
  EXPECT_LT(dripEnded, kMetricsIOTimeout + 2s * testsupport::kSlowdown);
  for (auto& s : silent) {
    EXPECT_TRUE(s->ClosedByPeer());
    EXPECT_GE(Clock::now() - opened, kMetricsIOTimeout - 100ms);
  }
  EXPECT_TRUE(scraper.ClosedByPeer());
  EXPECT_GE(Clock::now() - answered, kMetricsIOTimeout - 100ms);
}

// One connection serves kMetricsRequestsPerConnection requests, pipelined ones too; the
// last answer says it closes, and does.
TEST_F(MetricsHttpTest, KeepAliveServesRequestsUpToTheLimit) {
  Link link(port());
  ASSERT_TRUE(link.Send(kScrape + kScrape + kScrape));
  for (size_t i = 0; i < kMetricsRequestsPerConnection; ++i) {
    SCOPED_TRACE(i);
    if (i >= 3) {
      ASSERT_TRUE(link.Send(kScrape));
    }
    std::optional<Answer> a = link.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers.count("connection") == 1, i + 1 == kMetricsRequestsPerConnection);
  }
  EXPECT_TRUE(link.ClosedByPeer());
}

// Past kMetricsConnections the oldest connection is closed and the new one served.
TEST_F(MetricsHttpTest, ANewConnectionPastTheLimitClosesTheOldest) {
  std::vector<std::unique_ptr<Link>> held;
  for (size_t i = 0; i < kMetricsConnections; ++i) {
    held.push_back(std::make_unique<Link>(port()));
    ASSERT_TRUE(held.back()->connected());
  }
  // The endpoint has them all once the last of them is answered.
  ASSERT_TRUE(held.back()->Send(kScrape));
  ASSERT_TRUE(held.back()->Next());
  EXPECT_FALSE(held.front()->ClosedWithin());

  Link late(port());
  ASSERT_TRUE(late.Send(kScrape));
  std::optional<Answer> a = late.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // Closed at once, not by its time-out.
  EXPECT_TRUE(held[0]->ClosedWithin(kSoon));
  EXPECT_FALSE(held[1]->ClosedWithin());
}

// With no descriptor left accept fails; the endpoint pauses and tries again, and serves
// the connection that waited once descriptors are back.
TEST_F(MetricsHttpTest, AcceptResumesOnceDescriptorsAreBack) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  Link waiting(port(), AF_INET, /*connectNow=*/false);
  ASSERT_TRUE(waiting.connected());
  std::vector<int> taken;
  {
    // Every descriptor below the limit taken, so that the endpoint's accept fails.
    rlimit low = saved;
    const int last = ::dup(0);
    ASSERT_GE(last, 0);
    taken.push_back(last);
    low.rlim_cur = static_cast<rlim_t>(last + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  }
  const bool sent = waiting.Connect() && waiting.Send(kScrape);
  std::this_thread::sleep_for(300ms);  // accept fails a few times meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : taken) ::close(fd);
  ASSERT_TRUE(sent);
  std::optional<Answer> a = waiting.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(MetricsServerStart, ListensOnNamesAndBothFamilies) {
  struct Case {
    std::string host;
    int family;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", AF_INET}, {"localhost", AF_UNSPEC}, {"[::1]", AF_INET6}, {"", AF_INET}}) {
    SCOPED_TRACE(c.host);
    MetricsServer server;
    utilz::Error err = server.Start(c.host + ":0");
    if (err && c.family == AF_INET6) {
      // A machine without IPv6 loopback.
      const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      const bool v6 =
          probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (probe >= 0) ::close(probe);
      if (!v6) continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(server.Port(), 0);
    std::optional<Answer> a;
    for (int family : {AF_INET, AF_INET6}) {
      if (c.family != AF_UNSPEC && family != c.family) continue;
      Link link(server.Port(), family);
      if (!link.connected()) continue;  // "localhost" names one of them
      ASSERT_TRUE(link.Send(kScrape));
      a = link.Next();
      break;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

TEST(MetricsServerStart, RefusesBadAddressesAndAPortInUse) {
  MetricsServer first;
  ASSERT_FALSE(first.Start("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"metrics", "metrics address metrics is not HOST:PORT"},
      {"127.0.0.1:", "metrics address 127.0.0.1: has no valid port"},
      {"127.0.0.1:x", "metrics address 127.0.0.1:x has no valid port"},
      {"127.0.0.1:65536", "metrics address 127.0.0.1:65536 has no valid port"},
      {"127.0.0.1:-1", "metrics address 127.0.0.1:-1 has no valid port"},
      {"no-such-host.invalid:0", "cannot listen on no-such-host.invalid:0"},
      {taken, "cannot listen on " + taken},
  };
  for (const auto& [address, message] : cases) {
    MetricsServer server;
    utilz::Error err = server.Start(address);
    ASSERT_TRUE(err) << address;
    EXPECT_EQ(err.message(), message);
    EXPECT_EQ(server.Port(), 0);
  }
}

// Stop closes connections in every state, joins, and may be called again; the port
// takes no connection afterwards.
TEST(MetricsServerStop, ClosesEverythingAndIsIdempotent) {
  auto server = std::make_unique<MetricsServer>();
  ASSERT_FALSE(server->Start("127.0.0.1:0"));
  const int port = server->Port();
  Link silent(port);
  Link partial(port);
  ASSERT_TRUE(partial.Send("GET /metrics HTTP/1.1\r\nHost"));
  Link served(port);
  ASSERT_TRUE(served.Send(kScrape));
  ASSERT_TRUE(served.Next());
  const auto stopping = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - stopping, kSoon) << "Stop waited for its clients";
  EXPECT_TRUE(silent.ClosedWithin(kSoon));
  EXPECT_TRUE(partial.ClosedWithin(kSoon));
  EXPECT_TRUE(served.ClosedWithin(kSoon));
  EXPECT_FALSE(Link(port).connected());
  server->Stop();
  server.reset();

  // The destructor stops a running server too.
  auto running = std::make_unique<MetricsServer>();
  ASSERT_FALSE(running->Start("127.0.0.1:0"));
  Link open(running->Port());
  running.reset();
  EXPECT_TRUE(open.ClosedWithin(kSoon));
}

}  // namespace
}  // namespace service
