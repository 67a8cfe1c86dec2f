// Many open delivery streams against an in-process server: an open GetMessages holds no
// thread of its own on either side.
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "orvane.grpc.pb.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/timing.h"

namespace {

using namespace std::chrono_literals;

using testsupport::CallbackReceiver;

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

// The in-process relay, left as it is at the end (see the test's last lines).
class StreamsTest : public testsupport::RelayFixture {
 protected:
  void TearDown() override {}
};

TEST_F(StreamsTest, AThousandOpenStreamsHoldNoThreads) {
  constexpr int kStreams = 1000;
  constexpr int kWarmUp = 20;
  // Thread pools may still settle after the warm-up, and gRPC's grows a little under a
  // loaded machine (a sanitizer build beside other builds); a thread per stream would add
  // ~980.
  constexpr size_t kAllowedGrowth = 100;

  // A registry dump at every stream's end would be a million lines for a thousand
  // streams, and the stop would wait for them.
  start({.NoRegistryDump = true});

  // Released before each check below, so that a failure's message is seen.
  auto quiet = std::make_unique<QuietStdout>();
  std::vector<uint32_t> ids;
  for (int i = 0; i < kStreams; i++) {
    ids.push_back(registerClient({.uuid = "user-" + std::to_string(i),
                                  .channels = {"room-" + std::to_string(i % 10)},
                                  .tokenIn = testsupport::TokenIn::kBearer})
                      .relay_client_id());
  }

  // The server takes 100 streams per connection; the streams come over connections of
  // their own, 100 on each.
  constexpr int kStreamsPerConnection = 100;
  std::vector<std::unique_ptr<messaging::MessagingService::Stub>> stubs;
  for (int i = 0; i < kStreams / kStreamsPerConnection; i++) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(messaging::MessagingService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args)));
  }
  auto openStream = [&](int i) {
    return std::make_unique<CallbackReceiver>(stubs[i / kStreamsPerConnection].get(), ids[i]);
  };
  std::vector<std::unique_ptr<CallbackReceiver>> streams;
  // Whether every stream has its header by `deadline`.
  auto headersBy = [&](std::chrono::steady_clock::time_point deadline) {
    for (auto& r : streams) {
      if (!r->WaitHeader(deadline) || !r->HasHeader()) return false;
    }
    return true;
  };
  auto headers = [&] {
    int n = 0;
    for (auto& r : streams) n += r->HasHeader();
    return n;
  };
  for (int i = 0; i < kWarmUp; i++) streams.push_back(openStream(i));
  const bool warmedUp =
      headersBy(std::chrono::steady_clock::now() + 10s * testsupport::kSlowdown);
  const size_t threadsAfterWarmUp = threadCount();

  for (int i = kWarmUp; i < kStreams; i++) streams.push_back(openStream(i));
  const bool allOpen = headersBy(std::chrono::steady_clock::now() + 60s);
  const size_t threadsWithAll = threadCount();
  quiet.reset();
  ASSERT_TRUE(warmedUp) << headers() << " headers";
  ASSERT_TRUE(allOpen) << headers() << " headers";
  EXPECT_LE(threadsWithAll, threadsAfterWarmUp + kAllowedGrowth)
      << "after " << kWarmUp << " streams: " << threadsAfterWarmUp << " threads, after " << kStreams
      << ": " << threadsWithAll;
  int ended = 0;
  for (auto& r : streams) ended += r->HasEnded();
  EXPECT_EQ(ended, 0) << "every stream stays open";

  quiet = std::make_unique<QuietStdout>();
  for (auto& r : streams) r->RequestCancel();
  const auto endBy = std::chrono::steady_clock::now() + 30s;
  int cancelled = 0;
  ended = 0;
  for (auto& r : streams) {
    std::optional<grpc::Status> st = r->EndedBy(endBy);
    if (!st) continue;
    ended++;
    cancelled += st->error_code() == grpc::StatusCode::CANCELLED;
  }
  quiet.reset();
  ASSERT_EQ(ended, kStreams) << "ended";
  EXPECT_EQ(cancelled, kStreams);

  // With every stream ended, a graceful stop has nothing to wait for.
  auto before = std::chrono::steady_clock::now();
  server_->Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s * testsupport::kSlowdown);
  server_.reset();
  // No reset of the core here: ThreadSanitizer cannot see the synchronisation inside
  // Debian's gRPC by which the stop waited for the reactors' threads, and would take the
  // reset for a race with their last reads of the settings.
}

}  // namespace
