// The journal: writes the relay's changes to its store behind the in-memory state.
//
// Rules it keeps:
// - One writer thread commits changes in batches: whatever arrived while the previous
//   batch was being committed forms the next one (group commit, no timer).
// - Every change gets a ticket, ascending in the order changes are handed in. A caller
//   that must answer only after its changes are durable waits for its tickets with
//   WhenDurable; no thread blocks for it.
// - A numbered message copy is "pending" in its Delivery from the moment it is
//   numbered until its batch is committed, and no stream is sent a pending number (nor
//   a header that counts one). So no client sees a number that a crash could hand out
//   again, and a client that acknowledges the highest number it has seen never covers
//   a copy the store does not hold.
// - A batch that fails to commit is not applied at all: its new message copies are
//   withdrawn from the queues (no client has seen them, and their senders are told),
//   while registry changes and acknowledgements are kept and go with the next batch.
//   The writer retries after a pause, so the relay recovers when the disk does.
// - Registry changes are recorded by ID only; the writer reads the record's current
//   state when it builds the batch (a removed client is deleted).
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bloc/channels.h"
#include "bloc/delivery.h"
#include "bloc/somebody.h"
#include "bloc/store.h"
#include "utilz/error.h"
#include "utilz/mutex.h"

namespace bloc {

// The tickets of the changes one thread handed in since its last ResetCallTickets:
// the first and the last, 0 when none.
struct TicketRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
void ResetCallTickets();
TicketRange CallTickets();

class Journal {
 public:
  using Done = std::function<void(utilz::Error)>;

  explicit Journal(std::unique_ptr<Store> store);
  ~Journal();  // stops the writer (as Stop)
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Starts the writer thread.
  void Start();

  // An ID for a new message record.
  uint64_t NewMessageID();

  // A new message record `id` and the numbered copies made of it (one per recipient's
  // Delivery); the copies are pending there until committed.
  uint64_t QueueMessage(MessagePtr msg, uint64_t id,
                        std::vector<std::pair<std::shared_ptr<Delivery>, uint64_t>> copies);
  // Copies of `msg` for clients this relay does not hold, for the store to number.
  uint64_t QueueRemote(StoreBatch::RemoteCopies copies);
  // The client's or channel's record changed (or the client was removed).
  uint64_t ClientChanged(uint32_t id);
  uint64_t ChannelChanged(uint32_t id);
  // The calling thread is about to answer on the strength of the record as it is now,
  // having changed nothing in it itself: when a change to it is not committed yet and
  // the thread's tickets do not already cover it, the record is noted as changed again
  // (so the thread waits for a commit of it, and a failed one is retried as any change
  // is). Its ticket, or 0 when the record is stored as it is.
  uint64_t AwaitClientStored(uint32_t id);
  uint64_t AwaitChannelStored(uint32_t id);
  // The client acknowledged every number up to `upTo`, which cleared its copies of the
  // message records `cleared`; a record whose last copy went is dropped.
  uint64_t Acked(uint32_t clientID, uint64_t upTo, const std::vector<uint64_t>& cleared = {});

  // Calls `done` once every change up to ticket `last` has been committed or refused:
  // with an error when a batch holding a ticket in [first, last] failed. Runs `done`
  // at once (on this thread) when that is already decided; otherwise on the writer.
  void WhenDurable(TicketRange tickets, Done done);

  // Commits what is pending on the calling thread, as the writer would; false when
  // the store refused it. For a journal whose writer was not started (tests).
  bool CommitNow();

  // Commits what is pending (a few more tries when the store keeps failing), answers
  // every waiter and joins the writer. Idempotent.
  void Stop();

  // Message record IDs continue above `maxID` (the store's highest).
  void ContinueMessageIDs(uint64_t maxID);
  // At load: record `id` has `copies` queued copies; with none it is dropped.
  void RestoreRecord(uint64_t id, uint32_t copies);

  // The ticket of the latest change handed in (0 before any).
  uint64_t LastTicket() const;

  // Batches committed and failed so far.
  uint64_t Commits() const;
  uint64_t Failures() const;

 private:
  struct PendingMessage {
    uint64_t id = 0;
    MessagePtr msg;
    std::vector<std::pair<std::shared_ptr<Delivery>, uint64_t>> copies;
  };
  struct Taken {
    std::vector<PendingMessage> messages;
    std::set<uint32_t> clients, channels;
    std::vector<std::pair<uint32_t, uint64_t>> acks;
    std::vector<uint64_t> drops;
    std::vector<StoreBatch::RemoteCopies> remote;
    uint64_t lastTicket = 0;
  };

  uint64_t nextTicketLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Notes client or channel `id` as changed, with a new ticket (ClientChanged and the
  // rest); with `onlyIfUnstored`, only when a change to it is not committed yet and not
  // covered by the calling thread's tickets (0 otherwise).
  enum class Record { kClient, kChannel };
  uint64_t noteRecord(Record kind, uint32_t id, bool onlyIfUnstored);
  // Runs `change` under mu_, gives it the next ticket and wakes the writer.
  template <typename Change>
  uint64_t record(Change&& change);
  bool hasWorkLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Taken takeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void writerLoop();
  // Builds, commits and settles one batch; false when it failed. The copies it makes
  // sendable are written on this thread (kHere) or handed to the workers (kOnWorkers,
  // the writer's way, so that it can take the next batch at once).
  enum class Writes { kHere, kOnWorkers };
  bool commitOnce(Taken& t, Writes writes);
  void resumeWrites(std::vector<std::shared_ptr<Delivery>> resume, Writes writes);
  void settle(uint64_t lastTicket, bool failed);

  std::unique_ptr<Store> store_;
  std::thread writer_;

  mutable utilz::Mutex mu_;
  utilz::CondVar cv_;
  uint64_t lastTicket_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t settledUpTo_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t failedUpTo_ ABSL_GUARDED_BY(mu_) = 0;  // last ticket of the latest failed batch
  std::atomic<uint64_t> nextMessageID_{1};
  // Queued copies of each stored record still in some queue.
  std::unordered_map<uint64_t, uint32_t> copiesLeft_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> drops_ ABSL_GUARDED_BY(mu_);
  std::vector<PendingMessage> messages_ ABSL_GUARDED_BY(mu_);
  std::vector<StoreBatch::RemoteCopies> remote_ ABSL_GUARDED_BY(mu_);
  std::set<uint32_t> clients_ ABSL_GUARDED_BY(mu_);
  std::set<uint32_t> channels_ ABSL_GUARDED_BY(mu_);
  // Client and channel records whose latest change is not committed yet: the ticket of
  // that change. A record leaves when a batch holding the change commits; after a
  // failed one it stays, as the change goes with the next batch.
  std::unordered_map<uint32_t, uint64_t> unstoredClients_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint32_t, uint64_t> unstoredChannels_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<uint32_t, uint64_t>> acks_ ABSL_GUARDED_BY(mu_);
  std::multimap<uint64_t, std::pair<uint64_t, Done>> waiters_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t commits_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t failures_ ABSL_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lastFailureLog_ ABSL_GUARDED_BY(mu_){};
};

// The process's journal; null for a relay without a store. Set before serving.
Journal* CurrentJournal();
void SetJournal(std::unique_ptr<Journal> journal);
// Stops the current journal (committing what is pending) and drops it.
void StopJournal();

// What a start found in its store.
struct RestoreStats {
  size_t clients = 0;
  size_t channels = 0;
  size_t queued = 0;
};

// Fills the (empty) registries and queues from `contents`, keeping every ID and
// number, and prepares `journal` to continue from them. Fails, changing nothing,
// when the contents contradict themselves (a duplicate ID, SUID or UUID).
utilz::Error RestoreFromStore(Journal& journal, const StoreContents& contents, RestoreStats* stats);

// Puts a stored record into the registry: a new entry under its ID, or the existing one
// with its settings replaced (and a channel's members added). The queue is left alone.
ChannelPtr InstallStoredChannel(const StoredChannel& c);
SomebodyPtr InstallStoredClient(const StoredClient& c);

// Record that a client's or a channel's stored state changed; nothing without a
// store. Call only when something the store keeps did change (a note costs a row in
// the next batch and makes the caller's answer wait for it), after the change, and
// inside the record's lock where another call may find the record as it wants it: that
// call must see the note (AwaitClientStored).
void NoteClientChanged(uint32_t id);
void NoteChannelChanged(uint32_t id);
// A call that answers on the strength of a record it found as it wanted it, changing
// nothing: its answer waits for a change to the record still on its way to the store.
// Nothing without a store, or when the record is stored as it is.
void AwaitClientStored(uint32_t id);
void AwaitChannelStored(uint32_t id);

// Marks every registered client and channel as changed (after a snapshot import into
// an empty store).
void JournalEverything();

}  // namespace bloc
