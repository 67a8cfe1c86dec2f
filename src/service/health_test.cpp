#include "service/health.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "tests/support/timing.h"
#include "transport/server.h"
#include "transport/test_client.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Whether `done` holds within the tests' bound, polled.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s * testsupport::kSlowdown;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One Watch call from a libgrpc++ client.
struct Watcher {
  Watcher(Health::Stub& stub, const std::string& service) {
    ctx.set_deadline(std::chrono::system_clock::now() + 20s * testsupport::kSlowdown);
    HealthCheckRequest req;
    req.set_service(service);
    reader = stub.Watch(&ctx, req);
  }
  // The next status; UNKNOWN once the stream has ended.
  HealthCheckResponse::ServingStatus next() {
    HealthCheckResponse resp;
    return reader->Read(&resp) ? resp.status() : HealthCheckResponse::UNKNOWN;
  }

  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dispatch methods;
    health_->AddTo(methods);
    for (const auto& [path, method] : methods.Methods()) {
      server_.Register(path, method.handler, method.requests);
    }
    utilz::Result<int> port = server_.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    ASSERT_FALSE(server_.Start());
    stub_ = Health::NewStub(transport::testing::plainChannel(port.value()));
  }

  grpc::Status check(const std::string& service, HealthCheckResponse* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s * testsupport::kSlowdown);
    HealthCheckRequest req;
    req.set_service(service);
    return stub_->Check(&ctx, req, resp);
  }

  std::unique_ptr<HealthService> health_ = std::make_unique<HealthService>();
  transport::Server server_{transport::ServerOptions{.loops = 2}};
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthTest, CheckAnswersTheRelayAndItsServiceAndRefusesOthers) {
  for (bool serving : {true, false}) {
    health_->SetServing(serving);
    const auto want = serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
    for (const char* service : {"", "messaging.MessagingService"}) {
      SCOPED_TRACE(std::string(service) + (serving ? " serving" : " not serving"));
      HealthCheckResponse resp;
      grpc::Status st = check(service, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.status(), want);
    }
    for (const char* service :
         {"messaging", "messaging.MessagingService.Send", "grpc.health.v1.Health", " "}) {
      SCOPED_TRACE(service);
      HealthCheckResponse resp;
      grpc::Status st = check(service, &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(st.error_message(), "unknown service");
    }
  }
}

TEST_F(HealthTest, WatchSendsTheStatusThenEachChangeAndEndsAtEndWatches) {
  Watcher relay(*stub_, "");
  Watcher unknown(*stub_, "nobody.Nothing");
  ASSERT_EQ(relay.next(), HealthCheckResponse::SERVING);
  ASSERT_EQ(unknown.next(), HealthCheckResponse::SERVICE_UNKNOWN);
  EXPECT_EQ(health_->OpenWatches(), 2u);

  health_->SetServing(false);
  EXPECT_EQ(relay.next(), HealthCheckResponse::NOT_SERVING);
  health_->SetServing(false);  // no change, no message
  health_->SetServing(true);
  EXPECT_EQ(relay.next(), HealthCheckResponse::SERVING);

  EXPECT_EQ(health_->EndWatches(), 2u);
  EXPECT_EQ(health_->OpenWatches(), 0u);
  // The unknown service's watch stayed open through the changes without a message.
  for (Watcher* w : {&relay, &unknown}) {
    EXPECT_EQ(w->next(), HealthCheckResponse::UNKNOWN);
    grpc::Status st = w->reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "server is shutting down");
  }

  // Afterwards a watch ends at once; Check still answers.
  Watcher late(*stub_, "");
  EXPECT_EQ(late.next(), HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(late.reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  HealthCheckResponse resp;
  ASSERT_TRUE(check("", &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
}

// A call whose writes stay in flight until the test completes them.
class HeldCall : public transport::Call {
 public:
  const std::string& Method() const override { return method_; }
  const transport::Metadata& RequestMetadata() const override { return metadata_; }
  const std::string& PeerAddress() const override { return method_; }
  const std::string& PeerCertificatePEM() const override { return method_; }
  const std::string& PeerCertificateSHA256() const override { return method_; }
  std::chrono::steady_clock::time_point Deadline() const override {
    return std::chrono::steady_clock::time_point::max();
  }
  void Read(ReadDone done) override { done(std::nullopt); }
  void SendInitialMetadata(transport::Metadata) override {}
  void Write(transport::WireMessage message, WriteDone done) override {
    HealthCheckResponse resp;
    ASSERT_TRUE(resp.ParseFromString(message.Flatten()));
    written.push_back(resp.status());
    held.push_back(std::move(done));
  }
  void Finish(transport::Status status, transport::Metadata) override { finished = status; }
  void OnCancel(std::function<void()> callback) override { cancel = std::move(callback); }
  void Cancel() override {}

  // Completes the oldest write in flight.
  void complete(bool ok = true) {
    ASSERT_FALSE(held.empty());
    WriteDone done = std::move(held.front());
    held.erase(held.begin());
    done(ok);
  }

  std::vector<HealthCheckResponse::ServingStatus> written;
  std::vector<WriteDone> held;
  std::optional<transport::Status> finished;
  std::function<void()> cancel;

 private:
  std::string method_ = "/grpc.health.v1.Health/Watch";
  transport::Metadata metadata_;
};

// With a write in flight only the newest status waits, and it goes out when the write
// is done unless the last one written says the same.
TEST(HealthWatchTest, WhileAWriteIsInFlightOnlyTheNewestStatusWaits) {
  using S = HealthCheckResponse;
  HealthService health;
  Dispatch methods;
  health.AddTo(methods);
  auto call = std::make_shared<HeldCall>();
  methods.Find("/grpc.health.v1.Health/Watch")
      ->handler(call, HealthCheckRequest().SerializeAsString());
  EXPECT_EQ(call->written, (std::vector{S::SERVING}));

  for (bool serving : {false, true, false}) health.SetServing(serving);
  EXPECT_EQ(call->written.size(), 1u);  // behind the first write
  call->complete();
  EXPECT_EQ(call->written, (std::vector{S::SERVING, S::NOT_SERVING}));

  // Back to what was last written before the write is done: nothing more.
  health.SetServing(true);
  health.SetServing(false);
  call->complete();
  EXPECT_EQ(call->written.size(), 2u);
  EXPECT_TRUE(call->held.empty());

  // Idle: a change goes out at once; one behind it goes out with the end.
  health.SetServing(true);
  health.SetServing(false);
  EXPECT_EQ(call->written, (std::vector{S::SERVING, S::NOT_SERVING, S::SERVING}));
  EXPECT_EQ(health.EndWatches(), 1u);
  EXPECT_EQ(call->written, (std::vector{S::SERVING, S::NOT_SERVING, S::SERVING, S::NOT_SERVING}));
  ASSERT_TRUE(call->finished.has_value());
  EXPECT_EQ(call->finished->code, transport::kUnavailable);
  call->complete();
  call->complete();
  health.SetServing(true);
  EXPECT_EQ(call->written.size(), 4u);
}

// A write the transport refuses ends the watch: no later change is written to it, and
// its cancel forgets it.
TEST(HealthWatchTest, RefusedWriteEndsTheWatch) {
  HealthService health;
  Dispatch methods;
  health.AddTo(methods);
  auto call = std::make_shared<HeldCall>();
  methods.Find("/grpc.health.v1.Health/Watch")
      ->handler(call, HealthCheckRequest().SerializeAsString());
  health.SetServing(false);
  call->complete(false);
  health.SetServing(true);
  EXPECT_EQ(call->written.size(), 1u);
  ASSERT_TRUE(call->cancel);
  EXPECT_EQ(health.OpenWatches(), 1u);
  call->cancel();
  EXPECT_EQ(health.OpenWatches(), 0u);
}

TEST_F(HealthTest, EndedWatchCallsAreForgotten) {
  Watcher cancelled(*stub_, "");
  Watcher kept(*stub_, "");
  grpc::ClientContext shortCtx;
  shortCtx.set_deadline(std::chrono::system_clock::now() + 300ms * testsupport::kSlowdown);
  auto expiring = stub_->Watch(&shortCtx, HealthCheckRequest());
  for (Watcher* w : {&cancelled, &kept}) ASSERT_EQ(w->next(), HealthCheckResponse::SERVING);
  HealthCheckResponse first;
  ASSERT_TRUE(expiring->Read(&first));
  ASSERT_EQ(health_->OpenWatches(), 3u);

  cancelled.ctx.TryCancel();
  EXPECT_EQ(cancelled.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(expiring->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(eventually([&] { return health_->OpenWatches() == 1; })) << health_->OpenWatches();

  // The one left still hears of changes.
  health_->SetServing(false);
  EXPECT_EQ(kept.next(), HealthCheckResponse::NOT_SERVING);
}

// The methods hold the service's state, not the object: a watch open when the object
// goes ends as at EndWatches, and later calls see the last status.
TEST_F(HealthTest, CallsOutliveTheHealthService) {
  Watcher w(*stub_, "");
  ASSERT_EQ(w.next(), HealthCheckResponse::SERVING);
  health_->SetServing(false);
  ASSERT_EQ(w.next(), HealthCheckResponse::NOT_SERVING);
  health_.reset();
  EXPECT_EQ(w.next(), HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(w.reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);

  HealthCheckResponse resp;
  ASSERT_TRUE(check("messaging.MessagingService", &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  Watcher late(*stub_, "");
  EXPECT_EQ(late.next(), HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(late.reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace service
