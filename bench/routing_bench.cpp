// Throughput of the core's delivery path, without gRPC: routing a channel message to
// offline members (queue), to online members (direct write), and acknowledging.
#include <benchmark/benchmark.h>

#include "bloc/actions.h"
#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/receiving.h"
#include "bloc/stream.h"
#include "utilz/logz.h"

namespace {

// A stream that accepts every write at once and drops it.
class NullStream : public bloc::MsgStream {
 public:
  void SendHeader(const bloc::CallMetadata&, Done done) override { done({}); }
  void SendMessage(bloc::Envelope, Done done) override { done({}); }
  void Close(bloc::StreamClose) override {}
};

// One sender and `members` other members of one channel.
bloc::SomebodyPtr setUp(int members) {
  bloc::ResetForTest();
  utilz::LogLevel = utilz::kLogNone;
  bloc::SomebodyPtr sender = bloc::ClientHelloTrusted("sender", "", "", {"room"}, {}, {{}});
  for (int i = 0; i < members; ++i) {
    bloc::ClientHelloTrusted("member-" + std::to_string(i), "", "", {"room"}, {}, {{}});
  }
  return sender;
}

bloc::Message message(const bloc::SomebodyPtr& sender) {
  bloc::Message m;
  m.FromRlyUserId = sender->ID;
  m.ToRlyChanId = 1;
  m.Data = std::make_shared<const std::string>(1024, 'x');
  return m;
}

void BM_ChannelMessageToOfflineMembers(benchmark::State& state) {
  bloc::SomebodyPtr sender = setUp(static_cast<int>(state.range(0)));
  bloc::Message m = message(sender);
  uint64_t acked = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bloc::SendMessageToChannel(&m));
    // Keep the queues short so the run measures routing, not memory growth.
    if (++acked % 1024 == 0) {
      for (uint32_t id = 2; id <= state.range(0) + 1; ++id) bloc::AckMessages(id, acked);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelMessageToOfflineMembers)->Arg(1)->Arg(10)->Arg(100);

void BM_ChannelMessageToOnlineMembers(benchmark::State& state) {
  bloc::SomebodyPtr sender = setUp(static_cast<int>(state.range(0)));
  for (uint32_t id = 2; id <= state.range(0) + 1; ++id) {
    bloc::RegisterMsgStream(id, std::make_shared<NullStream>());
  }
  bloc::Message m = message(sender);
  for (auto _ : state) benchmark::DoNotOptimize(bloc::SendMessageToChannel(&m));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelMessageToOnlineMembers)->Arg(1)->Arg(10)->Arg(100);

void BM_QueueAndAcknowledge(benchmark::State& state) {
  bloc::SomebodyPtr sender = setUp(1);
  bloc::SomebodyPtr member = bloc::GetSomebody(2);
  auto m = std::make_shared<const bloc::Message>(message(sender));
  uint64_t seq = 0;
  for (auto _ : state) {
    member->delivery->Accept(m);
    bloc::AckMessages(member->ID, ++seq);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueAndAcknowledge);

}  // namespace

BENCHMARK_MAIN();
