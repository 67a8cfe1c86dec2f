// Many open delivery streams against an in-process server: an open GetMessages holds no
// thread of its own on either side.
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "bloc/glob_cfg.h"
#include "orvane.grpc.pb.h"
#include "service/handlers.h"
#include "service/server.h"
#include "tests/support/capture.h"
#include "tests/support/timing.h"
#include "utilz/logz.h"

namespace {

using namespace std::chrono_literals;

constexpr char kAdminToken[] = "streams-test-admin-token";

size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// Sends standard output to /dev/null for a scope: every stream opening and ending prints
// the client registry, which for a thousand clients is a great deal of text.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

// Counts events of many streams.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int headers = 0;
  int done = 0;
  int cancelled = 0;

  void Add(int Tally::*field, bool wasCancelled = false) {
    std::lock_guard lock(mu);
    this->*field += 1;
    if (wasCancelled) cancelled++;
    cv.notify_all();
  }
  // Waits until `field` reaches `n`, at most `timeout`.
  bool WaitFor(int Tally::*field, int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return this->*field >= n; });
  }
  int Get(int Tally::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

// One delivery stream read through the callback API: no thread waits on it.
class StreamClient : public grpc::ClientReadReactor<messaging::Message> {
 public:
  StreamClient(messaging::MessagingService::Stub* stub, uint32_t clientID, Tally* tally)
      : tally_(tally) {
    req_.set_rly_user_id(clientID);
    stub->async()->GetMessages(&ctx_, &req_, this);
    StartRead(&msg_);
    StartCall();
  }
  void Cancel() { ctx_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) tally_->Add(&Tally::headers);
  }
  void OnReadDone(bool ok) override {
    if (ok) StartRead(&msg_);
  }
  void OnDone(const grpc::Status& s) override {
    tally_->Add(&Tally::done, s.error_code() == grpc::StatusCode::CANCELLED);
  }

 private:
  grpc::ClientContext ctx_;
  messaging::GetMessagesRequest req_;
  messaging::Message msg_;
  Tally* tally_;
};

TEST(StreamsTest, AThousandOpenStreamsHoldNoThreads) {
  constexpr int kStreams = 1000;
  constexpr int kWarmUp = 20;
  // Thread pools may still settle after the warm-up, and gRPC's grows a little under a
  // loaded machine (a sanitizer build beside other builds); a thread per stream would add
  // ~980.
  constexpr size_t kAllowedGrowth = 100;

  bloc::ResetForTest();
  {
    testsupport::StdoutCapture quiet;
    // A registry dump at every stream's end would be a million lines for a thousand
    // streams, and the stop would wait for them.
    bloc::Init({.adminToken = kAdminToken, .noRegistryDump = true});
  }
  utilz::LogLevel = utilz::kLogNone;
  service::ServerService service;
  int port = 0;
  auto server = service::BuildServer("127.0.0.1:0", std::nullopt, &service, &port);
  ASSERT_NE(server, nullptr);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = messaging::MessagingService::NewStub(channel);

  // Released before each check below, so that a failure's message is seen.
  auto quiet = std::make_unique<QuietStdout>();
  std::vector<uint32_t> ids;
  for (int i = 0; i < kStreams; i++) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + std::string(kAdminToken));
    messaging::RegisterRequest req;
    req.set_user_uuid("user-" + std::to_string(i));
    req.add_channel_subscriptions()->set_uuid("room-" + std::to_string(i % 10));
    messaging::RegisterResponse resp;
    grpc::Status st = stub->RegisterClient(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_TRUE(resp.success());
    ids.push_back(resp.relay_client_id());
  }

  Tally tally;
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < kWarmUp; i++) {
    streams.push_back(std::make_unique<StreamClient>(stub.get(), ids[i], &tally));
  }
  const bool warmedUp = tally.WaitFor(&Tally::headers, kWarmUp, 10s * testsupport::kSlowdown);
  const size_t threadsAfterWarmUp = threadCount();

  for (int i = kWarmUp; i < kStreams; i++) {
    streams.push_back(std::make_unique<StreamClient>(stub.get(), ids[i], &tally));
  }
  const bool allOpen = tally.WaitFor(&Tally::headers, kStreams, 60s);
  const size_t threadsWithAll = threadCount();
  quiet.reset();
  ASSERT_TRUE(warmedUp) << tally.Get(&Tally::headers) << " headers";
  ASSERT_TRUE(allOpen) << tally.Get(&Tally::headers) << " headers";
  EXPECT_LE(threadsWithAll, threadsAfterWarmUp + kAllowedGrowth)
      << "after " << kWarmUp << " streams: " << threadsAfterWarmUp << " threads, after " << kStreams
      << ": " << threadsWithAll;
  EXPECT_EQ(tally.Get(&Tally::done), 0) << "every stream stays open";

  quiet = std::make_unique<QuietStdout>();
  for (auto& s : streams) s->Cancel();
  const bool allEnded = tally.WaitFor(&Tally::done, kStreams, 30s);
  quiet.reset();
  ASSERT_TRUE(allEnded) << tally.Get(&Tally::done) << " ended";
  EXPECT_EQ(tally.Get(&Tally::cancelled), kStreams);

  // With every stream ended, a graceful stop has nothing to wait for.
  auto before = std::chrono::steady_clock::now();
  server->Shutdown(std::chrono::system_clock::now() + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s * testsupport::kSlowdown);
  server.reset();
  // No reset of the core here: ThreadSanitizer cannot see the synchronisation inside
  // Debian's gRPC by which the stop waited for the reactors' threads, and would take the
  // reset for a race with their last reads of the settings.
}

}  // namespace
