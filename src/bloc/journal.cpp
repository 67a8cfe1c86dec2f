/*
 * Records changes to messages, acknowledgements and client and channel records under one mutex,
 * gives each a rising ticket, and commits them to the Store in batches on a writer thread (or on
 * the caller's thread through CommitNow). A batch is swapped out whole by takeLocked and turned
 * into a StoreBatch by reading the clients' and channels' current state. It is committed, and then
 * settled: WhenDurable waiters whose last ticket is reached are answered, with an error when the
 * latest failed batch reached into their range. A thread-local range lets one request learn which
 * tickets its own calls produced. The free functions route notes to the process-wide journal, and
 * RestoreFromStore checks stored contents and loads them into the registries before the journal
 * resumes numbering.
 */
#include "bloc/journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "bloc/channels.h"
#include "bloc/somebody.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"
#include "utilz/timer.h"

namespace bloc {

namespace {

constexpr std::string_view kTag = "STORE";
// Pause after a failed commit before the next try; failures are logged at most this
// often.
constexpr auto kRetryPause = std::chrono::milliseconds(200);
constexpr auto kFailureLogInterval = std::chrono::seconds(10);
// Tries of the last commit at a stop while the store keeps failing.
constexpr int kStopTries = 5;

// Per thread, so one request's tickets never mix with another thread's; ResetCallTickets clears it
// and CallTickets reads it.
thread_local TicketRange callTickets;

void noteTicket(uint64_t t) {
  // Tickets start at 1 because nextTicketLocked pre-increments from 0, so first == 0 reliably
  // means no ticket since the last reset.
  if (callTickets.first == 0) callTickets.first = t;
  callTickets.last = t;
}

// Read on every Note and Await call without mu_; the release store in SetJournal pairs with the
// acquire load, so a reader that sees the pointer also sees the constructed journal.
std::atomic<Journal*> current{nullptr};
std::unique_ptr<Journal> owned;  // set and reset from the start-up and stop paths only

// Reads the client's storable state when the batch is built, so the store gets the latest settings
// rather than those at the time of the note; Settings() returns by value, which is why its fields
// can be moved out.
StoredClient snapshotClient(const Somebody& s) {
  SomebodySettings st = s.Settings();
  StoredClient c;
  c.id = s.ID;
  c.suid = s.SUID;
  c.relayAlias = std::move(st.relayAlias);
  c.fcmToken = std::move(st.fcmToken);
  c.fcmTokenError = st.fcmTokenError;
  c.channels = std::move(st.channels);
  c.channelSettings.reserve(st.channelSettings.size());
  for (auto& [id, md] : st.channelSettings) {  // in channel order
    c.channelSettings.push_back({id, md.NotificationEnabled, std::move(md.Alias)});
  }
  c.certFingerprint = std::move(st.certFingerprint);
  c.nextSeq = s.delivery->NextSeq();
  c.lastAckedSeq = s.delivery->LastAckedSeq();
  return c;
}

StoredChannel snapshotChannel(const Channel& ch) {
  StoredChannel c;
  // The reader lock is held across every field, so the stored record is one consistent state of
  // the channel.
  utilz::ReaderLock lock(ch.mu);
  c.id = ch.ID;
  c.uuid = ch.Uuid;
  c.notificationEnabled = ch.NotificationEnabled;
  c.alias = ch.Alias;
  c.deleted = ch.Deleted;
  c.members.assign(ch.Somebodys.begin(), ch.Somebodys.end());
  return c;
}

}  // namespace

void ResetCallTickets() { callTickets = {}; }
TicketRange CallTickets() { return callTickets; }

Journal::Journal(std::unique_ptr<Store> store) : store_(std::move(store)) {}

Journal::~Journal() { Stop(); }

void Journal::Start() {
  utilz::MutexLock lock(mu_);
  // A second Start returns here, so Start never launches a second writer thread.
  if (started_) return;
  started_ = true;
  writer_ = std::thread([this] { writerLoop(); });
}

void Journal::ContinueMessageIDs(uint64_t maxID) {
  uint64_t seen = nextMessageID_.load();
  // Only ever raises the counter: on failure compare_exchange_weak reloads seen and the loop
  // retries, and it stops once seen is above maxID. Example: counter 5, maxID 9 gives 10; counter
  // 12, maxID 9 stays 12.
  while (seen <= maxID && !nextMessageID_.compare_exchange_weak(seen, maxID + 1)) {
  }
}

// Atomic rather than under mu_, so an ID can be taken before QueueMessage; starting at 1, it never
// yields 0.
uint64_t Journal::NewMessageID() { return nextMessageID_.fetch_add(1); }

void Journal::RestoreRecord(uint64_t id, uint32_t copies) {
  {
    utilz::MutexLock lock(mu_);
    // A record with copies is tracked so Acked can drop it when its last copy clears; one with
    // none goes straight to drops_ and wakes the writer, with no ticket since nobody waits on it.
    if (copies > 0) {
      copiesLeft_[id] = copies;
      return;
    }
    drops_.push_back(id);
  }
  cv_.notify_one();
}

uint64_t Journal::nextTicketLocked() {
  // Must run under mu_ together with the change it numbers, so ticket order matches queue order
  // and a batch taken later holds every ticket up to lastTicket_.
  uint64_t t = ++lastTicket_;
  noteTicket(t);
  return t;
}

template <typename Change>
uint64_t Journal::record(Change&& change) {
  uint64_t t;
  {
    utilz::MutexLock lock(mu_);
    change();
    t = nextTicketLocked();
  }
  // Notifying after the lock is released lets the woken writer take mu_ at once.
  cv_.notify_one();
  return t;
}

uint64_t Journal::QueueMessage(MessagePtr msg, uint64_t id,
                               std::vector<std::pair<std::shared_ptr<Delivery>, uint64_t>> copies) {
  return record([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // += adds to any count already set for this id by RestoreRecord or an earlier queueing; Acked
    // takes one off per cleared copy.
    copiesLeft_[id] += static_cast<uint32_t>(copies.size());
    messages_.push_back({id, std::move(msg), std::move(copies)});
  });
}

uint64_t Journal::QueueRemote(StoreBatch::RemoteCopies copies) {
  // These copies add nothing to copiesLeft_; the store numbers them itself.
  return record([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { remote_.push_back(std::move(copies)); });
}

uint64_t Journal::noteRecord(Record kind, uint32_t id, bool onlyIfUnstored) {
  uint64_t t;
  {
    utilz::MutexLock lock(mu_);
    std::set<uint32_t>& pending = kind == Record::kClient ? clients_ : channels_;
    std::unordered_map<uint32_t, uint64_t>& unstored =
        kind == Record::kClient ? unstoredClients_ : unstoredChannels_;
    auto it = unstored.find(id);
    // Example: the thread holds tickets [7, 9]; an unstored change at ticket 8 returns 0, while
    // one at ticket 5 is noted again with a new ticket 10 that the thread will wait for.
    if (onlyIfUnstored) {
      // The record is stored as it is, so there is nothing to wait for.
      if (it == unstored.end()) return 0;
      // The thread's tickets cover the latest change already (it made it, or waits for
      // it): its answer waits for that commit and hears of its failure.
      if (callTickets.first != 0 && callTickets.first <= it->second &&
          it->second <= callTickets.last) {
        return 0;
      }
    }
    // Back in the pending set, the next batch snapshots the record again; overwriting unstored[id]
    // with the newer ticket keeps the record unstored until a batch holding that ticket commits.
    pending.insert(id);
    t = nextTicketLocked();
    unstored[id] = t;
  }
  cv_.notify_one();
  return t;
}

uint64_t Journal::ClientChanged(uint32_t id) { return noteRecord(Record::kClient, id, false); }

uint64_t Journal::ChannelChanged(uint32_t id) { return noteRecord(Record::kChannel, id, false); }

uint64_t Journal::AwaitClientStored(uint32_t id) { return noteRecord(Record::kClient, id, true); }

uint64_t Journal::AwaitChannelStored(uint32_t id) { return noteRecord(Record::kChannel, id, true); }

uint64_t Journal::Acked(uint32_t clientID, uint64_t upTo, const std::vector<uint64_t>& cleared) {
  return record([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    acks_.emplace_back(clientID, upTo);
    for (uint64_t id : cleared) {
      auto it = copiesLeft_.find(id);
      // An id that is not tracked is ignored. Example: count 2, two acks each clearing it: 1, then
      // 0, erased and queued in drops_.
      if (it == copiesLeft_.end() || --it->second > 0) continue;
      copiesLeft_.erase(it);
      drops_.push_back(id);
    }
  });
}

void Journal::WhenDurable(TicketRange tickets, Done done) {
  // A caller that handed in nothing is answered with success at once.
  if (tickets.last == 0) {
    done({});
    return;
  }
  utilz::Error result;
  {
    utilz::MutexLock lock(mu_);
    if (tickets.last > settledUpTo_) {
      // Keyed by the last ticket in a multimap, so settle releases every waiter at or below
      // settledUpTo_ with one upper_bound.
      waiters_.emplace(tickets.last, std::pair{tickets.first, std::move(done)});
      return;
    }
    // Only the latest failed batch is remembered. Example: range [4, 6] and settledUpTo_ 10:
    // failedUpTo_ 5 gives the error, failedUpTo_ 3 gives success.
    if (failedUpTo_ >= tickets.first) result = utilz::Error::New("store commit failed");
  }
  done(result);
}

bool Journal::hasWorkLocked() const {
  return !messages_.empty() || !clients_.empty() || !channels_.empty() || !acks_.empty() ||
         !drops_.empty() || !remote_.empty();
}

// Swapping the queues out lets the commit run without mu_ while new changes start the next batch;
// lastTicket is read under the same lock, so every ticket up to it is in this batch or an earlier
// one.
Journal::Taken Journal::takeLocked() {
  Taken t;
  t.messages.swap(messages_);
  t.clients.swap(clients_);
  t.channels.swap(channels_);
  t.acks.swap(acks_);
  t.drops.swap(drops_);
  t.remote.swap(remote_);
  t.lastTicket = lastTicket_;
  return t;
}

bool Journal::CommitNow() {
  Taken t;
  {
    utilz::MutexLock lock(mu_);
    // With nothing pending it reports success and settles nothing.
    if (!hasWorkLocked()) return true;
    t = takeLocked();
  }
  return commitOnce(t, Writes::kHere);
}

void Journal::writerLoop() {
  for (;;) {
    Taken t;
    {
      utilz::MutexLock lock(mu_);
      while (!stopping_ && !hasWorkLocked()) cv_.wait(lock);
      if (!hasWorkLocked()) return;  // stopping, nothing left
      t = takeLocked();
    }
    if (commitOnce(t, Writes::kOnWorkers)) continue;
    utilz::MutexLock lock(mu_);
    if (stopping_) {
      // A stop waits for the last commit, but not for ever.
      lock.Unlock();
      // Up to kStopTries more batches, each after kRetryPause; it returns as soon as a commit
      // succeeds and nothing new is left.
      for (int i = 0; i < kStopTries; ++i) {
        std::this_thread::sleep_for(kRetryPause);
        Taken rest;
        {
          utilz::MutexLock l(mu_);
          if (!hasWorkLocked()) return;
          rest = takeLocked();
        }
        if (commitOnce(rest, Writes::kOnWorkers)) {
          utilz::MutexLock l(mu_);
          if (!hasWorkLocked()) return;
        }
      }
      utilz::Loge(kTag, "Stopping with changes the store did not take");
      return;
    }
    const auto retryAt = std::chrono::steady_clock::now() + kRetryPause;
    // Waits out the whole pause before retrying: a notify that comes early only resumes the wait,
    // and only a stop ends it sooner.
    while (!stopping_ && cv_.wait_until(lock, retryAt) != std::cv_status::timeout) {
    }
  }
}

// Writes what a commit made sendable: on this thread, or spread over the workers in as
// many shares as there are workers.
void Journal::resumeWrites(std::vector<std::shared_ptr<Delivery>> resume, Writes writes) {
  // A Delivery appears once per committed copy it resumed; sorting by pointer lets unique leave
  // one of each, so each Delivery is resumed once.
  std::sort(resume.begin(), resume.end());
  resume.erase(std::unique(resume.begin(), resume.end()), resume.end());
  if (writes == Writes::kHere || resume.size() == 1) {
    for (const auto& d : resume) d->Resume();
    return;
  }
  // Worker k takes every shares-th delivery from index k; with 5 deliveries and 2 workers, worker
  // 0 gets 0, 2, 4 and worker 1 gets 1, 3. The shared vector lives as long as the last worker.
  const size_t shares = std::min(resume.size(), utilz::WorkerCount());
  auto all = std::make_shared<const std::vector<std::shared_ptr<Delivery>>>(std::move(resume));
  for (size_t k = 0; k < shares; ++k) {
    utilz::Go([all, k, shares] {
      for (size_t i = k; i < all->size(); i += shares) (*all)[i]->Resume();
    });
  }
}

bool Journal::commitOnce(Taken& t, Writes writes) {
  StoreBatch b;
  for (uint32_t id : t.clients) {
    // A client no longer registered is deleted from the store, while a channel that is gone is
    // simply left out.
    if (SomebodyPtr s = GetSomebody(id)) {
      b.putClients.push_back(snapshotClient(*s));
    } else {
      b.removeClients.push_back(id);
    }
  }
  for (uint32_t id : t.channels) {
    if (ChannelPtr ch = GetChannel(id)) b.putChannels.push_back(snapshotChannel(*ch));
  }
  b.messages.reserve(t.messages.size());
  for (const PendingMessage& m : t.messages) {
    StoreBatch::NewMessage n;
    n.id = m.id;
    n.msg = m.msg;
    n.recipients.reserve(m.copies.size());
    for (const auto& [d, seq] : m.copies) n.recipients.emplace_back(d->ClientID(), seq);
    b.messages.push_back(std::move(n));
  }
  b.acks = t.acks;
  b.dropMessages = t.drops;
  b.remote = std::move(t.remote);

  utilz::Error err;
  // A batch that ends up empty, such as one naming only vanished channels, skips the store but is
  // still settled as success.
  if (!b.empty()) {
    const auto started = std::chrono::steady_clock::now();
    err = store_->Commit(b);
    utilz::metrics::Figures& f = utilz::metrics::Get();
    f.commitSeconds.Observe(std::chrono::steady_clock::now() - started);
    (err ? f.commitFailures : f.commitBatches).Add();
  }
  if (err) {
    // None of it was applied: the new copies leave the queues unseen (and those for the
    // store to number are dropped; their senders are told); the rest goes with the
    // next batch.
    for (const PendingMessage& m : t.messages) {
      for (const auto& [d, seq] : m.copies) d->Withdraw(seq);
    }
    bool log = false;
    {
      utilz::MutexLock lock(mu_);
      ++failures_;
      clients_.insert(t.clients.begin(), t.clients.end());
      channels_.insert(t.channels.begin(), t.channels.end());
      // Failed acks go in front of any that arrived meanwhile, keeping their order.
      acks_.insert(acks_.begin(), t.acks.begin(), t.acks.end());
      drops_.insert(drops_.end(), t.drops.begin(), t.drops.end());
      // Their copies were withdrawn above, so the copy counts queued with them are forgotten too.
      for (const PendingMessage& m : t.messages) copiesLeft_.erase(m.id);
      auto now = std::chrono::steady_clock::now();
      if (now - lastFailureLog_ >= kFailureLogInterval) {
        lastFailureLog_ = now;
        log = true;
      }
    }
    if (log) {
      utilz::Loge(kTag, fmt::format("Failed to commit {} changes ({} messages refused): {}",
                                    b.putClients.size() + b.removeClients.size() +
                                        b.putChannels.size() + b.messages.size() + b.acks.size(),
                                    b.messages.size(), err.message()));
    }
    settle(t.lastTicket, true);
    return false;
  }
  std::vector<std::shared_ptr<Delivery>> resume;
  for (const PendingMessage& m : t.messages) {
    for (const auto& [d, seq] : m.copies) {
      // Only copies whose Delivery reports true from MarkCommitted are handed on to be resumed.
      if (d->MarkCommitted(seq)) resume.push_back(d);
    }
  }
  resumeWrites(std::move(resume), writes);
  {
    utilz::MutexLock lock(mu_);
    if (!b.empty()) ++commits_;
    // The records' changes handed in before the batch was taken are stored now; a later
    // one keeps its record unstored.
    auto stored = [&t](std::unordered_map<uint32_t, uint64_t>& unstored,
                       const std::set<uint32_t>& ids) {
      for (uint32_t id : ids) {
        auto it = unstored.find(id);
        // Example: batch lastTicket 12; a record noted at ticket 10 is erased, one re-noted at 13
        // stays unstored.
        if (it != unstored.end() && it->second <= t.lastTicket) unstored.erase(it);
      }
    };
    stored(unstoredClients_, t.clients);
    stored(unstoredChannels_, t.channels);
  }
  settle(t.lastTicket, false);
  return true;
}

void Journal::settle(uint64_t lastTicket, bool failed) {
  std::vector<std::pair<uint64_t, Done>> ready;
  uint64_t failedUpTo;
  {
    utilz::MutexLock lock(mu_);
    // settledUpTo_ and failedUpTo_ only ever rise.
    settledUpTo_ = std::max(settledUpTo_, lastTicket);
    if (failed) failedUpTo_ = std::max(failedUpTo_, lastTicket);
    failedUpTo = failedUpTo_;
    auto end = waiters_.upper_bound(settledUpTo_);
    for (auto it = waiters_.begin(); it != end; ++it) ready.push_back(std::move(it->second));
    waiters_.erase(waiters_.begin(), end);
  }
  // Answered after mu_ is released, so a callback that calls back into the journal does not block
  // on mu_.
  for (auto& [first, done] : ready) {
    done(failedUpTo >= first ? utilz::Error::New("store commit failed") : utilz::Error());
  }
}

void Journal::Stop() {
  {
    utilz::MutexLock lock(mu_);
    // Once the writer is joined, or was never started, a repeated Stop returns here.
    if (stopping_ && !writer_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  // Whoever still waits is answered: what was not committed by now never will be.
  uint64_t last;
  bool lost = false;
  std::vector<PendingMessage> unsent;
  {
    utilz::MutexLock lock(mu_);
    last = lastTicket_;
    // Whatever the writer left behind is dropped, and every waiter up to the last ticket is
    // answered, with an error when anything was dropped.
    if (hasWorkLocked()) {
      lost = true;
      unsent.swap(messages_);
      clients_.clear();
      channels_.clear();
      acks_.clear();
      drops_.clear();
    }
  }
  for (const PendingMessage& m : unsent) {
    for (const auto& [d, seq] : m.copies) d->Withdraw(seq);
  }
  settle(last, lost);
}

uint64_t Journal::Commits() const {
  utilz::MutexLock lock(mu_);
  return commits_;
}

uint64_t Journal::LastTicket() const {
  utilz::MutexLock lock(mu_);
  return lastTicket_;
}

uint64_t Journal::Failures() const {
  utilz::MutexLock lock(mu_);
  return failures_;
}

Journal* CurrentJournal() { return current.load(std::memory_order_acquire); }

void SetJournal(std::unique_ptr<Journal> journal) {
  // The previous journal is stopped and freed before the new one is published.
  StopJournal();
  owned = std::move(journal);
  current.store(owned.get(), std::memory_order_release);
}

void StopJournal() {
  if (!owned) return;
  // Stopped before the pointer is cleared, so notes made during the stop still reach it; cleared
  // before the object is freed.
  owned->Stop();
  current.store(nullptr, std::memory_order_release);
  owned.reset();
}

utilz::Error RestoreFromStore(Journal& journal, const StoreContents& contents,
                              RestoreStats* stats) {
  // Check first, so a contradiction changes nothing.
  {
    std::unordered_set<uint32_t> ids;
    std::unordered_set<std::string> names;
    for (const StoredClient& c : contents.clients) {
      // An ID of 0, or a repeated ID or SUID, rejects the whole load before any registry is
      // touched.
      if (c.id == 0 || !ids.insert(c.id).second || !names.insert(c.suid).second) {
        return utilz::Error::New(fmt::format("client {} is stored twice or has no ID", c.id));
      }
    }
    ids.clear();
    names.clear();
    for (const StoredChannel& c : contents.channels) {
      if (c.id == 0 || !ids.insert(c.id).second || !names.insert(c.uuid).second) {
        return utilz::Error::New(fmt::format("channel {} is stored twice or has no ID", c.id));
      }
    }
  }

  std::unordered_map<uint64_t, MessagePtr> records;
  records.reserve(contents.messages.size());
  for (const auto& [id, m] : contents.messages) records.emplace(id, m);
  std::unordered_map<uint32_t, std::vector<Envelope>> queues;
  std::unordered_map<uint64_t, uint32_t> copies;
  size_t queued = 0;
  for (const StoredQueueEntry& e : contents.queue) {
    auto r = records.find(e.messageID);
    // A queue entry with no message record, or with seq 0, is logged and skipped rather than
    // failing the load.
    if (r == records.end() || e.seq == 0) {
      utilz::Loge(kTag, fmt::format("Queue entry {} of client {} has no message, skipped", e.seq,
                                    e.clientID));
      continue;
    }
    std::vector<Envelope>& q = queues[e.clientID];
    // Each client's seqs must strictly rise in the order the store lists them; 3 followed by 3
    // fails.
    if (!q.empty() && q.back().Seq >= e.seq) {
      return utilz::Error::New(fmt::format("queue of client {} is out of order", e.clientID));
    }
    q.push_back({r->second, e.seq, e.messageID});
    ++copies[e.messageID];
  }

  for (const StoredChannel& c : contents.channels) InstallStoredChannel(c);
  for (const StoredClient& c : contents.clients) {
    SomebodyPtr s = InstallStoredClient(c);
    std::vector<Envelope> q;
    if (auto it = queues.find(c.id); it != queues.end()) q = std::move(it->second);
    queued += q.size();
    // A client with no stored entries still gets RestoreQueue, with an empty queue, which sets its
    // numbering.
    s->delivery->RestoreQueue(std::move(q), c.nextSeq, c.lastAckedSeq);
  }
  journal.ContinueMessageIDs(contents.maxMessageID);
  // Each record's count is the number of queue entries kept for it; stored records with no entry
  // are dropped.
  for (const auto& [id, n] : copies) journal.RestoreRecord(id, n);
  for (uint64_t id : contents.unreferenced) journal.RestoreRecord(id, 0);
  if (stats) *stats = {contents.clients.size(), contents.channels.size(), queued};
  return {};
}

ChannelPtr InstallStoredChannel(const StoredChannel& c) {
  ChannelPtr ch = GetChannel(c.id);
  // A missing channel is created under its stored ID and UUID.
  if (!ch) ch = RestoreChannelWithID(c.id, c.uuid);
  utilz::WriterLock lock(ch->mu);
  ch->NotificationEnabled = c.notificationEnabled;
  ch->Alias = c.alias;
  ch->Deleted = c.deleted;
  // Members only ever join a channel: what the record names is added to what is known
  // here, which may hold a member whose registration is not stored yet.
  ch->Somebodys.insert(c.members.begin(), c.members.end());
  return ch;
}

SomebodyPtr InstallStoredClient(const StoredClient& c) {
  SomebodyPtr s = GetSomebody(c.id);
  // Settings are replaced whole; the stored nextSeq and lastAckedSeq are not applied here, because
  // RestoreFromStore hands them to the Delivery.
  if (!s) s = RestoreSomebodyWithID(c.id, c.suid);
  SomebodySettings st;
  st.relayAlias = c.relayAlias;
  st.fcmToken = c.fcmToken;
  st.fcmTokenError = c.fcmTokenError;
  st.channels = c.channels;
  for (const auto& cs : c.channelSettings) {
    st.channelSettings[cs.channelID] = {cs.notificationEnabled, cs.alias};
  }
  st.certFingerprint = c.certFingerprint;
  s->RestoreSettings(std::move(st));
  return s;
}

void NoteClientChanged(uint32_t id) {
  // Without a journal this does nothing; the ticket is discarded here, and the caller reads its
  // tickets through CallTickets.
  if (Journal* j = CurrentJournal()) j->ClientChanged(id);
}

void NoteChannelChanged(uint32_t id) {
  if (Journal* j = CurrentJournal()) j->ChannelChanged(id);
}

void AwaitClientStored(uint32_t id) {
  if (Journal* j = CurrentJournal()) j->AwaitClientStored(id);
}

void AwaitChannelStored(uint32_t id) {
  if (Journal* j = CurrentJournal()) j->AwaitChannelStored(id);
}

void JournalEverything() {
  Journal* j = CurrentJournal();
  if (!j) return;
  // Every record gets a fresh ticket, so the next batch writes them all.
  for (const SomebodyPtr& s : AllSomebodys()) j->ClientChanged(s->ID);
  for (const ChannelPtr& ch : AllChannels()) j->ChannelChanged(ch->ID);
}

}  // namespace bloc
