// The relay as an operator runs it: reflection and health for standard tools, the
// metrics endpoint, and the drain of open streams at SIGTERM.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "orvane.grpc.pb.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_process.h"
#include "tests/support/timing.h"

namespace {

namespace fs = std::filesystem;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using grpc::reflection::v1alpha::ServerReflection;
using grpc::reflection::v1alpha::ServerReflectionRequest;
using grpc::reflection::v1alpha::ServerReflectionResponse;
using messaging::MessagingService;
using testsupport::channelTo;
using testsupport::kRelayToken;
using testsupport::kSlowdown;
using namespace std::chrono_literals;

class OperationsE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"-t", kRelayToken, "--no-registry-dump"});
    relay_ = testsupport::startRelay(&port_, flags);
    ASSERT_NE(relay_, nullptr);
    channel_ = channelTo(port_, false);
    stub_ = MessagingService::NewStub(channel_);
  }

  // The port of the metrics endpoint, from the relay's log line.
  int metricsPort() {
    EXPECT_TRUE(relay_->WaitForOutput("Serving metrics on", 5s));
    std::smatch m;
    std::string out = relay_->Out();
    const std::regex line(R"(Serving metrics on http://[^:]+:(\d+)/metrics)");
    if (!std::regex_search(out, m, line)) {
      ADD_FAILURE() << out;
      return 0;
    }
    return std::stoi(m[1]);
  }

  // Registers `uuid` in room `room`: its ID and the room's channel ID.
  std::pair<uint32_t, uint32_t> registerClient(const std::string& uuid,
                                               const std::string& room = "ops-room") {
    messaging::RegisterResponse resp = testsupport::registerClient(
        stub_.get(), {.uuid = uuid,
                      .channels = {room},
                      .token = kRelayToken,
                      .tokenIn = testsupport::TokenIn::kAdminHeader});
    EXPECT_EQ(resp.channels_size(), 1);
    return {resp.relay_client_id(), testsupport::firstChannel(resp)};
  }

  bool send(uint32_t from, uint32_t channel, const std::string& data) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
    messaging::Message m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_chan_id(channel);
    m.set_data(data);
    messaging::SendResponse resp;
    return stub_->SendMessage(&ctx, m, &resp).ok() && resp.error().empty();
  }

  static std::string scrapeMetrics(httplib::Client& http) {
    auto res = http.Get("/metrics");
    EXPECT_TRUE(res) << "no answer from /metrics";
    if (!res) return std::string();
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->get_header_value("Content-Type"), ::testing::StartsWith("text/plain"));
    return res->body;
  }
  // The value of `sample` (a name with its labels) in a scrape; -1 when absent.
  static double value(const std::string& text, const std::string& sample) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
    }
    return -1;
  }

  // Scrapes until `sample` has the value `want` (figures follow events a moment later)
  // or a deadline passes; the last scrape.
  static std::string scrapeWhen(httplib::Client& http, const std::string& sample, double want) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s * kSlowdown;
    do {
      text = scrapeMetrics(http);
      if (value(text, sample) == want) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return text;
  }

  HealthCheckResponse::ServingStatus health() {
    auto stub = Health::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s * kSlowdown);
    HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, HealthCheckRequest(), &resp);
    if (!st.ok()) return HealthCheckResponse::UNKNOWN;
    return resp.status();
  }

  const testsupport::ScratchDir dir_{"orv-ops"};
  int port_ = 0;
  std::unique_ptr<testsupport::RelayProcess> relay_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<MessagingService::Stub> stub_;
};

// Reflection lists the messaging service with its fifteen methods, as grpcurl would see
// it, without any credential; the relay then answers a call found that way; the health
// service says SERVING.
TEST_F(OperationsE2E, ReflectionDescribesTheServiceAndHealthSaysServing) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto stub = ServerReflection::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
  auto rw = stub->ServerReflectionInfo(&ctx);

  ServerReflectionRequest list;
  list.set_list_services("*");
  ASSERT_TRUE(rw->Write(list));
  ServerReflectionResponse listed;
  ASSERT_TRUE(rw->Read(&listed));
  std::set<std::string> services;
  for (const auto& s : listed.list_services_response().service()) services.insert(s.name());
  EXPECT_THAT(services, ::testing::IsSupersetOf({"messaging.MessagingService",
                                                  "grpc.health.v1.Health"}));

  ServerReflectionRequest file;
  file.set_file_containing_symbol("messaging.MessagingService");
  ASSERT_TRUE(rw->Write(file));
  ServerReflectionResponse described;
  ASSERT_TRUE(rw->Read(&described));
  ASSERT_GE(described.file_descriptor_response().file_descriptor_proto_size(), 1)
      << described.ShortDebugString();
  std::vector<std::string> methods;
  for (const std::string& bytes : described.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto fd;
    ASSERT_TRUE(fd.ParseFromString(bytes));
    for (const auto& svc : fd.service()) {
      if (fd.package() + "." + svc.name() != "messaging.MessagingService") continue;
      for (const auto& m : svc.method()) methods.push_back(m.name());
    }
  }
  EXPECT_EQ(methods.size(), 15u) << ::testing::PrintToString(methods);
  EXPECT_THAT(methods, ::testing::Contains("KnockKnock"));
  rw->WritesDone();
  EXPECT_TRUE(rw->Finish().ok());

  grpc::ClientContext knock;
  knock.AddMetadata("x-admin-token", kRelayToken);
  messaging::KnockKnockRequest kreq;
  kreq.set_user_uuid("operator");
  messaging::KnockKnockResponse kresp;
  ASSERT_TRUE(stub_->KnockKnock(&knock, kreq, &kresp).ok());
  EXPECT_TRUE(kresp.success());

  EXPECT_EQ(health(), HealthCheckResponse::SERVING);
}

TEST_F(OperationsE2E, NoReflectionSwitchesItOff) {
  ASSERT_NO_FATAL_FAILURE(start({"--no-reflection"}));
  auto stub = ServerReflection::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
  auto rw = stub->ServerReflectionInfo(&ctx);
  ServerReflectionRequest list;
  list.set_list_services("*");
  rw->Write(list);
  ServerReflectionResponse listed;
  EXPECT_FALSE(rw->Read(&listed));
  EXPECT_EQ(rw->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(health(), HealthCheckResponse::SERVING);
}

// The figures follow what clients do, and a scrape shows nothing that names a client,
// a channel, a token or a payload.
TEST_F(OperationsE2E, MetricsFollowWhatClientsDoAndNameNobody) {
  ASSERT_NO_FATAL_FAILURE(start({"--metrics-addr", "127.0.0.1:0", "--verbose"}));
  httplib::Client http("127.0.0.1", metricsPort());
  auto scrape = [&] { return scrapeMetrics(http); };

  const std::string secretPayload = "payload-7f3e9c-never-in-metrics";
  auto [alice, room] = registerClient("uuid-alice-5d1b");
  auto [bob, room2] = registerClient("uuid-bob-9a2c");
  auto [carol, room3] = registerClient("uuid-carol-3e8f");
  ASSERT_EQ(room, room2);
  ASSERT_EQ(room, room3);

  // Bob reads; Carol is offline.
  auto reader = std::make_unique<testsupport::Receiver>(port_, bob, /*slowReader=*/false);
  ASSERT_EQ(reader->TotalCount(), 0);
  // Bob sees the header before the relay hears that its write completed; only then do
  // messages to him go out live.
  ASSERT_TRUE(relay_->WaitForOutput("Sent zero-cache metadata header", 10s * kSlowdown));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(alice, room, secretPayload));
  reader->WaitFor(3);

  std::string text = scrape();
  EXPECT_EQ(value(text, "orv_clients_registered"), 3);
  EXPECT_EQ(value(text, "orv_clients_online"), 1);
  EXPECT_EQ(value(text, "orv_channels"), 1);
  EXPECT_EQ(value(text, "orv_queued_messages"), 3);  // Carol's
  EXPECT_GT(value(text, "orv_queued_bytes"), 3 * secretPayload.size() - 1);
  EXPECT_EQ(value(text, "orv_deliveries_total{path=\"live\"}"), 3);
  EXPECT_EQ(value(text, "orv_deliveries_total{path=\"queued\"}"), 3);
  EXPECT_EQ(value(text, "orv_grpc_calls_total{method=\"RegisterClient\",code=\"OK\"}"), 3);
  EXPECT_EQ(value(text, "orv_grpc_calls_total{method=\"SendMessage\",code=\"OK\"}"), 3);

  // Carol comes online, reads her backlog and acknowledges it; Bob disconnects.
  {
    testsupport::Receiver carolRx(port_, carol, /*slowReader=*/false);
    auto got = carolRx.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    grpc::ClientContext ctx;
    messaging::AckRequest ack;
    ack.set_rly_user_id(carol);
    ack.set_last_seq(got.back().seq);
    messaging::AckResponse resp;
    ASSERT_TRUE(stub_->AckMessages(&ctx, ack, &resp).ok());
    EXPECT_EQ(resp.cleared_count(), 3u);
  }
  reader.reset();
  // A wrong admin token is counted, not shown.
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-admin-token", "wrong-token-never-in-metrics");
    messaging::RegisterRequest req;
    req.set_user_uuid("uuid-mallory-0000");
    messaging::RegisterResponse resp;
    EXPECT_EQ(stub_->RegisterClient(&ctx, req, &resp).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }

  // Stream ends reach the figures once the relay has seen them.
  text = scrapeWhen(http, "orv_clients_online", 0);
  EXPECT_EQ(value(text, "orv_clients_online"), 0);
  // Bob can read a live message before the relay hears that its write completed; when
  // he leaves in between, that copy is queued for him again, and counted.
  const double requeued = value(text, "orv_requeued_total");
  EXPECT_GE(requeued, 0);
  EXPECT_LE(requeued, 3);
  EXPECT_EQ(value(text, "orv_queued_messages"), requeued);
  EXPECT_EQ(value(text, "orv_queued_bytes") > 0, requeued > 0);
  EXPECT_EQ(value(text, "orv_acknowledgements_total"), 1);
  EXPECT_EQ(value(text, "orv_cleared_messages_total"), 3);
  EXPECT_EQ(value(text, "orv_streams_opened_total"), 2);
  EXPECT_EQ(value(text, "orv_admin_token_refusals_total"), 1);
  EXPECT_EQ(value(text, "orv_grpc_calls_total{method=\"RegisterClient\",code=\"UNAUTHENTICATED\"}"),
            1);
  EXPECT_EQ(value(text, "orv_grpc_calls_total{method=\"GetMessages\",code=\"CANCELLED\"}"), 2);

  for (const std::string& secret :
       {secretPayload, std::string("uuid-alice"), std::string("uuid-bob"),
        std::string("uuid-carol"), std::string("uuid-mallory"), std::string("ops-room"),
        std::string(kRelayToken), std::string("wrong-token")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " appears in:\n" << text;
  }
  // Every line is a comment or a sample of a family the relay declares.
  std::istringstream in(text);
  std::set<std::string> declared;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      declared.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::string name = line.substr(0, line.find_first_of("{ "));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (!declared.count(name) && name.ends_with(suffix)) {
        name.resize(name.size() - std::string(suffix).size());
      }
    }
    EXPECT_TRUE(declared.count(name)) << "undeclared sample: " << line;
  }
}

// With acknowledged delivery an online client's copies are numbered and counted as
// written and waiting; a second stream writes them again; the acknowledgement is timed.
TEST_F(OperationsE2E, AcknowledgedDeliveryFiguresFollowWritesAndAcknowledgements) {
  ASSERT_NO_FATAL_FAILURE(
      start({"--metrics-addr", "127.0.0.1:0", "--acked-delivery", "--verbose"}));
  httplib::Client http("127.0.0.1", metricsPort());
  auto [alice, room] = registerClient("uuid-alice-acked");
  auto [bob, room2] = registerClient("uuid-bob-acked");
  ASSERT_EQ(room, room2);
  uint64_t last = 0;
  {
    testsupport::Receiver bobRx(port_, bob, /*slowReader=*/false);
    ASSERT_EQ(bobRx.TotalCount(), 0);
    ASSERT_TRUE(relay_->WaitForOutput("Sent zero-cache metadata header", 10s * kSlowdown));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(alice, room, "acked"));
    auto got = bobRx.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, i + 1) << "numbered live";
    last = got.back().seq;
  }
  std::string text = scrapeWhen(http, "orv_clients_online", 0);
  EXPECT_EQ(value(text, "orv_deliveries_total{path=\"live\"}"), 3);
  EXPECT_EQ(value(text, "orv_queued_messages"), 3) << "kept after the stream ended";
  EXPECT_EQ(value(text, "orv_unacked_written_copies"), 3);
  EXPECT_EQ(value(text, "orv_requeued_total"), 0);

  testsupport::Receiver again(port_, bob, /*slowReader=*/false);
  EXPECT_EQ(again.TotalCount(), 3);
  ASSERT_EQ(again.WaitFor(3).size(), 3u);
  EXPECT_EQ(testsupport::tryAck(stub_.get(), bob, last), 3);
  // The relay counts a write again once it hears that the write completed, which may
  // come after the client has read it.
  text = scrapeWhen(http, "orv_redelivered_total", 3);
  EXPECT_EQ(value(text, "orv_redelivered_total"), 3);
  EXPECT_EQ(value(text, "orv_unacked_written_copies"), 0);
  EXPECT_EQ(value(text, "orv_queued_messages"), 0);
  EXPECT_EQ(value(text, "orv_ack_latency_seconds_count"), 3);
  EXPECT_EQ(value(text, "orv_ack_latency_seconds_bucket{le=\"+Inf\"}"), 3);
}

// The metrics port against clients that are not scrapers: a body announced as 100 GB is
// refused before it is read, connections that say nothing do not keep a scrape waiting
// and are closed after a short while, and listening on every address is warned about.
TEST_F(OperationsE2E, MetricsEndpointTakesNoBodyAndNoSilentClientBlindsIt) {
  ASSERT_NO_FATAL_FAILURE(start({"--metrics-addr", "0.0.0.0:0"}));
  const int port = metricsPort();
  EXPECT_TRUE(relay_->WaitForOutput("Warning: the metrics endpoint listens on every address",
                                    5s));
  auto rssKiB = [&] {
    std::ifstream status("/proc/" + std::to_string(relay_->Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1L;
  };
  auto connectTo = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };

  // Connections that never send a byte, one fewer than the endpoint's four workers.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connectTo());
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(5, 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(scrapeMetrics(http).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s * kSlowdown)
      << "a scrape waited behind silent connections";

  // A POST announcing 100 GB, then streaming its body: refused at once.
  const long before = rssKiB();
  const int poster = connectTo();
  const std::string head =
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n";
  ASSERT_EQ(::send(poster, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    if (::send(poster, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;  // closed on us
  }
  char answer[64] = {};
  timeval tv{5, 0};
  ::setsockopt(poster, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_GT(::recv(poster, answer, sizeof answer - 1, 0), 0);
  EXPECT_THAT(std::string(answer), ::testing::StartsWith("HTTP/1.1 413"));
  ::close(poster);
  EXPECT_LT(rssKiB() - before, 16 * 1024) << "the body was read into memory";

  // The silent connections are closed by the endpoint within its time limits.
  for (int fd : silent) {
    timeval wait{static_cast<time_t>(10 * kSlowdown), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "a silent connection was kept open";
    ::close(fd);
  }
  EXPECT_FALSE(scrapeMetrics(http).empty());
}

// SIGTERM with a thousand open streams: health turns NOT_SERVING, every stream ends with
// UNAVAILABLE within the drain time, spread over it, and what was queued is there after
// the restart.
TEST_F(OperationsE2E, SigtermDrainsAThousandStreamsAndKeepsTheQueue) {
  constexpr int kStreams = 1000;
  const std::string store = (dir_ / "state" / "relay.db").string();
  const auto drainTime = 2s;
  ASSERT_NO_FATAL_FAILURE(start({"--store", store, "--drain-time", "2s"}));

  // An offline client with a queue that must survive.
  auto [sender, room] = registerClient("drain-sender");
  auto [offline, room2] = registerClient("drain-offline");
  ASSERT_EQ(room, room2);
  std::vector<uint32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(registerClient("drain-" + std::to_string(i), "drain-many").first);
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(sender, room, "queued-" + std::to_string(i)));

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int c = 0; c < 10; ++c) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("grpc.channel_id", c);  // a connection per channel
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                                 grpc::InsecureChannelCredentials(), args));
  }
  std::vector<std::unique_ptr<testsupport::CallbackReceiver>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(
        std::make_unique<testsupport::CallbackReceiver>(channels[i % channels.size()], ids[i]));
  }
  int headers = 0;
  const auto headersBy = std::chrono::steady_clock::now() + 30s * kSlowdown;
  for (auto& s : streams) headers += s->WaitHeader(headersBy) && s->HasHeader();
  ASSERT_EQ(headers, kStreams) << headers << " headers";

  // Health is watched on its own connection so that it sees the change at once.
  auto healthChannel = channelTo(port_, false);
  auto healthStub = Health::NewStub(healthChannel);
  grpc::ClientContext watchCtx;
  watchCtx.set_deadline(std::chrono::system_clock::now() + 30s * kSlowdown);
  auto watch = healthStub->Watch(&watchCtx, HealthCheckRequest());
  HealthCheckResponse seen;
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::SERVING);

  const auto signalled = std::chrono::steady_clock::now();
  relay_->Signal(SIGTERM);
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::NOT_SERVING);
  {
    const auto endBy = signalled + drainTime + 5s * kSlowdown;
    int ended = 0, unavailable = 0;
    std::vector<std::chrono::steady_clock::time_point> endedAt;
    for (auto& s : streams) {
      std::optional<grpc::Status> st = s->EndedBy(endBy);
      if (!st) continue;
      ended++;
      endedAt.push_back(s->EndedAt());
      if (st->error_code() == grpc::StatusCode::UNAVAILABLE) {
        unavailable++;
        EXPECT_EQ(st->error_message(), "relay is restarting");
      }
    }
    ASSERT_EQ(ended, kStreams) << ended << " of " << kStreams << " streams ended";
    EXPECT_EQ(unavailable, kStreams);
    auto [first, last] = std::minmax_element(endedAt.begin(), endedAt.end());
    EXPECT_LE(*last - signalled, drainTime + 1s * kSlowdown) << "the drain took too long";
    // Spread over the drain time, not all at once.
    EXPECT_GE(*last - *first, drainTime / 2);
  }
  watchCtx.TryCancel();
  watch->Finish();
  ASSERT_EQ(relay_->Wait(15s * kSlowdown), 0);
  EXPECT_NE(relay_->Out().find("Ended 1000 delivery streams"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(start({"--store", store}));
  testsupport::Receiver rx(port_, offline, /*slowReader=*/false);
  EXPECT_EQ(rx.TotalCount(), 5);
  EXPECT_EQ(rx.WaitFor(5).size(), 5u);
}

// A second signal during the drain cuts it short: the relay exits at once, cleanly.
TEST_F(OperationsE2E, ASecondSignalStopsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start({"--drain-time", "9s"}));
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(registerClient("hurry-" + std::to_string(i)).first);
  std::vector<std::unique_ptr<testsupport::Receiver>> streams;
  for (uint32_t id : ids) {
    streams.push_back(std::make_unique<testsupport::Receiver>(port_, id, /*slowReader=*/false));
    ASSERT_EQ(streams.back()->TotalCount(), 0);
  }
  const auto signalled = std::chrono::steady_clock::now();
  relay_->Signal(SIGTERM);
  ASSERT_TRUE(relay_->WaitForOutput("initiating graceful shutdown", 5s * kSlowdown));
  relay_->Signal(SIGINT);
  ASSERT_EQ(relay_->Wait(15s * kSlowdown), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s * kSlowdown);
  EXPECT_NE(relay_->Out().find("again - stopping at once"), std::string::npos) << relay_->Out();
}

}  // namespace
