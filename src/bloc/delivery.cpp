/*
 * Manages one client's delivery: a numbered queue of copies kept until acknowledged, and at most
 * one attached stream session that writes a header, the queued backlog and then new copies, one
 * send at a time. Accept, Arrive, Attach, Detach, Release, Withdraw and Committed change state
 * under mu_ and collect follow-up work in an After record. run() carries that work out once the
 * lock is dropped: it closes streams, passes requeued copies to the journal and the offline
 * callback, and pumps the next send. With a journal present, a queued copy stays in pending_ until
 * Committed, and no numbered copy is written while its own number is pending. Bytes waiting to be
 * written count against a buffer budget, and going over it ends the session. Acknowledgements trim
 * the queue from the front and feed an ack-latency histogram from write marks taken as copies are
 * written.
 */
#include "bloc/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "bloc/stream.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"

namespace bloc {

namespace {

constexpr std::string_view kTag = "Somebody";

// With no backlog the sequence fields are -1. Otherwise they hold the lowest and highest backlog
// numbers: 3 copies numbered 4 to 6 give total-count 3, first-seq 4 and last-seq 6. The relay-id
// field carries clientID.
CallMetadata backlogHeader(size_t count, uint64_t first, uint64_t last, uint32_t clientID) {
  if (count == 0) {
    return {{"total-count", "0"},
            {"relay-id", std::to_string(clientID)},
            {"first-seq", "-1"},
            {"last-seq", "-1"}};
  }
  return {{"total-count", std::to_string(count)},
          {"relay-id", std::to_string(clientID)},
          {"first-seq", std::to_string(first)},
          {"last-seq", std::to_string(last)}};
}

}  // namespace

// One stream's delivery: its header, backlog run, parked and live messages, written
// one at a time in `out` order. All fields but the immutable ones are guarded by the
// owning Delivery's mu_.
struct Delivery::Session {
  // kNumbered: a copy written at once in acknowledged mode (after the run, like a live
  // one, but numbered and queued like a parked one).
  enum class Kind { kHeader, kBacklog, kParked, kNumbered, kLive };
  // The header, backlog and parked copies make up the backlog run.
  static bool InRun(Kind k) {
    return k == Kind::kHeader || k == Kind::kBacklog || k == Kind::kParked;
  }
  struct Out {
    // The default kind makes a default-constructed Out the header item, which is how Attach pushes
    // it.
    Kind kind = Kind::kHeader;
    Envelope env;       // no message for the header
    // Backlog items carry 0, so only parked, numbered and live items count against the budget.
    size_t charge = 0;  // bytes counted against the budget
  };

  // Immutable after creation.
  std::shared_ptr<MsgStream> stream;
  // The header becomes sendable once no pending number is at or below this one.
  uint64_t backlogLast = 0;  // number of the last backlog message, 0 for none

  CallMetadata header;  // made when it is written: the backlog as it is then
  size_t backlogSize = 0;

  std::deque<Out> out;  // front is in flight while `writing`
  // Once it reaches 0 the run is over, and new copies go out as live or numbered instead of
  // parked.
  size_t runLeft = 0;   // header, backlog and parked items not yet written
  size_t backlogSent = 0;
  bool writing = false;
  // With completedInline, this lets pump loop instead of recursing when the transport completes a
  // send inside the call.
  bool issuing = false;          // a pump is inside a send call
  bool completedInline = false;  // that send completed before returning
  bool ended = false;
  // Released by completed when that write finishes.
  size_t inFlightCharge = 0;  // after the end: bytes of the write still in flight
};

// A fixed per-record overhead plus the payload size; a missing payload counts as 0.
size_t Delivery::RecordBytes(const Message& m) {
  return kRecordOverhead + (m.Data ? m.Data->size() : 0);
}

// With a journal, a copy without a store ID gets a fresh one, and its number stays in pending_
// until Committed; without a journal nothing is pending. Each call takes the next number, so
// appended copies keep queue_ in ascending Seq order, which the binary searches in Withdraw and
// WrittenUnacked rely on.
Envelope Delivery::addMessageLocked(const MessagePtr& msg, uint64_t storeID) {
  Journal* j = CurrentJournal();
  if (j != nullptr && storeID == 0) storeID = j->NewMessageID();
  queue_.push_back({msg, nextSeq_++, storeID});
  queueBytes_ += RecordBytes(*msg);
  if (j != nullptr) pending_.insert(queue_.back().Seq);
  return queue_.back();
}

// The environment callback's limits when set, otherwise the built-in defaults.
DeliveryLimits Delivery::limits() const {
  if (env_.limits) return env_.limits();
  return {kDefaultClientBufferBytes, kDefaultMaxQueueMessages, kDefaultMaxQueueBytes};
}

// Full at the message limit, or when this copy would push queued bytes past the byte limit: with a
// 1000-byte limit and 950 bytes queued, a copy of 100 record bytes is refused.
bool Delivery::queueFullLocked(const Message& m) const {
  const DeliveryLimits l = limits();
  return queue_.size() >= l.queueMessages || queueBytes_ + RecordBytes(m) > l.queueBytes;
}

// Keeps commit order: a numbered copy is not written while its number is pending. The header waits
// until every backlog number is committed: with backlogLast 5 and pending {4, 7} it waits for 4,
// then 7 > 5 lets it go. Live copies carry no number and always pass.
bool Delivery::sendableLocked(const Session& s) const {
  if (pending_.empty()) return true;
  const Session::Out& f = s.out.front();
  switch (f.kind) {
    case Session::Kind::kHeader:
      return *pending_.begin() > s.backlogLast;
    case Session::Kind::kLive:
      return true;
    default:
      return pending_.count(f.env.Seq) == 0;
  }
}

Accepted Delivery::Accept(const MessagePtr& msg, uint64_t* seq, uint64_t storeID) {
  // Counts the outcome in the metrics; the work is done in accept.
  Accepted result = accept(msg, seq, storeID);
  utilz::metrics::Figures& f = utilz::metrics::Get();
  switch (result) {
    case Accepted::kLive:
      f.deliveredLive.Add();
      break;
    case Accepted::kParked:
      f.deliveredParked.Add();
      break;
    case Accepted::kQueued:
      f.deliveredQueued.Add();
      break;
    case Accepted::kRefused:
      f.queueRefusals.Add();
      break;
  }
  return result;
}

// With no stream attached, the copy is only queued. With one, the copy is parked behind a backlog
// run still being written, or numbered and queued in acknowledged mode, or else sent live, neither
// numbered nor queued. Only the live path skips the queue-full refusal.
Accepted Delivery::accept(const MessagePtr& msg, uint64_t* seq, uint64_t storeID) {
  After after;
  Accepted result;
  if (seq) *seq = 0;
  {
    utilz::MutexLock lock(mu_);
    SessionPtr s = current_;
    if (!s) {
      if (queueFullLocked(*msg)) return Accepted::kRefused;
      Envelope e = addMessageLocked(msg, storeID);
      if (seq) *seq = e.Seq;
      return Accepted::kQueued;
    }
    Session::Out o;
    if (s->runLeft > 0) {
      if (queueFullLocked(*msg)) return Accepted::kRefused;
      o.kind = Session::Kind::kParked;
      o.env = addMessageLocked(msg, storeID);
      if (seq) *seq = o.env.Seq;
      // A parked copy lengthens the run, so it is written before the run ends.
      ++s->runLeft;
      result = Accepted::kParked;
    } else if (env_.mode == DeliveryMode::kAcked) {
      if (queueFullLocked(*msg)) return Accepted::kRefused;
      o.kind = Session::Kind::kNumbered;
      o.env = addMessageLocked(msg, storeID);
      if (seq) *seq = o.env.Seq;
      result = Accepted::kLive;
    } else {
      o.kind = Session::Kind::kLive;
      // Seq 0 marks the copy as unnumbered, so completed takes no write mark for it.
      o.env = {msg, 0};
      result = Accepted::kLive;
    }
    // Live copies are charged too; the budget check below may end the session at once.
    o.charge = RecordBytes(*msg);
    budgetUsed_ += o.charge;
    s->out.push_back(std::move(o));
    if (!s->writing) after.pump = s;
    checkBudgetLocked(&after);
    // If the budget check ended the session, endSessionLocked has already requeued a live copy, so
    // the caller is told it was queued.
    if (current_ != s) result = Accepted::kQueued;  // cut: it is in the queue now
  }
  run(after);
  return result;
}

// Replaces any current session: the old session's unwritten live copies are renumbered into the
// queue, and its stream is closed as superseded. The new run is the header followed by every
// queued copy, so 3 queued copies give runLeft 4.
void Delivery::Attach(std::shared_ptr<MsgStream> stream) {
  After after;
  size_t backlog = 0;
  {
    utilz::MutexLock lock(mu_);
    if (current_) {
      SessionPtr old = current_;
      endSessionLocked(old, &after.renumbered);
      after.close.emplace_back(old->stream, StreamClose::kSuperseded);
    }
    auto s = std::make_shared<Session>();
    s->stream = std::move(stream);
    s->backlogLast = queue_.empty() ? 0 : queue_.back().Seq;
    s->backlogSize = backlog = queue_.size();
    s->out.push_back({});
    for (const Envelope& e : queue_) s->out.push_back({Session::Kind::kBacklog, e, 0});
    s->runLeft = s->out.size();
    current_ = s;
    after.pump = s;
    // Backlog items are uncharged, but bytes still charged for ending sessions' in-flight writes
    // can put the budget over.
    checkBudgetLocked(&after);
  }
  if (backlog > 0) utilz::Logv(kTag, "Sending cached messages: {}", backlog);
  run(after);
}

// A stream that is no longer current is ignored, so a late detach cannot end its successor.
// Returns the live copies moved into the queue.
std::vector<Envelope> Delivery::Detach(const MsgStream* stream) {
  After after;
  {
    utilz::MutexLock lock(mu_);
    if (!current_ || current_->stream.get() != stream) return {};
    SessionPtr s = current_;
    endSessionLocked(s, &after.requeued, &after.unsentOffline);
  }
  // Copied before run, which takes the lists by reference.
  std::vector<Envelope> requeued = after.requeued;
  run(after);
  return requeued;
}

void Delivery::Release(StreamClose why) {
  After after;
  {
    utilz::MutexLock lock(mu_);
    if (!current_) return;
    SessionPtr s = current_;
    endSessionLocked(s, &after.requeued, &after.unsentOffline);
    after.close.emplace_back(s->stream, why);
  }
  run(after);
}

// Unwritten live copies join the queue now with fresh numbers, in routing order. Numbered copies
// not in flight are reported through `unsent`, and parked and backlog items are already queued, so
// they are just dropped. Every item's bytes return to the budget except the one in flight.
void Delivery::endSessionLocked(const SessionPtr& s, std::vector<Envelope>* requeued,
                                std::vector<Envelope>* unsent) {
  s->ended = true;
  if (current_ == s) current_.reset();
  for (size_t i = 0; i < s->out.size(); ++i) {
    Session::Out& o = s->out[i];
    if (i == 0 && s->writing) {
      // Still with the transport: its bytes stay counted until it completes.
      s->inFlightCharge = o.charge;
    } else {
      budgetUsed_ -= o.charge;
    }
    // Numbered messages are in the queue already; a live one the transport has not
    // accepted joins the queue now, in the order it was routed.
    if (o.kind == Session::Kind::kLive) {
      Envelope e = addMessageLocked(o.env.msg);
      if (requeued) requeued->push_back(std::move(e));
    } else if (o.kind == Session::Kind::kNumbered && unsent && !(i == 0 && s->writing)) {
      unsent->push_back(o.env);  // queued already, and not written: as if requeued
    }
  }
  s->out.clear();
  s->runLeft = 0;
  // Kept in ending_ until its in-flight write completes, so completed can release that charge and
  // an over-budget check can still close its stream.
  if (s->writing) ending_.push_back(s);
}

// Over budget, the current session ends with its live copies renumbered, and streams still
// finishing a write are closed too. No pump runs for the ended session.
void Delivery::checkBudgetLocked(After* after) {
  if (budgetUsed_ <= limits().bufferBytes) return;
  after->overBudget = budgetUsed_;
  for (const SessionPtr& e : ending_)
    after->close.emplace_back(e->stream, StreamClose::kOverBudget);
  if (SessionPtr s = current_) {
    endSessionLocked(s, &after->renumbered);
    after->close.emplace_back(s->stream, StreamClose::kOverBudget);
    if (after->pump == s) after->pump.reset();
  }
}

void Delivery::pump(const SessionPtr& s) {
  // The completion callback holds this reference, so the Delivery outlives any outstanding send.
  auto self = shared_from_this();
  for (;;) {
    Session::Out o;
    {
      utilz::MutexLock lock(mu_);
      // One write at a time: it stops when the session has ended, a send is outstanding, nothing
      // is left, or the front item waits on a pending commit.
      if (s->ended || s->writing || s->out.empty() || !sendableLocked(*s)) return;
      s->writing = true;
      s->issuing = true;
      s->completedInline = false;
      o = s->out.front();
      if (o.kind == Session::Kind::kHeader) {
        // The backlog as it stands now: a copy withdrawn meanwhile is not announced.
        size_t count = 0;
        uint64_t first = 0, last = 0;
        for (const Session::Out& b : s->out) {
          if (b.kind != Session::Kind::kBacklog) continue;
          if (count++ == 0) first = b.env.Seq;
          last = b.env.Seq;
        }
        // Counted from the backlog items still in `out`: backlog 4, 5, 6 with 5 withdrawn gives
        // count 2, first 4, last 6.
        s->header = backlogHeader(count, first, last, clientID_);
      }
    }
    auto done = [self, s](utilz::Error err) {
      self->completed(s, !err, err ? err.message() : std::string());
    };
    if (o.kind == Session::Kind::kHeader) {
      // Sent outside mu_; `done` may run before the call returns or later on another thread.
      s->stream->SendHeader(s->header, std::move(done));
    } else {
      s->stream->SendMessage(std::move(o.env), std::move(done));
    }
    utilz::MutexLock lock(mu_);
    s->issuing = false;
    // When the completion ran inside the send, it set completedInline instead of pumping, so the
    // loop sends the next item here.
    if (!s->completedInline) return;  // the completion pumps on
  }
}

void Delivery::completed(const SessionPtr& s, bool ok, const std::string& error) {
  After after;
  std::string line;
  bool lineIsError = false;
  {
    utilz::MutexLock lock(mu_);
    // A send reported twice is handled once, because the first report clears `writing`.
    if (!s->writing) return;  // a second report of one send
    s->writing = false;
    // The session ended while this write was out: only its remembered charge is released and the
    // session leaves ending_.
    if (s->ended) {
      budgetUsed_ -= s->inFlightCharge;
      s->inFlightCharge = 0;
      ending_.erase(std::remove(ending_.begin(), ending_.end(), s), ending_.end());
      return;
    }
    Session::Out o = std::move(s->out.front());
    s->out.pop_front();
    budgetUsed_ -= o.charge;
    if (ok) {
      if (o.kind == Session::Kind::kBacklog) ++s->backlogSent;
      // Live copies carry Seq 0 and the header carries no message, so neither takes a write mark.
      if (o.kind != Session::Kind::kHeader && o.env.Seq != 0) {
        notedWrittenLocked(o.env.Seq, o.kind == Session::Kind::kBacklog);
      }
      // Logged only when a run with an empty backlog finishes, which happens once per such
      // session.
      if (Session::InRun(o.kind) && --s->runLeft == 0 && s->backlogSize == 0) {
        line = "Sent zero-cache metadata header";
      }
    } else {
      // A failed write logs by kind and then ends the session.
      switch (o.kind) {
        case Session::Kind::kHeader:
          if (s->backlogSize == 0) {
            line = "Failed to send zero-cache metadata header: " + error;
            lineIsError = true;
          }
          break;
        case Session::Kind::kBacklog:
          line =
              fmt::format("Failed to send cached message at index {}: {}", s->backlogSent, error);
          break;
        case Session::Kind::kParked:
          line = (s->backlogSize == 0 ? "Failed to send pending message after zero-cache header: "
                                      : "Failed to send pending message: ") +
                 error;
          break;
        case Session::Kind::kNumbered:
          break;  // queued already
        case Session::Kind::kLive:
          // The failed live copy joins the queue before endSessionLocked requeues the items behind
          // it, which keeps routing order.
          after.requeued.push_back(addMessageLocked(o.env.msg));
          break;
      }
      endSessionLocked(s, &after.requeued, &after.unsentOffline);
    }
    // Inside the send call, completion only flags itself; pump's loop continues from there.
    if (s->issuing) {
      s->completedInline = true;
    } else if (!s->ended) {
      after.pump = s;
    }
  }
  if (!line.empty()) {
    if (lineIsError) {
      utilz::Loge(kTag, line);
    } else {
      utilz::Logv(kTag, line);
    }
  }
  run(after);
}

// Runs without mu_. Streams are closed first. Then every requeued and renumbered copy goes to the
// journal together with this Delivery and its number, the offline callback hears of requeued and
// unsent copies (not renumbered ones), and finally the next send is pumped.
void Delivery::run(After& after) {
  if (after.overBudget > 0) {
    utilz::Loge("GetMessages",
                fmt::format("Client {} is not reading its stream ({} bytes waiting), closing it",
                            clientID_, after.overBudget));
  }
  for (auto& [stream, why] : after.close) stream->Close(why);
  utilz::metrics::Get().requeuedLive.Add(after.requeued.size() + after.renumbered.size());
  if (Journal* j = CurrentJournal()) {
    for (const auto* list : {&after.requeued, &after.renumbered}) {
      for (const Envelope& e : *list) {
        j->QueueMessage(e.msg, e.StoreID, {{shared_from_this(), e.Seq}});
      }
    }
  }
  if (!after.requeued.empty() && env_.requeuedOffline)
    env_.requeuedOffline(clientID_, after.requeued);
  if (!after.unsentOffline.empty() && env_.requeuedOffline)
    env_.requeuedOffline(clientID_, after.unsentOffline);
  if (after.pump) pump(after.pump);
}

// Removes the queue prefix numbered at or below the clamped acknowledgement, collects its store
// IDs and returns how many were removed. With nextSeq_ 10 and pending {7}, an ack of 12 becomes 6;
// an ack that is not past the last one returns 0.
uint32_t Delivery::AckMessagesUpTo(uint64_t lastSeq, bool* emptied, uint64_t* acked,
                                   std::vector<uint64_t>* cleared) {
  *emptied = false;
  if (acked) *acked = 0;
  utilz::MutexLock lock(mu_);
  // Never past the numbers handed out, nor onto one not yet committed: a later message
  // must not be born acknowledged.
  uint64_t limit = nextSeq_ - 1;
  if (!pending_.empty()) limit = std::min(limit, *pending_.begin() - 1);
  lastSeq = std::min(lastSeq, limit);
  if (lastSeq <= lastAckedSeq_) return 0;
  size_t count = 0;
  while (count < queue_.size() && queue_[count].Seq <= lastSeq) {
    queueBytes_ -= RecordBytes(*queue_[count].msg);
    if (cleared && queue_[count].StoreID != 0) cleared->push_back(queue_[count].StoreID);
    ++count;
  }
  lastAckedSeq_ = lastSeq;
  if (acked) *acked = lastSeq;
  // Recorded even when no queued copy was removed, so write marks advance with every forward ack.
  observeAckedLocked(lastSeq);
  if (count == 0) return 0;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  if (queue_.empty()) {
    std::deque<Envelope>().swap(queue_);  // give the blocks back
    *emptied = true;
  }
  return static_cast<uint32_t>(count);
}

uint64_t Delivery::NextSeq() const {
  utilz::MutexLock lock(mu_);
  return nextSeq_;
}

uint64_t Delivery::LastAckedSeq() const {
  utilz::MutexLock lock(mu_);
  return lastAckedSeq_;
}

// Sets both counters without checking them against the queue.
void Delivery::RestoreNumbers(uint64_t nextSeq, uint64_t lastAckedSeq) {
  utilz::MutexLock lock(mu_);
  nextSeq_ = nextSeq;
  lastAckedSeq_ = lastAckedSeq;
}

// Recomputes the byte total and sets nextSeq_ above the last acknowledged and last queued numbers,
// and to at least 1: nextSeq 0, lastAcked 4 and a queue ending at 9 give 10. pending_ is left as
// it was.
void Delivery::RestoreQueue(std::vector<Envelope> queue, uint64_t nextSeq, uint64_t lastAckedSeq) {
  utilz::MutexLock lock(mu_);
  queue_.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queueBytes_ = 0;
  for (const Envelope& e : queue_) queueBytes_ += RecordBytes(*e.msg);
  uint64_t next = std::max<uint64_t>({nextSeq, lastAckedSeq + 1, 1});
  if (!queue_.empty()) next = std::max(next, queue_.back().Seq + 1);
  nextSeq_ = next;
  lastAckedSeq_ = lastAckedSeq;
}

void Delivery::Committed(uint64_t seq) {
  // Pumps only when the number was pending and the session is idle with items waiting.
  if (MarkCommitted(seq)) Resume();
}

bool Delivery::MarkCommitted(uint64_t seq) {
  utilz::MutexLock lock(mu_);
  if (pending_.erase(seq) == 0) return false;
  return current_ && !current_->writing && !current_->out.empty();
}

void Delivery::Resume() {
  After after;
  {
    utilz::MutexLock lock(mu_);
    if (current_ && !current_->writing && !current_->out.empty()) after.pump = current_;
  }
  run(after);
}

// Only a pending number can be withdrawn. It leaves pending_, the queue (found by binary search)
// and the session's out list, with the budget, backlog size and run count adjusted.
void Delivery::Withdraw(uint64_t seq) {
  After after;
  {
    utilz::MutexLock lock(mu_);
    if (pending_.erase(seq) == 0) return;
    auto it = std::lower_bound(queue_.begin(), queue_.end(), seq,
                               [](const Envelope& e, uint64_t n) { return e.Seq < n; });
    if (it != queue_.end() && it->Seq == seq) {
      queueBytes_ -= RecordBytes(*it->msg);
      queue_.erase(it);
    }
    if (SessionPtr s = current_) {
      // A pending copy is never in flight, so it is never the front being written.
      for (auto o = s->out.begin(); o != s->out.end(); ++o) {
        if (o->kind == Session::Kind::kLive || o->kind == Session::Kind::kHeader ||
            o->env.Seq != seq) {
          continue;
        }
        budgetUsed_ -= o->charge;
        // A smaller backlogSize changes which messages completed logs for a zero backlog.
        if (o->kind == Session::Kind::kBacklog) --s->backlogSize;
        if (Session::InRun(o->kind)) --s->runLeft;
        s->out.erase(o);
        break;
      }
      if (!s->writing && !s->out.empty()) after.pump = s;
    }
  }
  run(after);
}

std::vector<uint64_t> Delivery::Pending() const {
  utilz::MutexLock lock(mu_);
  return {pending_.begin(), pending_.end()};
}

// Takes copies that already carry numbers. A copy numbered below nextSeq_ or at or below the last
// ack is skipped, and nextSeq_ moves past each copy taken: with nextSeq_ 5, copies 3, 5 and 8 take
// 5 and 8 and leave nextSeq_ at 9. Arrived copies do not enter pending_, and the queue limits are
// not applied.
size_t Delivery::Arrive(const std::vector<Envelope>& copies) {
  After after;
  size_t taken = 0;
  {
    utilz::MutexLock lock(mu_);
    SessionPtr s = current_;
    for (const Envelope& e : copies) {
      if (e.Seq < nextSeq_ || e.Seq <= lastAckedSeq_) continue;
      nextSeq_ = e.Seq + 1;
      queue_.push_back(e);
      queueBytes_ += RecordBytes(*e.msg);
      ++taken;
      if (!s) continue;
      Session::Out o;
      // Parked during a backlog run, otherwise written as a numbered copy after it.
      o.kind = s->runLeft > 0 ? Session::Kind::kParked : Session::Kind::kNumbered;
      if (o.kind == Session::Kind::kParked) ++s->runLeft;
      o.env = e;
      o.charge = RecordBytes(*e.msg);
      budgetUsed_ += o.charge;
      s->out.push_back(std::move(o));
    }
    if (s && taken > 0) {
      if (!s->writing) after.pump = s;
      checkBudgetLocked(&after);
    }
  }
  run(after);
  return taken;
}

// A number already written counts as a redelivery when it comes from a backlog. A new number joins
// the last mark if that mark was opened under a millisecond ago or the list is at kMaxWriteMarks;
// the mark keeps its original time. Otherwise a new mark starts.
void Delivery::notedWrittenLocked(uint64_t seq, bool backlog) {
  if (seq <= writtenUpTo_) {
    if (backlog) utilz::metrics::Get().redelivered.Add();
    return;
  }
  writtenUpTo_ = seq;
  const auto now = std::chrono::steady_clock::now();
  if (!writeMarks_.empty() && (now - writeMarks_.back().at < std::chrono::milliseconds(1) ||
                               writeMarks_.size() >= kMaxWriteMarks)) {
    writeMarks_.back().last = seq;
    ++writeMarks_.back().count;
    return;
  }
  writeMarks_.push_back({seq, seq, now, 1});
}

// Each mark reaching up to lastSeq adds its age, weighted by its count, to the ack histogram. A
// mark covered only in part observes at most count-1: first 3, last 9, count 5 and lastSeq 5 give
// n = min(4, 3) = 3, leaving count 2 from 6.
void Delivery::observeAckedLocked(uint64_t lastSeq) {
  if (writeMarks_.empty() || writeMarks_.front().first > lastSeq) return;
  const auto now = std::chrono::steady_clock::now();
  utilz::metrics::Histogram& h = utilz::metrics::Get().ackSeconds;
  while (!writeMarks_.empty() && writeMarks_.front().first <= lastSeq) {
    WriteMark& m = writeMarks_.front();
    if (m.last > lastSeq) {
      // Covered in part: as many as its numbers up to `lastSeq` allow.
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>(m.count - 1, lastSeq - m.first + 1));
      h.Observe(now - m.at, n);
      m.count -= n;
      m.first = lastSeq + 1;
      break;
    }
    h.Observe(now - m.at, m.count);
    writeMarks_.pop_front();
  }
  // Swapping in an empty deque frees its memory.
  if (writeMarks_.empty()) std::deque<WriteMark>().swap(writeMarks_);
}

// Counts queued copies numbered at or below the highest number written, using queue_'s ascending
// Seq order.
size_t Delivery::WrittenUnacked() const {
  utilz::MutexLock lock(mu_);
  auto end = std::upper_bound(queue_.begin(), queue_.end(), writtenUpTo_,
                              [](uint64_t n, const Envelope& e) { return n < e.Seq; });
  return static_cast<size_t>(end - queue_.begin());
}

size_t Delivery::QueuedBytes() const {
  utilz::MutexLock lock(mu_);
  return queueBytes_;
}

bool Delivery::Online() const {
  utilz::MutexLock lock(mu_);
  return current_ != nullptr;
}

bool Delivery::SendingCached() const {
  utilz::MutexLock lock(mu_);
  // True only while the header, backlog or parked copies are still unwritten.
  return current_ && current_->runLeft > 0;
}

size_t Delivery::QueuedCount() const {
  utilz::MutexLock lock(mu_);
  return queue_.size();
}

std::vector<Envelope> Delivery::Queued() const {
  utilz::MutexLock lock(mu_);
  return {queue_.begin(), queue_.end()};
}

size_t Delivery::BudgetUsed() const {
  utilz::MutexLock lock(mu_);
  return budgetUsed_;
}

}  // namespace bloc
