#include "bloc/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "bloc/channels.h"
#include "utilz/logz.h"

namespace bloc {

namespace {

constexpr std::string_view kTag = "Somebody";

CallMetadata backlogHeader(const std::vector<MessagePtr>& backlog, uint32_t clientID) {
  if (backlog.empty()) {
    return {{"total-count", "0"},
            {"relay-id", std::to_string(clientID)},
            {"first-seq", "-1"},
            {"last-seq", "-1"}};
  }
  return {{"total-count", std::to_string(backlog.size())},
          {"relay-id", std::to_string(clientID)},
          {"first-seq", std::to_string(backlog.front()->Seq)},
          {"last-seq", std::to_string(backlog.back()->Seq)}};
}

// One run of the backlog send: header, backlog, then parked messages until none is
// left. Each write is issued only after the previous one completed; the run keeps
// itself alive through the completion it waits for, so a stalled receiver costs a
// few objects and no thread.
class BacklogSend : public std::enable_shared_from_this<BacklogSend> {
 public:
  BacklogSend(SomebodyPtr s, std::shared_ptr<MsgStream> stream, std::vector<MessagePtr> backlog)
      : s_(std::move(s)), stream_(std::move(stream)), backlog_(std::move(backlog)) {}

  void Start() { drive(); }

 private:
  enum class Phase { kHeader, kBacklog, kParked };

  // Issues writes until one has to be waited for, or the run ends.
  void drive() {
    for (;;) {
      bool header = false;
      MessagePtr msg;
      switch (phase_) {
        case Phase::kHeader:
          header = true;
          break;
        case Phase::kBacklog:
          if (next_ == backlog_.size()) {
            phase_ = Phase::kParked;
            next_ = 0;
            continue;
          }
          msg = backlog_[next_];
          break;
        case Phase::kParked:
          if (next_ == batch_.size() && !refillParked()) return;
          msg = batch_[next_];
          break;
      }
      if (!issue(header, std::move(msg))) return;  // resumes in onComplete
      if (!advance(result_)) return;
    }
  }

  // True when the write completed before the call returned (result_ holds it).
  bool issue(bool header, MessagePtr msg) {
    {
      std::lock_guard lock(m_);
      issuing_ = true;
      completedInline_ = false;
    }
    auto done = [self = shared_from_this()](utilz::Error err) { self->onComplete(std::move(err)); };
    if (header) {
      stream_->SendHeader(backlogHeader(backlog_, s_->ID), std::move(done));
    } else {
      stream_->SendMessage(std::move(msg), std::move(done));
    }
    std::lock_guard lock(m_);
    issuing_ = false;
    return completedInline_;
  }

  void onComplete(utilz::Error err) {
    {
      std::lock_guard lock(m_);
      result_ = err;
      if (issuing_) {
        completedInline_ = true;
        return;
      }
    }
    if (advance(err)) drive();
  }

  // Moves past a completed write; false when the run ended (on a failure).
  bool advance(const utilz::Error& err) {
    if (err) {
      fail(err);
      return false;
    }
    switch (phase_) {
      case Phase::kHeader:
        phase_ = Phase::kBacklog;
        next_ = 0;
        break;
      case Phase::kBacklog:
        ++next_;
        break;
      case Phase::kParked:
        lastParkedSeq_ = batch_[next_]->Seq;
        ++next_;
        break;
    }
    return true;
  }

  // Takes the messages parked since the last batch. When there are none, ends the
  // run successfully in the same lock hold, so nothing parked meanwhile is dropped.
  bool refillParked() {
    {
      std::unique_lock lock(s_->mu);
      batch_.clear();
      next_ = 0;
      for (const MessagePtr& m : s_->pendingMsgs) {
        if (m->Seq > lastParkedSeq_) batch_.push_back(m);
      }
      if (!batch_.empty()) {
        taken_.insert(taken_.end(), batch_.begin(), batch_.end());
        return true;
      }
      s_->sendingCached = false;
      s_->pendingMsgs.clear();
    }
    if (backlog_.empty()) utilz::Logv(kTag, "Sent zero-cache metadata header");
    return false;
  }

  void fail(const utilz::Error& err) {
    switch (phase_) {
      case Phase::kHeader:
        if (backlog_.empty()) {
          utilz::Loge(kTag, "Failed to send zero-cache metadata header: " + err.message());
        }
        break;
      case Phase::kBacklog:
        utilz::Logv(kTag, fmt::format("Failed to send cached message at index {}: {}", next_,
                                      err.message()));
        break;
      case Phase::kParked:
        utilz::Logv(kTag,
                    backlog_.empty()
                        ? "Failed to send pending message after zero-cache header: " + err.message()
                        : "Failed to send pending message: " + err.message());
        break;
    }
    restore();
  }

  // After a failure the client keeps everything it has not acknowledged: the queue as
  // it is now, plus the backlog and every parked message (sent or not) numbered above
  // LastAckedSeq, once each, in ascending order.
  void restore() {
    std::unique_lock lock(s_->mu);
    std::unordered_set<uint64_t> seen;
    std::vector<MessagePtr> merged;
    for (const MessagePtr& m : s_->Msgs) {
      if (seen.insert(m->Seq).second) merged.push_back(m);
    }
    auto addUnacked = [&](const std::vector<MessagePtr>& list) {
      for (const MessagePtr& m : list) {
        if (m->Seq > s_->LastAckedSeq && seen.insert(m->Seq).second) merged.push_back(m);
      }
    };
    addUnacked(backlog_);
    addUnacked(taken_);
    addUnacked(s_->pendingMsgs);
    std::stable_sort(merged.begin(), merged.end(),
                     [](const MessagePtr& a, const MessagePtr& b) { return a->Seq < b->Seq; });
    s_->Msgs = std::move(merged);
    s_->pendingMsgs.clear();
    s_->sendingCached = false;
  }

  const SomebodyPtr s_;
  const std::shared_ptr<MsgStream> stream_;
  const std::vector<MessagePtr> backlog_;
  Phase phase_ = Phase::kHeader;
  size_t next_ = 0;                // index into backlog_ or batch_
  std::vector<MessagePtr> batch_;  // parked messages being sent
  std::vector<MessagePtr> taken_;  // every parked message this run took
  uint64_t lastParkedSeq_ = 0;

  std::mutex m_;  // guards the three below, shared by issue() and onComplete()
  bool issuing_ = false;
  bool completedInline_ = false;
  utilz::Error result_;
};

}  // namespace

MessagePtr Somebody::AddMessageUnsafe(const Message& msg) {
  auto copy = std::make_shared<Message>(msg);
  copy->Seq = nextSeq++;
  Msgs.push_back(copy);
  return copy;
}

MessagePtr Somebody::AddPendingMessageUnsafe(const Message& msg) {
  auto copy = std::make_shared<Message>(msg);
  copy->Seq = nextSeq++;
  pendingMsgs.push_back(copy);
  return copy;
}

MessagePtr Somebody::AddMessage(const Message& msg) {
  std::unique_lock lock(mu);
  return AddMessageUnsafe(msg);
}

MessagePtr Somebody::AddPendingMessage(const Message& msg) {
  std::unique_lock lock(mu);
  return AddPendingMessageUnsafe(msg);
}

void Somebody::SendCachedMessages() {
  std::shared_ptr<MsgStream> stream;
  std::vector<MessagePtr> backlog;
  {
    std::unique_lock lock(mu);
    if (!rpc) {
      size_t n = Msgs.size();
      lock.unlock();
      utilz::Logv(kTag, fmt::format("Sending cached messages: {}", n));
      return;
    }
    stream = rpc;
    // Messages parked before this point belong to this run: every run leaves
    // pendingMsgs empty when it ends, so nothing stale can be here.
    sendingCached = true;
    backlog = Msgs;
  }
  if (!backlog.empty()) {
    utilz::Logv(kTag, fmt::format("Sending cached messages: {}", backlog.size()));
  }
  std::make_shared<BacklogSend>(shared_from_this(), std::move(stream), std::move(backlog))->Start();
}

uint32_t Somebody::AckMessagesUpTo(uint64_t lastSeq) {
  std::unique_lock lock(mu);
  if (lastSeq <= LastAckedSeq) return 0;
  size_t count = 0;
  while (count < Msgs.size() && Msgs[count]->Seq <= lastSeq) ++count;
  LastAckedSeq = lastSeq;
  if (count == 0) return 0;
  Msgs = std::vector<MessagePtr>(Msgs.begin() + static_cast<std::ptrdiff_t>(count), Msgs.end());
  if (Msgs.empty()) resetNotificationStateUnsafe();
  return static_cast<uint32_t>(count);
}

utilz::Error RegisterMsgStream(uint32_t userID, std::shared_ptr<MsgStream> stream) {
  SomebodyPtr s = GetSomebody(userID);
  if (!s) {
    utilz::Loge("RegisterMsgStream", "Somebody not found");
    return {};
  }
  {
    // Online and parking in one step: nothing can be written to the new stream
    // before its header and backlog.
    std::unique_lock lock(s->mu);
    s->rpc = std::move(stream);
    s->sendingCached = true;
  }
  s->ResetNotificationState();
  s->SendCachedMessages();
  PrintChannels();
  PrintSomebodys();
  return {};
}

AckResult AckMessages(uint32_t userID, uint64_t lastSeq) {
  SomebodyPtr s = GetSomebody(userID);
  if (!s) {
    utilz::Loge("AckMessages", fmt::format("Somebody {} not found", userID));
    return {0, "Somebody not found"};
  }
  uint32_t cleared = s->AckMessagesUpTo(lastSeq);
  utilz::Logd("AckMessages", fmt::format("User {} acknowledged seq {}, cleared {} messages", userID,
                                         lastSeq, cleared));
  return {cleared, ""};
}

}  // namespace bloc
