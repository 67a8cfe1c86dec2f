// The store behind the core, without gRPC: how fast queued deliveries reach the
// database, what each costs on disk, and how long a start takes to read them back.
//
//   store_bench [messages] [recipients] [payload-bytes]
//
// Routes `messages` channel messages (default 20,000) to `recipients` offline clients
// (default 50) through the journal into a fresh SQLite store, waits until the last is
// committed, then opens the store again and loads it as `start` does.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "bloc/somebody.h"
#include "store/sqlite_store.h"
#include "utilz/logz.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since t on the steady clock.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 20'000;
  const long recipients = argc > 2 ? std::atol(argv[2]) : 50;
  const long payload = argc > 3 ? std::atol(argv[3]) : 64;
  utilz::LogLevel = utilz::kLogNone;
  // Each client receives one delivery per message, so the queue cap stays one above what the fill
  // can reach, and the byte cap is 2^40.
  bloc::Config.MaxQueueMessages = messages + 1;
  bloc::Config.MaxQueueBytes = int64_t{1} << 40;

  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("orv-store-bench-{}", ::getpid());
  const std::string path = (dir / "relay.db").string();
  // Clears whatever an earlier run with the same process ID left behind, so the fill starts on a
  // fresh store.
  std::filesystem::remove_all(dir);

  {
    auto opened = store::SqliteStore::Open(path);
    if (!opened.ok()) {
      fmt::print(stderr, "open: {}\n", opened.error().message());
      return 1;
    }
    // The journal takes the store, is started, and is installed as the current journal that Accept
    // and QueueMessage below go through.
    auto journal = std::make_unique<bloc::Journal>(std::move(opened).value());
    journal->Start();
    bloc::SetJournal(std::move(journal));
    std::vector<bloc::SomebodyPtr> clients;
    for (long i = 0; i < recipients; ++i) {
      clients.push_back(bloc::CreateActivateSomebody(fmt::format("client-{}", i)));
    }
    // All messages share one payload buffer, so the fill measures queueing and not allocation.
    auto data = std::make_shared<const std::string>(static_cast<size_t>(payload), 'p');
    const auto t0 = Clock::now();
    // Tickets are reset just before the fill, so WhenDurable at the end waits on the ones this
    // loop takes.
    bloc::ResetCallTickets();
    for (long m = 0; m < messages; ++m) {
      auto msg = std::make_shared<bloc::Message>();
      msg->FromRlyUserId = 1;
      msg->ToRlyChanId = 1;
      msg->SenderCounter = static_cast<uint32_t>(m);
      msg->Data = data;
      std::vector<std::pair<std::shared_ptr<bloc::Delivery>, uint64_t>> copies;
      copies.reserve(clients.size());
      // One record ID per message is shared by all its copies; each Accept writes the recipient's
      // sequence number into seq, and those (delivery, seq) pairs reach the journal with the
      // record.
      const uint64_t record = bloc::CurrentJournal()->NewMessageID();
      for (const auto& c : clients) {
        uint64_t seq = 0;
        c->delivery->Accept(msg, &seq, record);
        copies.emplace_back(c->delivery, seq);
      }
      bloc::CurrentJournal()->QueueMessage(msg, record, std::move(copies));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The callback may run on another thread, so done is set under mu and the wait uses a
    // predicate, which still holds if the callback fires before the wait begins; its error is
    // ignored.
    bloc::CurrentJournal()->WhenDurable(bloc::CallTickets(), [&](utilz::Error) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    }
    const double fill = since(t0);
    // With the defaults, 20,000 × 50 = 1,000,000 queued deliveries.
    const double deliveries = static_cast<double>(messages) * static_cast<double>(recipients);
    // Commits is read while the journal is still current, before StopJournal.
    const uint64_t commits = bloc::CurrentJournal()->Commits();
    bloc::StopJournal();
    std::error_code ec;
    // The error_code overload of file_size does not throw.
    double bytes = static_cast<double>(std::filesystem::file_size(path, ec));
    // One payload is subtracted per message, not per recipient; with the defaults, 20,000 × 64 =
    // 1,280,000 B, and the rest is spread over 1,000,000 deliveries.
    const double beyondPayload =
        (bytes - static_cast<double>(messages) * static_cast<double>(payload)) / deliveries;
    fmt::print(
        "fill: {} messages x {} recipients, {} B payload: {:.2f} s, {:.0f} queued deliveries/s, "
        "{} commits; store {:.1f} MiB, {:.1f} B per queued delivery beyond its payload\n",
        messages, recipients, payload, fill, deliveries / fill, commits, bytes / (1 << 20),
        beyondPayload);
  }

  // The in-memory state is cleared so the restore works from the store alone; the clock starts
  // before the open, so the restart time covers open, load and restore.
  bloc::ResetForTest();
  utilz::LogLevel = utilz::kLogNone;
  const auto t1 = Clock::now();
  auto reopened = store::SqliteStore::Open(path);
  if (!reopened.ok()) {
    fmt::print(stderr, "reopen: {}\n", reopened.error().message());
    return 1;
  }
  std::unique_ptr<store::SqliteStore> db = std::move(reopened).value();
  auto contents = db->Load();
  if (!contents.ok()) {
    fmt::print(stderr, "load: {}\n", contents.error().message());
    return 1;
  }
  bloc::Journal journal(std::move(db));
  bloc::RestoreStats stats;
  if (utilz::Error err = bloc::RestoreFromStore(journal, contents.value(), &stats)) {
    fmt::print(stderr, "restore: {}\n", err.message());
    return 1;
  }
  fmt::print("restart: {} clients, {} queued messages loaded in {:.2f} s\n", stats.clients,
             stats.queued, since(t1));
  // Only reached after a successful restore; each early return leaves the directory in place.
  std::filesystem::remove_all(dir);
  return 0;
}
