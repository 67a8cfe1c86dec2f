#include "bloc/actions.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "bloc/channels.h"
#include "bloc/notify.h"
#include "bloc/stream.h"
#include "utilz/logz.h"

namespace bloc {

namespace {

// Delivers one message to one recipient: direct write when it is online, park during
// its backlog send, otherwise queue (and maybe notify). A stream that reports it can
// no longer send is treated as offline, so the message is queued, not lost.
void deliver(const SomebodyPtr& recipient, const ChannelPtr& channel, const Message& msg) {
  std::shared_ptr<MsgStream> stream;
  {
    // Checking the state and parking or queueing are one lock hold, so a backlog send
    // that ends (or a stream that opens) in between cannot miss the message.
    std::unique_lock lock(recipient->mu);
    if (recipient->rpc && recipient->sendingCached) {
      recipient->AddPendingMessageUnsafe(msg);
      return;
    }
    if (!recipient->rpc) {
      recipient->AddMessageUnsafe(msg);
    } else {
      stream = recipient->rpc;
    }
  }
  if (stream) {
    auto direct = std::make_shared<Message>(msg);
    direct->Seq = 0;
    if (stream->TrySend(std::move(direct))) return;
    recipient->AddMessage(msg);
  }
  maybeStartNotification(recipient, channel, msg.Options);
}

// The same look-ups for both routes; returns the refusal or empty.
struct Route {
  ChannelPtr channel;
  SomebodyPtr sender;
  std::string refusal;
};

Route checkRoute(uint32_t channelID, uint32_t senderID) {
  Route r;
  r.channel = GetChannel(channelID);
  if (!r.channel) {
    r.refusal = "Channel not found";
    return r;
  }
  if (r.channel->IsDeleted()) {
    r.refusal = "Channel deleted";
    return r;
  }
  r.sender = GetSomebody(senderID);
  if (!r.sender) r.refusal = "Sender not found";
  return r;
}

void scheduleMessageBatchTimerUnsafe(const SomebodyPtr& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) {
  if (s->messageBatchTimer) s->messageBatchTimer->Stop();
  std::weak_ptr<Somebody> weak = s;
  s->messageBatchTimer = utilz::AfterFunc(intervals.messageBatch, [weak] {
    if (SomebodyPtr sender = weak.lock()) printMessageBatch(sender);
  });
}

}  // namespace

std::string SendMessageToChannel(const Message* msg) {
  constexpr std::string_view kTag = "SendMessageToChannel";
  if (msg == nullptr) {
    utilz::Loge(kTag, "Message is nil");
    return "Message is nil";
  }
  Route r = checkRoute(msg->ToRlyChanId, msg->FromRlyUserId);
  if (!r.refusal.empty()) {
    utilz::Loge(kTag, r.refusal);
    return r.refusal;
  }
  if (utilz::LogLevel.load() == utilz::kLogVerbose) handleVerboseMessageLogging(r.sender, *msg);

  std::vector<SomebodyPtr> recipients;
  for (uint32_t id : r.channel->Members()) {
    if (id == r.sender->ID) continue;
    if (SomebodyPtr s = GetSomebody(id)) recipients.push_back(std::move(s));
  }
  for (const SomebodyPtr& s : recipients) deliver(s, r.channel, *msg);
  return "";
}

std::string SendMessageToOne(const MessageOne* msg) {
  constexpr std::string_view kTag = "SendMessageToOne";
  auto refuse = [&](std::string text) {
    utilz::Loge(kTag, text);
    return text;
  };
  if (msg == nullptr) return refuse("Message is nil");
  Route r = checkRoute(msg->ToRlyChanId, msg->FromRlyUserId);
  if (!r.refusal.empty()) return refuse(r.refusal);
  SomebodyPtr target = GetSomebody(msg->ToRlyUserId);
  if (!target) return refuse("Target user not found");
  if (target->ID == r.sender->ID) return refuse("Cannot send to oneself");
  if (!r.channel->HasMember(target->ID)) return refuse("Target user not in channel");

  Message m;
  m.FromRlyUserId = msg->FromRlyUserId;
  m.ToRlyChanId = msg->ToRlyChanId;
  m.Data = msg->Data;
  m.SenderUuid = msg->SenderUuid;
  m.SenderCounter = msg->SenderCounter;
  deliver(target, r.channel, m);
  return "";
}

void RequeueUndelivered(uint32_t userID, const Message& msg) {
  SomebodyPtr s = GetSomebody(userID);
  if (!s) return;
  s->AddMessage(msg);
  if (ChannelPtr ch = GetChannel(msg.ToRlyChanId)) maybeStartNotification(s, ch, msg.Options);
}

void handleVerboseMessageLogging(const SomebodyPtr& sender, const Message& msg) {
  std::unique_lock lock(sender->mu);
  if (sender->showFirstMessage) {
    utilz::Logv("SendMessage", fmt::format("Received message from client {} for channel {}",
                                           msg.FromRlyUserId, msg.ToRlyChanId));
    sender->showFirstMessage = false;
    sender->messageBatchCount = 1;
    sender->firstMessageTime = std::chrono::steady_clock::now();
    scheduleMessageBatchTimerUnsafe(sender);
  } else {
    ++sender->messageBatchCount;
  }
}

void printMessageBatch(const SomebodyPtr& sender) {
  int64_t count;
  double elapsed;
  {
    std::unique_lock lock(sender->mu);
    count = sender->messageBatchCount;
    elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sender->firstMessageTime)
            .count();
  }
  if (count > 1) {
    utilz::Logv("SendMessage",
                fmt::format("Batch complete: {} messages from client {} ({:.1f} msg/sec)", count,
                            sender->ID, static_cast<double>(count) / elapsed));
  }
  std::unique_lock lock(sender->mu);
  sender->messageBatchCount = 0;
  sender->showFirstMessage = true;
  sender->messageBatchTimer.reset();
}

}  // namespace bloc
