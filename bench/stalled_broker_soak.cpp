// A notification broker that stalls under a steady message flow: the relay core with
// its real broker client against an in-process broker that never answers. Prints the
// process's resident memory, the notification work pending and the attempts skipped,
// once per sample period, so a run shows whether memory stays flat.
//
//   ./build/bench/stalled_broker_soak [seconds=60] [members=200] [messages-per-second=200]
//                                     [max-pending=10000 | no-broker]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bloc/actions.h"
#include "bloc/broker.h"
#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/notify.h"
#include "bloc/receiving.h"
#include "tests/support/fake_broker.h"
#include "utilz/logz.h"

namespace {

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  const int members = argc > 2 ? std::stoi(argv[2]) : 200;
  const int rate = argc > 3 ? std::stoi(argv[3]) : 200;
  const bool noBroker = argc > 4 && std::string(argv[4]) == "no-broker";
  const int64_t maxPending = argc > 4 && !noBroker ? std::stoll(argv[4]) : 0;

  testsupport::FakeBroker broker;
  broker.SetMode(testsupport::FakeBroker::Mode::kStall);
  bloc::Init({.JwtSecret = std::string(32, 'k'),
              .NotifyHost = "127.0.0.1",
              .NotifyPort = broker.Port(),
              .NotifyMaxPending = maxPending});
  bloc::Config.NoRegistryDump = true;
  if (!noBroker) bloc::ConnectNotificationService();
  utilz::LogLevel = utilz::kLogNone;
  // Every message may notify, so every message makes notification work.
  bloc::intervals.notification = std::chrono::milliseconds(1);

  const bloc::SomebodyPtr sender = bloc::ClientHelloTrusted("sender", "", "", {"room"}, {}, {{}});
  for (int i = 0; i < members; ++i) {
    bloc::SomebodyPtr s =
        bloc::ClientHelloTrusted("m" + std::to_string(i), "", "Home", {"room"}, {}, {{true, ""}});
    s->SetDeviceToken("device-" + std::to_string(i));
  }
  const uint32_t room = bloc::GetChannelByUUID("room")->ID;

  bloc::Message m;
  m.FromRlyUserId = sender->ID;
  m.ToRlyChanId = room;
  m.Data = std::make_shared<const std::string>(std::string(256, 'x'));

  std::printf("%8s %12s %10s %12s %12s %10s\n", "second", "rss_kib", "pending", "skipped", "sent",
              "queued");
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = start;
  auto nextSample = start;
  long sent = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    bloc::SendMessageToChannel(&m);
    ++sent;
    if (sent % 1000 == 0) {
      // Members acknowledge now and then, so their queues stay short and only the
      // notification work could grow.
      // A failed send cleared each token; the clients hand them in again.
      for (int i = 0; i < members; ++i) {
        const uint32_t id = static_cast<uint32_t>(i + 2);
        bloc::AckMessages(id, bloc::GetSomebody(id)->delivery->NextSeq() - 1);
        bloc::ShareFCMToken(static_cast<uint32_t>(i + 2), "device-" + std::to_string(i));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSample) {
      bloc::NotificationWorkStats st = bloc::NotificationWork();
      size_t queued = 0;
      for (const bloc::SomebodyPtr& s : bloc::AllSomebodys()) queued += s->delivery->QueuedCount();
      std::printf("%8lld %12ld %10lld %12llu %12ld %10zu\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                  residentKiB(), static_cast<long long>(st.pending),
                  static_cast<unsigned long long>(st.skipped), sent, queued);
      std::fflush(stdout);
      nextSample += std::chrono::seconds(5);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  broker.Release();
  return 0;
}
