#include "bloc/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "bloc/glob_cfg.h"
#include "bloc/notify.h"
#include "bloc/stream.h"
#include "utilz/logz.h"

namespace bloc {

namespace {

constexpr std::string_view kTag = "Somebody";

size_t budgetLimit() {
  int64_t b = Config.ClientBufferBytes;
  return static_cast<size_t>(b > 0 ? b : kDefaultClientBufferBytes);
}

template <typename List>
CallMetadata backlogHeader(const List& backlog, uint32_t clientID) {
  if (backlog.empty()) {
    return {{"total-count", "0"},
            {"relay-id", std::to_string(clientID)},
            {"first-seq", "-1"},
            {"last-seq", "-1"}};
  }
  return {{"total-count", std::to_string(backlog.size())},
          {"relay-id", std::to_string(clientID)},
          {"first-seq", std::to_string(backlog.front().Seq)},
          {"last-seq", std::to_string(backlog.back().Seq)}};
}

}  // namespace

// One stream's delivery: its header, backlog run, parked and live messages, written
// one at a time in `out` order. All fields but the immutable ones are guarded by the
// owning Delivery's mu_.
struct Delivery::Session {
  enum class Kind { kHeader, kBacklog, kParked, kLive };
  struct Out {
    Kind kind = Kind::kHeader;
    Envelope env;       // no message for the header
    size_t charge = 0;  // bytes counted against the budget
  };

  // Immutable after creation.
  std::shared_ptr<MsgStream> stream;
  CallMetadata header;
  size_t backlogSize = 0;

  std::deque<Out> out;  // front is in flight while `writing`
  size_t runLeft = 0;   // header, backlog and parked items not yet written
  size_t backlogSent = 0;
  bool writing = false;
  bool issuing = false;          // a pump is inside a send call
  bool completedInline = false;  // that send completed before returning
  bool ended = false;
  size_t inFlightCharge = 0;  // after the end: bytes of the write still in flight
};

size_t Delivery::RecordBytes(const Message& m) {
  return kRecordOverhead + (m.Data ? m.Data->size() : 0);
}

Envelope Delivery::addMessageLocked(const MessagePtr& msg) {
  queue_.push_back({msg, nextSeq_++});
  return queue_.back();
}

Accepted Delivery::Accept(const MessagePtr& msg) {
  After after;
  Accepted result;
  {
    std::lock_guard lock(mu_);
    SessionPtr s = current_;
    if (!s) {
      addMessageLocked(msg);
      return Accepted::kQueued;
    }
    Session::Out o;
    if (s->runLeft > 0) {
      o.kind = Session::Kind::kParked;
      o.env = addMessageLocked(msg);
      ++s->runLeft;
      result = Accepted::kParked;
    } else {
      o.kind = Session::Kind::kLive;
      o.env = {msg, 0};
      result = Accepted::kLive;
    }
    o.charge = RecordBytes(*msg);
    budgetUsed_ += o.charge;
    s->out.push_back(std::move(o));
    if (!s->writing) after.pump = s;
    checkBudgetLocked(&after);
    if (current_ != s) result = Accepted::kQueued;  // cut: it is in the queue now
  }
  run(after);
  return result;
}

void Delivery::Attach(std::shared_ptr<MsgStream> stream) {
  After after;
  size_t backlog = 0;
  {
    std::lock_guard lock(mu_);
    if (current_) {
      SessionPtr old = current_;
      endSessionLocked(old, nullptr);
      after.close.emplace_back(old->stream, StreamClose::kSuperseded);
    }
    auto s = std::make_shared<Session>();
    s->stream = std::move(stream);
    s->header = backlogHeader(queue_, clientID_);
    s->backlogSize = backlog = queue_.size();
    s->out.push_back({});
    for (const Envelope& e : queue_) s->out.push_back({Session::Kind::kBacklog, e, 0});
    s->runLeft = s->out.size();
    current_ = s;
    after.pump = s;
    checkBudgetLocked(&after);
  }
  if (backlog > 0) utilz::Logv(kTag, "Sending cached messages: {}", backlog);
  run(after);
}

std::vector<Envelope> Delivery::Detach(const MsgStream* stream) {
  After after;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->stream.get() != stream) return {};
    SessionPtr s = current_;
    endSessionLocked(s, &after.requeued);
  }
  std::vector<Envelope> requeued = after.requeued;
  run(after);
  return requeued;
}

void Delivery::endSessionLocked(const SessionPtr& s, std::vector<Envelope>* requeued) {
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
    }
  }
  s->out.clear();
  s->runLeft = 0;
  if (s->writing) ending_.push_back(s);
}

void Delivery::checkBudgetLocked(After* after) {
  if (budgetUsed_ <= budgetLimit()) return;
  after->overBudget = budgetUsed_;
  for (const SessionPtr& e : ending_)
    after->close.emplace_back(e->stream, StreamClose::kOverBudget);
  if (SessionPtr s = current_) {
    endSessionLocked(s, nullptr);
    after->close.emplace_back(s->stream, StreamClose::kOverBudget);
    if (after->pump == s) after->pump.reset();
  }
}

void Delivery::pump(const SessionPtr& s) {
  auto self = shared_from_this();
  for (;;) {
    Session::Out o;
    {
      std::lock_guard lock(mu_);
      if (s->ended || s->writing || s->out.empty()) return;
      s->writing = true;
      s->issuing = true;
      s->completedInline = false;
      o = s->out.front();
    }
    auto done = [self, s](utilz::Error err) {
      self->completed(s, !err, err ? err.message() : std::string());
    };
    if (o.kind == Session::Kind::kHeader) {
      s->stream->SendHeader(s->header, std::move(done));
    } else {
      s->stream->SendMessage(std::move(o.env), std::move(done));
    }
    std::lock_guard lock(mu_);
    s->issuing = false;
    if (!s->completedInline) return;  // the completion pumps on
  }
}

void Delivery::completed(const SessionPtr& s, bool ok, const std::string& error) {
  After after;
  std::string line;
  bool lineIsError = false;
  {
    std::lock_guard lock(mu_);
    if (!s->writing) return;  // a second report of one send
    s->writing = false;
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
      if (o.kind != Session::Kind::kLive && --s->runLeft == 0 && s->backlogSize == 0) {
        line = "Sent zero-cache metadata header";
      }
    } else {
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
        case Session::Kind::kLive:
          after.requeued.push_back(addMessageLocked(o.env.msg));
          break;
      }
      endSessionLocked(s, &after.requeued);
    }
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

void Delivery::run(After& after) {
  if (after.overBudget > 0) {
    utilz::Loge("GetMessages",
                fmt::format("Client {} is not reading its stream ({} bytes waiting), closing it",
                            clientID_, after.overBudget));
  }
  for (auto& [stream, why] : after.close) stream->Close(why);
  if (!after.requeued.empty()) NotifyQueued(clientID_, after.requeued);
  if (after.pump) pump(after.pump);
}

uint32_t Delivery::AckMessagesUpTo(uint64_t lastSeq, bool* emptied) {
  *emptied = false;
  std::lock_guard lock(mu_);
  if (lastSeq <= lastAckedSeq_) return 0;
  size_t count = 0;
  while (count < queue_.size() && queue_[count].Seq <= lastSeq) ++count;
  lastAckedSeq_ = lastSeq;
  if (count == 0) return 0;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  if (queue_.empty()) {
    std::deque<Envelope>().swap(queue_);  // give the blocks back
    *emptied = true;
  }
  return static_cast<uint32_t>(count);
}

uint64_t Delivery::NextSeq() const {
  std::lock_guard lock(mu_);
  return nextSeq_;
}

uint64_t Delivery::LastAckedSeq() const {
  std::lock_guard lock(mu_);
  return lastAckedSeq_;
}

void Delivery::RestoreNumbers(uint64_t nextSeq, uint64_t lastAckedSeq) {
  std::lock_guard lock(mu_);
  nextSeq_ = nextSeq;
  lastAckedSeq_ = lastAckedSeq;
}

bool Delivery::Online() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

bool Delivery::SendingCached() const {
  std::lock_guard lock(mu_);
  return current_ && current_->runLeft > 0;
}

size_t Delivery::QueuedCount() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::vector<Envelope> Delivery::Queued() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

size_t Delivery::BudgetUsed() const {
  std::lock_guard lock(mu_);
  return budgetUsed_;
}

}  // namespace bloc
