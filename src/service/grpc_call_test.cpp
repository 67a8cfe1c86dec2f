/*
 * Tests the gRPC server adapter end to end: each test adds handlers to a Dispatch and calls
 * serve() to start a GrpcDispatchService on a loopback port. It then drives real calls with a
 * generic client stub and a completion queue. Handlers run on server threads and hand what they
 * saw to the test thread through a Mailbox, whose Take blocks for up to 10 s. The fixture's call()
 * runs a whole call step by step, while the cancel tests drive the stub by hand so a call stays
 * open. stop() shuts the server down with a 5 s grace and runs again, harmlessly, in TearDown.
 */
#include "service/grpc_call.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/call.h"
#include "service/guess_limiter.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;

// Something a handler hands to the test thread.
template <typename T>
class Mailbox {
 public:
  // Notifying while still holding the lock wakes any Take blocked in wait_for, which then sees the
  // new item.
  void Put(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // The next item; fails the test after 10 s.
  T Take() {
    std::unique_lock lock(mu_);
    // The predicate form returns false only on timeout. EXPECT rather than ASSERT lets the test go
    // on, so the next line hands back a default T (nullptr, false, 0) instead of blocking.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return !items_.empty(); })) << "nothing came";
    if (items_.empty()) return T();
    T v = std::move(items_.front());
    // Taking from the front keeps items in the order handlers put them in.
    items_.erase(items_.begin());
    return v;
  }
  // Lets a test check, without blocking, that no further item arrived, for example no second
  // cancel callback.
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// What a client saw of one call.
struct Seen {
  grpc::Status status;
  std::multimap<std::string, std::string> header, trailers;
  std::vector<std::string> messages;
};

// A received message may be split across several slices, so they are joined in order into one
// string.
std::string text(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(b.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// string_ref entries point into the ClientContext's storage. call() destroys its context on
// return, so Seen keeps owned copies.
std::multimap<std::string, std::string> copyOf(
    const std::multimap<grpc::string_ref, grpc::string_ref>& m) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : m)
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

class GrpcCallTest : public ::testing::Test {
 protected:
  // Serves the methods added to dispatch_.
  void serve() {
    // Handlers must be added to dispatch_ before this, because the Dispatch is moved into the
    // service here.
    service_ = std::make_unique<GrpcDispatchService>(std::move(dispatch_));
    grpc::ServerBuilder builder;
    // Port 0 lets the OS choose a free port; BuildAndStart writes the chosen one into port_, which
    // the channel below uses.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    // A fatal failure here only leaves serve(), so tests wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop there too.
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override { stop(); }

  void stop() {
    // After the 5 s deadline, calls still open are cancelled. Resetting server_ makes a second
    // stop(), such as the one in TearDown, do nothing.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_.reset();
  }

  // One whole call of `method`: the requests, the end of input, every answer.
  Seen call(const std::string& method, const std::vector<std::string>& requests,
            const std::function<void(grpc::ClientContext&)>& setup = {}) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    if (setup) setup(ctx);
    grpc::CompletionQueue cq;
    // Each operation below is started with a null tag and then awaited with cq.Next before the
    // next one begins, so only one is ever pending and the tag need not be checked.
    auto rw = stub.PrepareCall(&ctx, method, &cq);
    void* tag;
    bool ok;
    rw->StartCall(nullptr);
    cq.Next(&tag, &ok);
    for (const std::string& r : requests) {
      grpc::Slice s(r);
      grpc::ByteBuffer b(&s, 1);
      rw->Write(b, nullptr);
      cq.Next(&tag, &ok);
    }
    // Half-closes the request side; a streaming handler's Read then gets its end of input.
    rw->WritesDone(nullptr);
    cq.Next(&tag, &ok);
    Seen seen;
    for (;;) {
      grpc::ByteBuffer b;
      rw->Read(&b, nullptr);
      cq.Next(&tag, &ok);
      // Read completes with ok false once the server has closed its side; Finish then yields the
      // status and trailers.
      if (!ok) break;
      seen.messages.push_back(text(b));
    }
    rw->Finish(&seen.status, nullptr);
    cq.Next(&tag, &ok);
    // Metadata is read only after Finish, when both the initial and the trailing metadata have
    // arrived.
    seen.header = copyOf(ctx.GetServerInitialMetadata());
    seen.trailers = copyOf(ctx.GetServerTrailingMetadata());
    return seen;
  }

  Dispatch dispatch_;
  std::unique_ptr<GrpcDispatchService> service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// What a unary handler observed, passed to the test thread so the assertions run there.
struct CallFacts {
  std::string method, peer, cert, request;
  transport::Metadata metadata;
  std::chrono::steady_clock::time_point deadline;
};

TEST_F(GrpcCallTest, AUnaryHandlerSeesItsCallAndAnswers) {
  Mailbox<CallFacts> facts;
  dispatch_.Add("/t.S/Echo", transport::Requests::kOne,
                [&](std::shared_ptr<transport::Call> c, std::string request) {
                  facts.Put({c->Method(), c->PeerAddress(), c->PeerCertificatePEM(), request,
                             c->RequestMetadata(), c->Deadline()});
                  c->Write("echo:" + request, [](bool) {});
                  c->Finish({transport::kOk, ""}, {{"x-trailer", "t"}});
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  const auto before = std::chrono::steady_clock::now();
  // A "-bin" key carries raw bytes, here including a zero byte, so the test can check that binary
  // metadata reaches the handler unaltered.
  Seen seen = call("/t.S/Echo", {"hello"}, [](grpc::ClientContext& ctx) {
    ctx.AddMetadata("x-custom", "a");
    ctx.AddMetadata("trace-bin", std::string("\0\x01\xff", 3));
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  });
  EXPECT_TRUE(seen.status.ok()) << seen.status.error_message();
  EXPECT_THAT(seen.messages, ElementsAre("echo:hello"));
  EXPECT_THAT(seen.trailers, Contains(Pair("x-trailer", "t")));

  CallFacts f = facts.Take();
  EXPECT_EQ(f.method, "/t.S/Echo");
  EXPECT_EQ(f.request, "hello");
  // The handler's peer is "host:port" text rather than gRPC's "ipv4:..." form: the host part is
  // the loopback address, and the next check shows a port is attached.
  EXPECT_EQ(HostOfAddress(f.peer), "127.0.0.1") << f.peer;
  EXPECT_NE(f.peer, "127.0.0.1");
  EXPECT_EQ(f.cert, "");
  EXPECT_THAT(f.metadata, Contains(Pair("x-custom", "a")));
  EXPECT_THAT(f.metadata, Contains(Pair("trace-bin", std::string("\0\x01\xff", 3))));
  // The handler's metadata must hold only application entries: no ":" pseudo-headers and none of
  // the transport headers listed below.
  for (const auto& [k, v] : f.metadata) {
    SCOPED_TRACE(k);
    EXPECT_NE(k.front(), ':');
    EXPECT_TRUE(k != "content-type" && k != "te" && k != "grpc-timeout" &&
                k != "grpc-accept-encoding");
  }
  // The 5 s client deadline arrives as a steady_clock time. The 3 s lower bound leaves slack for
  // the time the call itself took.
  EXPECT_GT(f.deadline, before + 3s);
  EXPECT_LE(f.deadline, std::chrono::steady_clock::now() + 5s);
}

TEST_F(GrpcCallTest, HeaderWritesAndStatusGoOutInOrder) {
  Mailbox<bool> writes;
  dispatch_.Add("/t.S/Stream", transport::Requests::kOne,
                [&](std::shared_ptr<transport::Call> c, std::string) {
                  // The header goes out before the writes. The later SendInitialMetadata is
                  // ignored because the header is already gone, which is why "too-late" must be
                  // absent.
                  c->SendInitialMetadata({{"total-count", "3"}, {"first-seq", "7"}});
                  for (int i = 0; i < 3; i++) {
                    c->Write(std::string(100000, static_cast<char>('a' + i)),
                             [&](bool ok) { writes.Put(ok); });
                  }
                  c->SendInitialMetadata({{"too-late", "x"}});
                  c->Finish({transport::kAborted, "superseded"}, {});
                  // A write after Finish completes with false. So 4 callbacks arrive in all, and
                  // exactly 3 of them report success.
                  c->Write("after the finish", [&](bool ok) { writes.Put(ok); });
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  Seen seen = call("/t.S/Stream", {""});
  EXPECT_EQ(seen.status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(seen.status.error_message(), "superseded");
  EXPECT_THAT(seen.header, Contains(Pair("total-count", "3")));
  EXPECT_THAT(seen.header, Contains(Pair("first-seq", "7")));
  EXPECT_EQ(seen.header.count("too-late"), 0u);
  ASSERT_EQ(seen.messages.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen.messages[i], std::string(100000, static_cast<char>('a' + i)));
  }
  std::vector<bool> outcomes;
  for (int i = 0; i < 4; i++) outcomes.push_back(writes.Take());
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), true), 3);
}

TEST_F(GrpcCallTest, AStreamOfRequestsIsReadToItsEnd) {
  Mailbox<std::chrono::steady_clock::time_point> deadlines;
  // With kStream the handler gets an empty request and must read the messages itself, one Read at
  // a time.
  dispatch_.Add("/t.S/Upload", transport::Requests::kStream,
                [&](std::shared_ptr<transport::Call> c, std::string request) {
                  EXPECT_EQ(request, "");
                  deadlines.Put(c->Deadline());
                  auto got = std::make_shared<std::string>();
                  auto next = std::make_shared<std::function<void()>>();
                  *next = [c, got, next] {
                    c->Read([c, got, next](std::optional<std::string> m) {
                      if (m) {
                        // An empty message still arrives as a present optional, so {"one", "",
                        // "three"} becomes "one;;three;".
                        got->append(*m).append(";");
                        (*next)();
                        return;
                      }
                      *next = nullptr;
                      c->Write(*got, [](bool) {});
                      c->Finish({}, {});
                    });
                  };
                  (*next)();
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  Seen seen = call("/t.S/Upload", {"one", "", "three"});
  EXPECT_TRUE(seen.status.ok()) << seen.status.error_message();
  EXPECT_THAT(seen.messages, ElementsAre("one;;three;"));
  // The client set no deadline, so the handler sees the largest steady_clock time.
  EXPECT_EQ(deadlines.Take(), std::chrono::steady_clock::time_point::max());
}

TEST_F(GrpcCallTest, CallsWithoutARequestOrAMethodAreUnimplemented) {
  std::atomic<int> handled{0};
  dispatch_.Add("/t.S/One", transport::Requests::kOne,
                [&](std::shared_ptr<transport::Call> c, std::string) {
                  ++handled;
                  c->Finish({}, {});
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  // A kOne method that gets no request is answered UNIMPLEMENTED and its handler never runs. An
  // unknown method gets UNIMPLEMENTED with an empty message.
  Seen none = call("/t.S/One", {});
  EXPECT_EQ(none.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  Seen unknown = call("/t.S/Other", {"x"});
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.status.error_message(), "");
  EXPECT_EQ(handled.load(), 0);
  // One empty request still counts as a request, so the handler runs exactly once.
  EXPECT_TRUE(call("/t.S/One", {""}).status.ok());
  EXPECT_EQ(handled.load(), 1);
}

// The client cancels a call the handler holds open: the cancel callback runs once,
// and what the handler does afterwards fails at once; the server still stops.
TEST_F(GrpcCallTest, AClientCancelRunsTheCallbackOnceAndFailsWhatFollows) {
  Mailbox<std::shared_ptr<transport::Call>> calls;
  Mailbox<int> cancels;
  dispatch_.Add("/t.S/Hold", transport::Requests::kOne,
                [&](std::shared_ptr<transport::Call> c, std::string) {
                  c->OnCancel([&] { cancels.Put(1); });
                  c->SendInitialMetadata({{"open", "1"}});
                  calls.Put(c);
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto rw = stub.PrepareCall(&ctx, "/t.S/Hold", &cq);
  void* tag;
  bool ok;
  rw->StartCall(nullptr);
  cq.Next(&tag, &ok);
  grpc::Slice s(std::string("r"));
  grpc::ByteBuffer b(&s, 1);
  rw->Write(b, nullptr);
  cq.Next(&tag, &ok);
  // The client's initial metadata read completes only after the handler has sent its header, so by
  // then the handler has put the call in the mailbox.
  rw->ReadInitialMetadata(nullptr);
  cq.Next(&tag, &ok);
  ASSERT_TRUE(ok);
  std::shared_ptr<transport::Call> held = calls.Take();
  ctx.TryCancel();
  // Waits until the cancel callback has run before the handler's call is used again.
  cancels.Take();

  bool wrote = true;
  bool answered = false;
  held->Write("late", [&](bool ok) {
    wrote = ok;
    answered = true;
  });
  // After a cancel, Write and Read run their callbacks before returning, so the results can be
  // checked straight away without a mailbox.
  EXPECT_TRUE(answered) << "a cancelled call answers at once";
  EXPECT_FALSE(wrote);
  std::optional<std::string> read = "unset";
  held->Read([&](std::optional<std::string> m) { read = std::move(m); });
  EXPECT_EQ(read, std::nullopt);
  held->Finish({transport::kOk, ""}, {});
  // A callback registered after the cancel is never run; the zero Size check at the end relies on
  // this.
  held->OnCancel([&] { cancels.Put(2); });
  grpc::Status st;
  rw->Finish(&st, nullptr);
  cq.Next(&tag, &ok);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);

  const auto stopping = std::chrono::steady_clock::now();
  stop();
  // The held call must not keep shutdown waiting for its 5 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_EQ(cancels.Size(), 0u) << "the callback ran once";
}

// A reader that takes nothing leaves writes pending; the server's cancel ends the call
// at once, fails those writes and runs the cancel callback.
TEST_F(GrpcCallTest, CancelEndsAStreamWhoseReaderStopped) {
  Mailbox<std::shared_ptr<transport::Call>> calls;
  Mailbox<bool> writes;
  Mailbox<int> cancels;
  constexpr int kWrites = 16;
  dispatch_.Add("/t.S/Flood", transport::Requests::kOne,
                [&](std::shared_ptr<transport::Call> c, std::string) {
                  c->OnCancel([&] { cancels.Put(1); });
                  for (int i = 0; i < kWrites; i++) {
                    // 16 writes of 1 MiB to a client that never reads, enough that flow control
                    // leaves some of them pending.
                    c->Write(std::string(1 << 20, 'x'), [&](bool ok) { writes.Put(ok); });
                  }
                  calls.Put(c);
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto rw = stub.PrepareCall(&ctx, "/t.S/Flood", &cq);
  void* tag;
  bool ok;
  rw->StartCall(nullptr);
  cq.Next(&tag, &ok);
  grpc::Slice s(std::string("r"));
  grpc::ByteBuffer b(&s, 1);
  rw->Write(b, nullptr);
  cq.Next(&tag, &ok);
  std::shared_ptr<transport::Call> flood = calls.Take();
  // Gives the transport time to send what it can before the check that some writes are still
  // unanswered.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(writes.Size(), static_cast<size_t>(kWrites)) << "the reader took everything";
  // A cancel from the server side: the cancel callback runs, and every pending write is answered,
  // with at least one false.
  flood->Cancel();
  cancels.Take();
  int written = 0;
  for (int i = 0; i < kWrites; i++) written += writes.Take();
  EXPECT_LT(written, kWrites);

  for (;;) {  // what reached the client before the cancel, then the end
    grpc::ByteBuffer m;
    rw->Read(&m, nullptr);
    cq.Next(&tag, &ok);
    if (!ok) break;
  }
  grpc::Status st;
  rw->Finish(&st, nullptr);
  cq.Next(&tag, &ok);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  stop();
  EXPECT_EQ(cancels.Size(), 0u);
}

// A message in pieces reaches the client as one message; the shared piece is not
// copied on the way, and its owner is let go once the call is over.
TEST_F(GrpcCallTest, PiecesGoOutAsOneMessageAndReleaseTheirOwners) {
  auto payload = std::make_shared<const std::string>(100000, 'p');
  std::weak_ptr<const std::string> watch = payload;
  Mailbox<bool> writes;
  dispatch_.Add("/t.S/Pieces", transport::Requests::kOne,
                [&, payload](std::shared_ptr<transport::Call> c, std::string) {
                  transport::WireMessage m;
                  m.Append("head:");
                  // The middle piece keeps a shared reference to its owner. The weak_ptr watch
                  // shows that reference is dropped once the server and service are gone.
                  m.AppendShared(payload, *payload);
                  m.Append(":tail");
                  c->Write(std::move(m), [&](bool ok) { writes.Put(ok); });
                  c->Finish({}, {});
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  payload.reset();
  Seen seen = call("/t.S/Pieces", {""});
  EXPECT_TRUE(seen.status.ok());
  EXPECT_THAT(seen.messages, ElementsAre("head:" + std::string(100000, 'p') + ":tail"));
  EXPECT_TRUE(writes.Take());
  stop();
  service_.reset();  // the handler held the payload too
  EXPECT_TRUE(watch.expired());
}

// Once the server has stopped, a call that is gone answers every method at once.
TEST_F(GrpcCallTest, AGoneCallAnswersAtOnce) {
  Mailbox<std::shared_ptr<transport::Call>> calls;
  dispatch_.Add("/t.S/Keep", transport::Requests::kStream,
                [&](std::shared_ptr<transport::Call> c, std::string) {
                  c->Finish({}, {});
                  calls.Put(c);
                });
  ASSERT_NO_FATAL_FAILURE(serve());
  // Finishing at once, with no requests on a streaming method, still gives the client OK.
  EXPECT_TRUE(call("/t.S/Keep", {}).status.ok());
  std::shared_ptr<transport::Call> kept = calls.Take();
  stop();
  bool wrote = true;
  // On a call that is finished and whose server has stopped, Write and Read answer synchronously
  // with false and nullopt. SendInitialMetadata and Finish have nothing to do.
  kept->Write("x", [&](bool ok) { wrote = ok; });
  EXPECT_FALSE(wrote);
  std::optional<std::string> read = "unset";
  kept->Read([&](std::optional<std::string> m) { read = std::move(m); });
  EXPECT_EQ(read, std::nullopt);
  kept->SendInitialMetadata({{"k", "v"}});
  kept->Finish({transport::kInternal, "again"}, {});
  bool cancelled = false;
  kept->OnCancel([&] { cancelled = true; });
  EXPECT_FALSE(cancelled) << "the call was finished, not cancelled";
}

}  // namespace
}  // namespace service
