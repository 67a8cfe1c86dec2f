// Acknowledged delivery (--acked-delivery) against the built binary, with receivers that
// fail the way phones and laptops do while messages arrive for them: a process frozen
// (SIGSTOP) and later killed, a connection that goes silent without a reset (the
// receiver in a network namespace whose link is cut), and a process killed while it
// reads. Each in legacy mode and over TLS, and with a store and the relay itself killed
// after every send was answered and started again on that store.
//
// The ledger: every message answered OK arrives on the receiver's next stream unless an
// acknowledgement of a number the receiver had already seen covered it; numbers ascend
// within a stream and follow each sender's order across streams, no number stands for
// two messages, and a message keeps its number from one stream to the next.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/base64url.h"
#include "config/config.h"
#include "orvane.grpc.pb.h"
#include "tests/support/endpoint.h"
#include "tests/support/net_namespace.h"
#include "tests/support/reader_process.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/relay_process.h"
#include "tests/support/self_signed_config.h"
#include "tests/support/timing.h"

namespace {

using messaging::MessagingService;
using testsupport::ClientTLS;
using testsupport::kSlowdown;
using testsupport::ReaderProcess;
using testsupport::ReceivedMessage;
using testsupport::Receiver;
using namespace std::chrono_literals;

enum class Failure { kFreeze, kSilentLink, kCrash };

struct Case {
  const char* name;
  Failure failure;
  bool tls;
  bool relayKilled;  // with --store: the relay is killed after the sends and started again
};

constexpr size_t kSenders = 4;
constexpr uint32_t kPerSender = 500;  // 2,000 messages
constexpr size_t kMessages = kSenders * kPerSender;
constexpr size_t kPayloadBytes = 512;
// Each sender sends this many, and the receiver reads them all, before the failure; the
// failure strikes once the receiver has read kFailAt, while the rest is being sent.
constexpr uint32_t kBeforeFailure = 150;
constexpr size_t kFailAt = kSenders * kBeforeFailure + 100;
// The receiver acknowledges the highest number it has seen after every this many.
constexpr int kAckEvery = 64;

constexpr char kPassphrase[] = "acked-delivery-passphrase-7e41";

// A message's identity across streams: its sender and the sender's counter.
using Id = std::pair<uint32_t, uint32_t>;

// The payload of a sender's message: printable, and different for every message.
std::string payload(uint32_t sender, uint32_t counter) {
  const std::string unit = "s" + std::to_string(sender) + "c" + std::to_string(counter) + "-";
  std::string out;
  while (out.size() < kPayloadBytes) out += unit;
  out.resize(kPayloadBytes);
  return out;
}

class AckedDeliveryE2E : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().failure == Failure::kSilentLink) {
      std::string why;
      ns_ = testsupport::NetNamespace::Create(&why);
      if (!ns_) GTEST_SKIP() << "a receiver behind a link the test can cut needs " << why;
      host_ = ns_->HostAddress();
    }
    ASSERT_NO_FATAL_FAILURE(startRelay());
  }

  // Starts the relay; the first time on a free port (in TLS mode with a configuration
  // made for it), later on the same port, configuration and store.
  void startRelay() {
    const bool restart = port_ != 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!restart) {
        port_ = testsupport::freePort();
        if (GetParam().tls) {
          ASSERT_NO_FATAL_FAILURE(makeConfiguration());
        }
      }
      std::vector<std::string> args;
      std::vector<std::string> env;
      if (GetParam().tls) {
        args = {"start", "--config", config_};
        env = {std::string("ORV_PASSPHRASE=") + kPassphrase};
      } else {
        args = {"start", "--insecure",          "-s", host_,
                "-p",    std::to_string(port_), "-t", testsupport::kRelayToken};
      }
      args.insert(args.end(), {"--no-registry-dump", "--acked-delivery"});
      if (GetParam().relayKilled) args.insert(args.end(), {"--store", store_});
      relay_ = std::make_unique<testsupport::RelayProcess>(args, env);
      if (relay_->WaitForOutput("Server starting on", 10s * kSlowdown)) return;
      if (!restart && relay_->Wait(2s * kSlowdown, testsupport::kAnyStatus) == 1 &&
          relay_->Err().find("failed to listen") != std::string::npos) {
        continue;  // the port was taken meanwhile
      }
      FAIL() << "relay did not start\nstdout:\n" << relay_->Out() << "\nstderr:\n" << relay_->Err();
    }
    FAIL() << "no free port";
  }

  // `init --mode self-signed` for host_:port_, then what a client needs from it: the
  // server's certificate to trust, and the CA that issues client certificates.
  void makeConfiguration() {
    testsupport::SelfSignedConfig made;
    ASSERT_NO_FATAL_FAILURE(
        testsupport::makeSelfSignedConfig(config_, host_, port_, kPassphrase, &made));
    serverCert_ = made.serverCertPEM;
    ca_ = made.ca;
  }

  std::string target() const { return host_ + ":" + std::to_string(port_); }

  // A stub of `name`'s own, on a connection of its own.
  std::unique_ptr<MessagingService::Stub> stubOf(const std::string& name) {
    return MessagingService::NewStub(testsupport::endpointChannel(target(), tls_[name]));
  }

  // Registers `name` in the room, over TLS from a certificate issued for it here; its
  // ID, and the room's ID in channel_.
  uint32_t registerClient(const std::string& name) {
    testsupport::Registration r{.uuid = name, .channels = {"room-uuid"}};
    if (GetParam().tls) {
      const testsupport::ClientIdentity id = testsupport::issueClient(ca_, name + "-device");
      tls_[name] = {serverCert_, id.certPEM, id.keyPEM};
    } else {
      r.token = testsupport::kRelayToken;
    }
    messaging::RegisterResponse resp = testsupport::registerClient(stubOf(name).get(), r);
    channel_ = testsupport::firstChannel(resp);
    return resp.relay_client_id();
  }

  const testsupport::ScratchDir dir_{"orv-acked"};
  const std::string store_ = (dir_ / "state" / "relay.db").string();
  const std::string config_ = (dir_ / "relay.config").string();
  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<testsupport::RelayProcess> relay_;
  std::string serverCert_;
  certgen::CertAndKey ca_;
  std::map<std::string, ClientTLS> tls_;  // empty entries in legacy mode
  uint32_t channel_ = 0;
};

// Faults of one kind, reported once with how many there were and the first of them.
class Findings {
 public:
  explicit Findings(std::string what) : what_(std::move(what)) {}
  ~Findings() {
    if (items_.empty()) return;
    std::string shown;
    for (size_t i = 0; i < items_.size() && i < 10; ++i) shown += "\n  " + items_[i];
    ADD_FAILURE() << items_.size() << " x " << what_ << ":" << shown
                  << (items_.size() > 10 ? "\n  ..." : "");
  }
  Findings(const Findings&) = delete;
  Findings& operator=(const Findings&) = delete;

  void Add(std::string item) { items_.push_back(std::move(item)); }

 private:
  std::string what_;
  std::vector<std::string> items_;
};

std::string describe(const ReceivedMessage& g) {
  return "number " + std::to_string(g.seq) + ": sender " + std::to_string(g.sender) + " counter " +
         std::to_string(g.counter);
}

// What the receiver's streams showed against what the relay answered OK for. `early` is
// the failed receiver's stream, which acknowledged up to `ackAttempted` (the relay
// confirmed `ackConfirmed`); `later` the next stream's whole backlog. With
// `redeliveryAllowed` (the relay was killed, and an acknowledgement is not waited for
// at commit) an acknowledged message may come again, with its number.
void checkLedger(const std::set<Id>& answeredOK, const std::vector<ReceivedMessage>& early,
                 const std::vector<ReceivedMessage>& later, uint64_t ackAttempted,
                 uint64_t ackConfirmed, bool redeliveryAllowed) {
  // Declared first, so that it still holds while the findings report at the end.
  SCOPED_TRACE(std::to_string(answeredOK.size()) + " answered OK; the failed stream had " +
               std::to_string(early.size()) + " and acknowledged up to " +
               std::to_string(ackAttempted) + " (confirmed " + std::to_string(ackConfirmed) +
               "); the later backlog held " + std::to_string(later.size()));
  testsupport::expectStreamOrder(early);
  testsupport::expectStreamOrder(later);
  Findings unnumbered("messages without a number");
  Findings wrongPayload("messages whose payload is another message's");
  Findings twoMessages("numbers that stand for two messages");
  Findings twoNumbers("messages that came with two numbers");
  Findings senderOrder("numbers out of their sender's order");
  Findings twice("messages twice in one backlog");
  Findings invented("messages in the backlog that no send was answered OK for");
  Findings again("messages back after an acknowledgement the relay confirmed");
  Findings lost("messages answered OK that never arrived (no acknowledgement covered them)");

  std::map<uint64_t, Id> byNumber;
  std::map<Id, uint64_t> numberOf;
  for (const auto* stream : {&early, &later}) {
    const char* where = stream == &early ? "failed stream, " : "later stream, ";
    for (const auto& g : *stream) {
      const Id id{g.sender, g.counter};
      if (g.seq == 0) {
        unnumbered.Add(where + describe(g));
        continue;
      }
      if (g.data != payload(g.sender, g.counter)) wrongPayload.Add(where + describe(g));
      auto [n, freshNumber] = byNumber.emplace(g.seq, id);
      if (!freshNumber && n->second != id) {
        twoMessages.Add(where + describe(g) + ", and earlier counter " +
                        std::to_string(n->second.second) + " of sender " +
                        std::to_string(n->second.first));
      }
      auto [m, freshMessage] = numberOf.emplace(id, g.seq);
      if (!freshMessage && m->second != g.seq) {
        twoNumbers.Add(where + describe(g) + ", earlier number " + std::to_string(m->second));
      }
    }
  }
  // Across streams too, each sender's messages carry ascending numbers.
  std::map<uint32_t, uint32_t> lastCounter;
  for (const auto& [seq, id] : byNumber) {
    auto it = lastCounter.find(id.first);
    if (it != lastCounter.end() && it->second > id.second) {
      senderOrder.Add("number " + std::to_string(seq) + " is sender " + std::to_string(id.first) +
                      "'s counter " + std::to_string(id.second) + ", after its counter " +
                      std::to_string(it->second));
    }
    lastCounter[id.first] = id.second;
  }

  std::set<Id> seenLater;
  for (const auto& g : later) {
    const Id id{g.sender, g.counter};
    if (!seenLater.insert(id).second) twice.Add(describe(g));
    if (!answeredOK.count(id)) invented.Add(describe(g));
    if (!redeliveryAllowed && g.seq <= ackConfirmed) {
      again.Add(describe(g) + ", acknowledged up to " + std::to_string(ackConfirmed));
    }
  }
  // Every message answered OK is in the later backlog, or was seen on the failed stream
  // and covered by its acknowledgements.
  std::map<Id, uint64_t> earlyNumber;
  for (const auto& g : early) earlyNumber[{g.sender, g.counter}] = g.seq;
  for (const Id& id : answeredOK) {
    if (seenLater.count(id)) continue;
    auto e = earlyNumber.find(id);
    if (e != earlyNumber.end() && e->second != 0 && e->second <= ackAttempted) continue;
    lost.Add("sender " + std::to_string(id.first) + " counter " + std::to_string(id.second) +
             (e == earlyNumber.end()
                  ? ", never seen"
                  : ", seen on the failed stream as number " + std::to_string(e->second)));
  }
}

// Four senders send 2,000 messages of 512 bytes to the room while the receiver reads
// them in a process of its own and acknowledges as it goes; partway through, the
// receiver fails. Every send is answered OK, and the receiver's next stream brings what
// the ledger says.
TEST_P(AckedDeliveryE2E, EveryMessageAnsweredOKReachesALaterStream) {
  const Case& c = GetParam();
  const uint32_t rx = registerClient("receiver");
  std::vector<uint32_t> senders;
  for (size_t i = 0; i < kSenders; ++i)
    senders.push_back(registerClient("sender-" + std::to_string(i)));
  ASSERT_NE(channel_, 0u);

  auto reader = std::make_unique<ReaderProcess>(ReaderProcess::Options{
      .target = target(),
      .client = rx,
      .ackEvery = kAckEvery,
      .tls = c.tls ? &tls_["receiver"] : nullptr,
      .dir = dir_.path(),
      .netns = ns_ ? ns_->Name() : "",
  });
  ASSERT_EQ(reader->TotalCount(), 0) << "the receiver's stream did not open";

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;             // guarded by mu
  std::set<Id> answeredOK;           // guarded by mu
  std::vector<std::string> refused;  // guarded by mu
  std::vector<std::unique_ptr<MessagingService::Stub>> stubs;
  for (size_t i = 0; i < kSenders; ++i) stubs.push_back(stubOf("sender-" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      MessagingService::Stub* stub = stubs[i].get();
      const uint32_t from = senders[i];
      for (uint32_t counter = 1; counter <= kPerSender; ++counter) {
        if (counter == kBeforeFailure + 1) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return released; });
        }
        const bool ok = testsupport::trySend(stub, from, channel_, counter, payload(from, counter));
        std::lock_guard lock(mu);
        if (ok) {
          answeredOK.insert({from, counter});
        } else {
          refused.push_back("sender " + std::to_string(from) + " counter " +
                            std::to_string(counter));
        }
      }
    });
  }
  auto releaseSenders = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  auto joinSenders = [&] {
    releaseSenders();
    for (auto& t : threads) t.join();
    threads.clear();
  };

  // The receiver keeps up with the first part, then fails while the rest arrives.
  if (reader->WaitFor(kSenders * kBeforeFailure).size() < kSenders * kBeforeFailure) {
    joinSenders();
    FAIL() << "the receiver never read the first " << kSenders * kBeforeFailure << " messages";
  }
  releaseSenders();
  const size_t readBefore = reader->WaitFor(kFailAt).size();
  switch (c.failure) {
    case Failure::kFreeze:
      reader->Signal(SIGSTOP);
      break;
    case Failure::kCrash:
      reader->Kill();
      break;
    case Failure::kSilentLink:
      EXPECT_EQ(ns_->Cut(), "");
      break;
  }
  joinSenders();
  ASSERT_GE(readBefore, kFailAt) << "the receiver stopped reading before the failure";
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(refused, ::testing::IsEmpty()) << "sends not answered OK";
  }
  if (c.failure == Failure::kFreeze) reader->Kill();
  // A receiver behind the cut link stays as it is: neither end hears of its end.
  const std::vector<ReceivedMessage> early = reader->Messages();
  const uint64_t ackAttempted = reader->AckAttempted();
  const uint64_t ackConfirmed = reader->AckConfirmed();
  EXPECT_LT(early.size(), kMessages)
      << "the failure came after the receiver had everything: it tested nothing";
  EXPECT_GT(ackConfirmed, 0u) << "the receiver never acknowledged anything";
  if (c.failure == Failure::kSilentLink) {
    EXPECT_FALSE(reader->HasEnded()) << "the receiver heard of the cut";
  }

  if (c.relayKilled) {
    relay_->Signal(SIGKILL);
    ASSERT_TRUE(relay_->Wait(10s * kSlowdown, 128 + SIGKILL).has_value());
    ASSERT_NO_FATAL_FAILURE(startRelay());
  }

  // A new client, a new connection: its stream's backlog is every copy not acknowledged.
  Receiver next(testsupport::endpointChannel(target(), tls_["receiver"]), rx);
  auto header = next.Header();
  ASSERT_TRUE(header.count("total-count")) << "the later stream has no header";
  const size_t total = std::stoul(header["total-count"]);
  const std::vector<ReceivedMessage> later = next.WaitFor(total);
  ASSERT_EQ(later.size(), total) << "the backlog announced " << total << " messages";
  if (!later.empty()) {
    EXPECT_EQ(header["first-seq"], std::to_string(later.front().seq));
    EXPECT_EQ(header["last-seq"], std::to_string(later.back().seq));
  }
  {
    std::lock_guard lock(mu);
    checkLedger(answeredOK, early, later, ackAttempted, ackConfirmed, c.relayKilled);
  }
  std::cout << c.name << ": the failed stream read " << early.size() << ", acknowledged up to "
            << ackConfirmed << " (" << ackAttempted << " attempted); the later backlog held "
            << later.size() << "\n";

  // Acknowledging the highest number seen clears what the stream brought, all of it.
  if (!later.empty()) {
    EXPECT_EQ(testsupport::tryAck(stubOf("receiver").get(), rx, later.back().seq),
              static_cast<int>(later.size()));
  }
  next.Cancel();
  Receiver last(testsupport::endpointChannel(target(), tls_["receiver"]), rx);
  EXPECT_EQ(last.TotalCount(), 0) << "left in the queue after the acknowledgement";
  reader.reset();
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"legacy_frozen", Failure::kFreeze, false, false},
    {"legacy_silent_link", Failure::kSilentLink, false, false},
    {"legacy_crash", Failure::kCrash, false, false},
    {"tls_frozen", Failure::kFreeze, true, false},
    {"tls_silent_link", Failure::kSilentLink, true, false},
    {"tls_crash", Failure::kCrash, true, false},
    {"legacy_frozen_store_relay_killed", Failure::kFreeze, false, true},
    {"legacy_silent_link_store_relay_killed", Failure::kSilentLink, false, true},
    {"legacy_crash_store_relay_killed", Failure::kCrash, false, true},
    {"tls_frozen_store_relay_killed", Failure::kFreeze, true, true},
    {"tls_silent_link_store_relay_killed", Failure::kSilentLink, true, true},
    {"tls_crash_store_relay_killed", Failure::kCrash, true, true},
};

INSTANTIATE_TEST_SUITE_P(Receivers, AckedDeliveryE2E, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
