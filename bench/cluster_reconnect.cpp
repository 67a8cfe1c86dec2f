// A client's reconnect in a cluster: how long until its backlog starts when it comes
// back on another relay than the one it left, against coming back on the same one.
//
// Usage: cluster_reconnect --targets HOST:PORT,HOST:PORT[,...] --token T
//                          [--clients 200] [--backlog 20]
//
// Each client registers in a room of its own with a sender, reads and acknowledges a
// first backlog on one relay, leaves, gets `backlog` more messages, and comes back,
// half of the clients on the same relay and half on the next one. Printed per kind: the
// time from the call to the header and to the last message of the backlog (median, p99),
// and whether every message arrived once, in order.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvane.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using messaging::MessagingService;

struct Options {
  std::vector<std::string> targets;
  std::string token;
  int clients = 200;
  int backlog = 20;
};

[[noreturn]] void usage(const std::string& why) {
  fmt::print(stderr,
             "{}\nusage: cluster_reconnect --targets HOST:PORT,HOST:PORT[,...] --token T "
             "[--clients N] [--backlog N]\n",
             why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--targets") {
      for (size_t at = 0; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        o.targets.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--token") {
      o.token = v;
    } else if (a == "--clients") {
      o.clients = std::stoi(v);
    } else if (a == "--backlog") {
      o.backlog = std::stoi(v);
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.targets.size() < 2) usage("--targets needs two relays or more");
  if (o.token.empty()) usage("--token is required");
  return o;
}

bool ok(const grpc::Status& st, const std::string& error, const std::string& what) {
  if (st.ok() && error.empty()) return true;
  fmt::print(stderr, "{}: {} {}\n", what, st.error_message(), error);
  return false;
}

std::pair<uint32_t, uint32_t> registerIn(MessagingService::Stub& stub, const std::string& token,
                                         const std::string& uuid, const std::string& room) {
  grpc::ClientContext ctx;
  messaging::RegisterRequest req;
  req.set_user_uuid(uuid);
  req.set_auth_token(token);
  req.add_channel_subscriptions()->set_uuid(room);
  messaging::RegisterResponse resp;
  grpc::Status st = stub.RegisterClient(&ctx, req, &resp);
  if (!st.ok() || !resp.success() || resp.channels_size() == 0) return {0, 0};
  return {resp.relay_client_id(), resp.channels(0)};
}

// Opens a stream, reads `want` messages; the times to the header and to the last one (ms),
// and whether the counters came in order from `firstCounter`. Acknowledges what it read.
struct Read {
  double headerMs = 0, lastMs = 0;
  bool exact = false;
};
Read readBacklog(MessagingService::Stub& stub, uint32_t id, int want, uint32_t firstCounter) {
  Read r;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  messaging::GetMessagesRequest req;
  req.set_rly_user_id(id);
  const auto t0 = Clock::now();
  auto reader = stub.GetMessages(&ctx, req);
  reader->WaitForInitialMetadata();
  r.headerMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  messaging::Message m;
  uint64_t top = 0;
  bool inOrder = true;
  int got = 0;
  while (got < want && reader->Read(&m)) {
    inOrder = inOrder && m.sender_counter() == firstCounter + static_cast<uint32_t>(got);
    top = std::max(top, m.server_seq());
    ++got;
  }
  r.lastMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.exact = got == want && inOrder;
  ctx.TryCancel();
  reader->Finish();
  grpc::ClientContext ackCtx;
  messaging::AckRequest ack;
  ack.set_rly_user_id(id);
  ack.set_last_seq(top);
  messaging::AckResponse resp;
  stub.AckMessages(&ackCtx, ack, &resp);
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<std::unique_ptr<MessagingService::Stub>> stubs;
  for (const std::string& t : o.targets) {
    stubs.push_back(MessagingService::NewStub(
        grpc::CreateChannel(t, grpc::InsecureChannelCredentials())));
  }
  const size_t n = stubs.size();
  const std::string run = fmt::format("{:x}", Clock::now().time_since_epoch().count());
  struct Pair {
    uint32_t client = 0, sender = 0, room = 0;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < o.clients; ++i) {
    const std::string room = fmt::format("reconnect-{}-{}", run, i);
    auto [client, r1] = registerIn(*stubs[i % n], o.token, fmt::format("c-{}-{}", run, i), room);
    auto [sender, r2] = registerIn(*stubs[i % n], o.token, fmt::format("s-{}-{}", run, i), room);
    if (client == 0 || sender == 0 || r1 != r2) {
      fmt::print(stderr, "registration failed\n");
      return 1;
    }
    pairs.push_back({client, sender, r1});
  }
  auto sendAll = [&](uint32_t from) -> bool {
    for (size_t i = 0; i < pairs.size(); ++i) {
      for (int k = 0; k < o.backlog; ++k) {
        grpc::ClientContext ctx;
        messaging::Message m;
        m.set_from_rly_user_id(pairs[i].sender);
        m.set_to_rly_chan_id(pairs[i].room);
        m.set_sender_counter(from + static_cast<uint32_t>(k));
        m.set_data(std::string(64, 'r'));
        messaging::SendResponse resp;
        if (!ok(stubs[(i + 1) % n]->SendMessage(&ctx, m, &resp), resp.error(), "send")) {
          return false;
        }
      }
    }
    return true;
  };
  // A first backlog, read on the client's relay: that relay holds it last.
  if (!sendAll(1)) return 1;
  for (size_t i = 0; i < pairs.size(); ++i) readBacklog(*stubs[i % n], pairs[i].client, o.backlog, 1);
  // The second, read on the same relay by even clients and on the next by odd ones.
  const uint32_t second = 1 + static_cast<uint32_t>(o.backlog);
  if (!sendAll(second)) return 1;
  std::vector<double> header[2], last[2];
  int exact[2] = {0, 0}, count[2] = {0, 0};
  for (size_t i = 0; i < pairs.size(); ++i) {
    const int moved = static_cast<int>(i % 2);
    Read r = readBacklog(*stubs[(i + static_cast<size_t>(moved)) % n], pairs[i].client, o.backlog,
                         second);
    header[moved].push_back(r.headerMs);
    last[moved].push_back(r.lastMs);
    exact[moved] += r.exact ? 1 : 0;
    ++count[moved];
  }
  for (int moved = 0; moved < 2; ++moved) {
    fmt::print(
        "reconnect={} clients={} backlog={} header_p50_ms={:.2f} header_p99_ms={:.2f} "
        "backlog_read_p50_ms={:.2f} backlog_read_p99_ms={:.2f} exact={}/{}\n",
        moved ? "other_relay" : "same_relay", count[moved], o.backlog,
        percentile(header[moved], 0.5), percentile(header[moved], 0.99),
        percentile(last[moved], 0.5), percentile(last[moved], 0.99), exact[moved], count[moved]);
  }
  return exact[0] == count[0] && exact[1] == count[1] ? 0 : 1;
}
