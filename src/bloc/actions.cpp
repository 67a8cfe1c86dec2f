#include "bloc/actions.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "bloc/channels.h"
#include "bloc/cluster.h"
#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "bloc/notify.h"
#include "utilz/clock.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"

namespace bloc {

namespace {

using Copies = std::vector<std::pair<std::shared_ptr<Delivery>, uint64_t>>;

// The copies of one message: numbered here, and (with a cluster) those for clients
// this relay does not hold, which the shared store numbers: named ones, and for a
// channel message every member the store knows but those delivered here.
struct Routed {
  Copies copies;
  StoreBatch::RemoteCopies remote;
  std::vector<uint32_t> delivered;
};

// A full queue is logged at most once per client in this interval.
constexpr auto kQueueFullLogInterval = std::chrono::seconds(60);

void logQueueFull(uint32_t clientID) {
  static utilz::Mutex mu;
  static std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> last;
  auto now = std::chrono::steady_clock::now();
  {
    utilz::MutexLock lock(mu);
    auto [it, fresh] = last.try_emplace(clientID, now);
    if (!fresh) {
      if (now - it->second < kQueueFullLogInterval) return;
      it->second = now;
    }
    if (last.size() > 100'000) last.clear();  // bounded; at worst a line too many
  }
  utilz::Loge("Queue", fmt::format("Queue of client {} is full, message not queued", clientID));
}

// With a cluster in acknowledged mode every copy is numbered in the shared store, also
// for a client held here: its relay then takes it from there (Delivery::Arrive), so a
// relay that dies with copies in flight loses none of them.
bool numbersInSharedStore() { return CurrentCluster() != nullptr && Config.AckedDelivery; }

// Delivers one message to one recipient (live, parked or queued: Delivery decides
// in one step); a message queued for an offline recipient may start a notification.
// A numbered copy joins `copies` for the store. False when the recipient's queue is
// full and the message was not taken. With a cluster, a recipient without a stream
// here joins `remote`: another relay may hold it, and the shared store decides.
bool deliver(const SomebodyPtr& recipient, const ChannelPtr& channel, const MessagePtr& msg,
             uint64_t storeID, Routed* routed) {
  if (CurrentCluster() != nullptr) {
    if (numbersInSharedStore() || !recipient->delivery->Online()) {
      routed->remote.recipients.push_back(recipient->ID);
      return true;
    }
    routed->delivered.push_back(recipient->ID);
  }
  Copies* copies = &routed->copies;
  uint64_t seq = 0;
  Accepted how = recipient->delivery->Accept(msg, &seq, storeID);
  if (how == Accepted::kRefused) {
    logQueueFull(recipient->ID);
    return false;
  }
  if (seq != 0 && CurrentJournal()) copies->emplace_back(recipient->delivery, seq);
  if (how == Accepted::kQueued && channel) maybeStartNotification(recipient, channel, msg->Options);
  return true;
}

// The store record of a message about to be routed; 0 without a store.
uint64_t newStoreID() {
  Journal* j = CurrentJournal();
  return j ? j->NewMessageID() : 0;
}

void journalCopies(const MessagePtr& msg, uint64_t storeID, Routed routed) {
  Journal* j = CurrentJournal();
  if (!j) return;
  if (!routed.copies.empty()) j->QueueMessage(msg, storeID, std::move(routed.copies));
  if (!routed.remote.recipients.empty() || routed.remote.channelID != 0) {
    routed.remote.msg = msg;
    j->QueueRemote(std::move(routed.remote));
  }
}

// The same look-ups for both routes; returns the refusal or empty.
struct Route {
  ChannelPtr channel;
  SomebodyPtr sender;
  std::string refusal;
};

Route checkRoute(uint32_t channelID, uint32_t senderID) {
  Route r;
  if (Cluster* c = CurrentCluster(); c && (!GetChannel(channelID) || !GetSomebody(senderID))) {
    c->Refresh(GetSomebody(senderID) ? 0 : senderID, GetChannel(channelID) ? 0 : channelID);
  }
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

  const std::vector<SomebodyPtr> recipients = GetSomebodys(r.channel->Members(), r.sender->ID);
  const bool cluster = CurrentCluster() != nullptr;
  if (recipients.empty() && !cluster) return "";
  // One record for every recipient: each queue holds only a reference and a number.
  const MessagePtr shared = std::make_shared<const Message>(*msg);
  Routed routed;
  const uint64_t storeID = newStoreID();
  if (cluster) {
    // Members this relay does not know of yet are the shared registry's to name: the
    // store routes to every member it holds but those written to here.
    for (const SomebodyPtr& s : recipients) {
      if (!numbersInSharedStore() && s->delivery->Online()) {
        deliver(s, r.channel, shared, storeID, &routed);
      }
    }
    routed.remote.channelID = r.channel->ID;
    routed.remote.exclude = std::move(routed.delivered);
    routed.remote.exclude.push_back(r.sender->ID);
  } else {
    for (const SomebodyPtr& s : recipients) deliver(s, r.channel, shared, storeID, &routed);
  }
  journalCopies(shared, storeID, std::move(routed));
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
  if (Cluster* c = CurrentCluster(); c && (!target || !r.channel->HasMember(target->ID))) {
    // Registered, or added to the channel, through another relay a moment ago.
    c->Refresh(target ? 0 : msg->ToRlyUserId, r.channel->ID);
    target = GetSomebody(msg->ToRlyUserId);
  }
  if (!target) return refuse("Target user not found");
  if (target->ID == r.sender->ID) return refuse("Cannot send to oneself");
  if (!r.channel->HasMember(target->ID)) return refuse("Target user not in channel");

  auto m = std::make_shared<Message>();
  m->FromRlyUserId = msg->FromRlyUserId;
  m->ToRlyChanId = msg->ToRlyChanId;
  m->Data = msg->Data;
  m->SenderUuid = msg->SenderUuid;
  m->SenderCounter = msg->SenderCounter;
  Routed routed;
  const uint64_t storeID = newStoreID();
  if (!deliver(target, r.channel, m, storeID, &routed)) return "Recipient queue full";
  journalCopies(m, storeID, std::move(routed));
  return "";
}

void RouteToClients(const MessagePtr& msg, const std::vector<uint32_t>& recipients) {
  const ChannelPtr channel = GetChannel(msg->ToRlyChanId);
  Routed routed;
  const uint64_t storeID = newStoreID();
  for (uint32_t id : recipients) {
    if (SomebodyPtr s = GetSomebody(id)) deliver(s, channel, msg, storeID, &routed);
  }
  journalCopies(msg, storeID, std::move(routed));
}

void RemoteCopyQueued(uint32_t clientID, const MessagePtr& msg) {
  SomebodyPtr s = GetSomebody(clientID);
  ChannelPtr channel = GetChannel(msg->ToRlyChanId);
  if (s && channel) maybeStartNotification(s, channel, msg->Options);
}

void RemoteCopyRefused(uint32_t clientID) {
  utilz::metrics::Get().queueRefusals.Add();
  logQueueFull(clientID);
}

void handleVerboseMessageLogging(const SomebodyPtr& sender, const Message& msg) {
  std::weak_ptr<Somebody> weak = sender;
  const bool first = sender->CountSentMessage([&] {
    return utilz::CurrentClock().AfterFunc(intervals.messageBatch, [weak] {
      if (SomebodyPtr s = weak.lock()) printMessageBatch(s);
    });
  });
  if (first) {
    utilz::Logv("SendMessage", "Received message from client {} for channel {}", msg.FromRlyUserId,
                msg.ToRlyChanId);
  }
}

void printMessageBatch(const SomebodyPtr& sender) {
  const Somebody::Batch b = sender->EndMessageBatch();
  if (b.count > 1) {
    utilz::Logv("SendMessage", "Batch complete: {} messages from client {} ({:.1f} msg/sec)",
                b.count, sender->ID, static_cast<double>(b.count) / b.seconds);
  }
}

}  // namespace bloc
