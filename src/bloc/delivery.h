// A client's delivery state: its queue of numbered messages, the numbers, and the
// delivery stream it is online with. Nothing outside this class touches them.
//
// Rules this class keeps:
// - Every message that enters the client's custody goes through Accept, one
//   decision under mu_: the current stream has finished its backlog run -> written
//   live (server_seq 0, best effort), or in acknowledged mode numbered, queued and
//   written at once; a backlog run is going -> numbered, queued and appended to the
//   run (parked); no stream -> numbered and queued.
// - Copies another party numbered (a cluster's shared store) come in through Arrive,
//   committed and in ascending number; they are queued and written like the rest.
// - A numbered message stays in the queue until an acknowledgement made after it was
//   numbered covers it, whatever happened to the streams it was written to. So a
//   client that acknowledges the highest number it has seen never clears one it has
//   not received.
// - Each Attach starts a new session (one per stream). A session owns its header,
//   backlog run, parked messages and live writes; nothing of an older session ever
//   reaches a newer stream or changes the newer session's state. A newer stream
//   supersedes the older one at once: the older stream is closed and what it had not
//   seen accepted by its transport is numbered and queued, ahead of the new backlog.
// - One write per stream in flight; the header first, then the backlog and parked
//   messages in ascending number, then live messages. No lock is held while a
//   stream is called.
// - With a store, a numbered message is pending until the journal has committed it;
//   a stream is sent neither a pending number nor a header that counts one, and an
//   acknowledgement never reaches past the first pending number.
// - The queue is bounded (messages and bytes, from Config): a message that would pass
//   the bound is refused, and nothing already queued is dropped.
// - Bytes waiting for the client's streams (parked and live messages of the current
//   session, and writes still in flight on closed streams) are counted against a
//   per-client budget; past it the streams are cut and the messages stay queued.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bloc/message.h"
#include "utilz/mutex.h"

namespace bloc {

class MsgStream;

// How the core ends a stream on its own initiative.
enum class StreamClose {
  kSuperseded,  // a newer stream of the same client took over
  kOverBudget,  // the client's streams hold more than its budget
  kUnavailable,  // the shared state the stream depends on could not be reached or kept
};

// What happens to a copy for a client whose stream is open and past its backlog.
enum class DeliveryMode {
  kLive,   // written at once, unnumbered: best effort, lost with its stream
  kAcked,  // numbered and queued as well, and written at once: kept until acknowledged
};

// Where Accept put a message.
enum class Accepted {
  kLive,     // handed to the current stream at once (numbered in acknowledged mode)
  kParked,   // numbered, queued and appended to the running backlog run
  kQueued,   // numbered and queued: the client is offline
  kRefused,  // not taken: the client's queue is at its bound
};

// A client's bounds: what may wait for its stream in transit, and what its queue may
// hold.
struct DeliveryLimits {
  size_t bufferBytes = 0;
  size_t queueMessages = 0;
  size_t queueBytes = 0;
};

class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  // What the core around a client's delivery supplies to it.
  struct Env {
    // The client's bounds, asked at each check (an operator's settings may be set
    // after the client exists). Empty: the defaults.
    std::function<DeliveryLimits()> limits;
    // Messages that went back into the queue of the client, offline now, because its
    // stream ended before they were written (in acknowledged mode: that were to be
    // written at once and were not). Called with no lock held.
    std::function<void(uint32_t clientID, const std::vector<Envelope>&)> requeuedOffline;
    DeliveryMode mode = DeliveryMode::kLive;
  };

  // What one message waiting for a stream costs beyond its payload, counted with a
  // margin: its place in the queue and the session, its share of the record, and the
  // transport's framing of it.
  static constexpr size_t kRecordOverhead = 256;

  explicit Delivery(uint32_t clientID) : Delivery(clientID, Env()) {}
  Delivery(uint32_t clientID, Env env) : clientID_(clientID), env_(std::move(env)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Takes `msg` into the client's custody; the record is shared with the other
  // recipients, only the envelope (and its number) is the client's own. A message
  // that pushes the client over its budget ends up queued; one that would pass the
  // queue bound is refused. `*seq` (when given) receives the number the message got
  // here, 0 when it went out live unnumbered or was refused. `storeID` names the message's record
  // in the store (0 without one).
  Accepted Accept(const MessagePtr& msg, uint64_t* seq = nullptr, uint64_t storeID = 0);

  // Copies numbered elsewhere and already committed there, ascending: each one above
  // every number known here is queued (not bounded here: the numbering side checked
  // the bound) and, while a stream is open, written to it. Those at or below a known
  // number are skipped, so overlapping deliveries of one range are harmless. Returns
  // how many were taken.
  size_t Arrive(const std::vector<Envelope>& copies);

  // The journal committed the copy numbered `seq`: it may now be sent. Committed
  // writes what became sendable on the calling thread. MarkCommitted only records the
  // commit and returns true when the current stream has something to write now, which
  // Resume then writes (on any thread), so one thread need not write a whole batch.
  void Committed(uint64_t seq);
  bool MarkCommitted(uint64_t seq);
  void Resume();
  // The journal could not commit the copy numbered `seq`: it leaves the queue unseen.
  void Withdraw(uint64_t seq);
  // Numbers assigned but not committed yet, ascending.
  std::vector<uint64_t> Pending() const;

  // Makes `stream` the client's stream: supersedes the current one (closing it), then
  // sends the header, the backlog (every queued message) and whatever is parked
  // meanwhile, driven by write completions. Returns without waiting for any write.
  void Attach(std::shared_ptr<MsgStream> stream);

  // The transport ended `stream` (client cancel, broken connection, server stop).
  // When it is the current stream the client goes offline, and every live message it
  // had not seen accepted is numbered and queued; returns those. An older stream's
  // end changes nothing.
  std::vector<Envelope> Detach(const MsgStream* stream);

  // Ends the current stream on the core's side (closing it with `why`), as Detach
  // does; nothing without one.
  void Release(StreamClose why);

  // Drops the leading queued messages numbered up to `lastSeq` when `lastSeq` is
  // above the highest acknowledged number; returns how many. `lastSeq` is first
  // lowered to the highest number handed out (and below the first pending one), so an
  // acknowledgement never covers a number not yet given. Sets `*emptied` when this
  // removed at least one message and left the queue empty, and `*acked` (when given)
  // to the new highest acknowledged number, 0 when it did not move. The store records
  // of the removed messages are appended to `*cleared` (when given).
  uint32_t AckMessagesUpTo(uint64_t lastSeq, bool* emptied, uint64_t* acked = nullptr,
                           std::vector<uint64_t>* cleared = nullptr);

  // Numbers as a snapshot stores them, and their restore (client offline, queue
  // empty, before any call).
  uint64_t NextSeq() const;
  uint64_t LastAckedSeq() const;
  void RestoreNumbers(uint64_t nextSeq, uint64_t lastAckedSeq);
  // Store load: the queue (ascending, committed) and the numbers, before any call.
  // The next number is raised above the queue's last.
  void RestoreQueue(std::vector<Envelope> queue, uint64_t nextSeq, uint64_t lastAckedSeq);

  uint32_t ClientID() const { return clientID_; }
  bool Online() const;
  // True while the current stream's header, backlog or parked messages are unsent.
  bool SendingCached() const;
  size_t QueuedCount() const;
  // Bytes of the queued messages as the queue bound counts them.
  size_t QueuedBytes() const;
  // The queue in ascending number.
  std::vector<Envelope> Queued() const;
  // Bytes currently counted against the client's budget.
  size_t BudgetUsed() const;
  // Queued copies that some stream's transport has taken (the client may have them)
  // and that are not acknowledged yet.
  size_t WrittenUnacked() const;

  // Bytes one record of `m` costs while it waits for a stream.
  static size_t RecordBytes(const Message& m);

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  // What to do once mu_ is released.
  struct After {
    std::vector<std::pair<std::shared_ptr<MsgStream>, StreamClose>> close;
    std::vector<Envelope> requeued;    // queued while the client went offline
    std::vector<Envelope> renumbered;  // queued again while another stream takes over
    std::vector<Envelope> unsentOffline;  // queued, not written, and the client offline
    size_t overBudget = 0;             // bytes counted when the budget was exceeded
    SessionPtr pump;
  };

  // Numbers and queues `msg`; a copy without a store record (a live message going
  // back to the queue) gets a record of its own when there is a store.
  Envelope addMessageLocked(const MessagePtr& msg, uint64_t storeID = 0)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Accepted accept(const MessagePtr& msg, uint64_t* seq, uint64_t storeID);
  bool queueFullLocked(const Message& m) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True when the front of `s` may be written now (not held back by a pending number).
  bool sendableLocked(const Session& s) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Ends `s`: live copies it had not written join the queue (`*requeued`), and the
  // numbered ones written at once that it had not written are listed in `*unsent`
  // (when given: the client goes offline with them).
  void endSessionLocked(const SessionPtr& s, std::vector<Envelope>* requeued,
                        std::vector<Envelope>* unsent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void checkBudgetLocked(After* after) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void pump(const SessionPtr& s);
  void completed(const SessionPtr& s, bool ok, const std::string& error);
  void run(After& after);
  // A numbered copy's write completed: counts a copy written again, and marks the
  // time of a first write for the acknowledgement latency.
  void notedWrittenLocked(uint64_t seq, bool backlog) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Observes the acknowledgement latency of the first writes now covered by `lastSeq`.
  void observeAckedLocked(uint64_t lastSeq) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  DeliveryLimits limits() const;

  const uint32_t clientID_;
  const Env env_;

  mutable utilz::Mutex mu_;
  std::deque<Envelope> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t nextSeq_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t lastAckedSeq_ ABSL_GUARDED_BY(mu_) = 0;
  SessionPtr current_ ABSL_GUARDED_BY(mu_);
  // Closed sessions whose last write is still in flight.
  std::vector<SessionPtr> ending_ ABSL_GUARDED_BY(mu_);
  size_t budgetUsed_ ABSL_GUARDED_BY(mu_) = 0;
  size_t queueBytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::set<uint64_t> pending_ ABSL_GUARDED_BY(mu_);
  // The highest number a stream's transport has taken. Within a stream numbers are
  // written in ascending order and every stream starts with the whole queue, so a copy
  // at or below it that is written again is written again on a new stream.
  uint64_t writtenUpTo_ ABSL_GUARDED_BY(mu_) = 0;
  // When first writes happened, for the acknowledgement latency: each mark stands for
  // `count` copies numbered `first` to `last`, first written at `at` (the earliest of
  // them). Writes within a millisecond share a mark, and past kMaxWriteMarks the newest
  // mark takes the rest, so the marks stay few whatever the client does.
  struct WriteMark {
    uint64_t first = 0;
    uint64_t last = 0;
    std::chrono::steady_clock::time_point at;
    uint32_t count = 0;
  };
  static constexpr size_t kMaxWriteMarks = 128;
  std::deque<WriteMark> writeMarks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace bloc
