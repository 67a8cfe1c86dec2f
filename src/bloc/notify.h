// Push-notification scheduling.
//
// A client with no delivery stream open is told by a push notification that messages
// wait for it, at most once per notification interval (intervals.notification) for
// each kind:
// - generic: one rate limit and count per client, naming the client's relay alias;
// - channel-specific: one per client and channel, naming the channel's alias (the
//   client's own alias for the channel, else the channel's). A channel whose alias is
//   empty or equals the relay alias shares the generic limit.
// Messages that arrive inside the interval are folded into one notification sent by a
// one-shot timer when the interval ends.
//
// The decision to send now and the record of that send (time and count) are taken
// under one hold of the client's mu, so two tasks racing for the same client and kind
// never both send.
//
// All notification work (the rate-limit decision of a queued message, a fired timer's
// send) runs through one bounded work queue on the worker pool: at most half the
// workers call the broker at once, and at most Config.NotifyMaxPending pieces of work
// wait or run. Work beyond that is skipped and counted, so a stalled broker costs a
// fixed amount of memory and never delays routing or the pool's other work.
// No lock is held while the broker is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bloc/channels.h"
#include "bloc/somebody.h"

namespace bloc {

// One notification as the broker receives it.
struct PushNotification {
  std::string deviceToken;  // the client's token when the notification was composed
  std::string title;
  std::string body;
  std::string channel;  // the channel's UUID
  int32_t badge = 0;
};

// Delivers one notification to the broker and deals with its answer; blocks until
// the broker answered or the call failed. Installed while a broker client exists;
// its presence is the switch for push notifications.
using PushSender = std::function<void(const SomebodyPtr&, const PushNotification&)>;
void SetPushSender(PushSender sender);
bool PushSenderPresent();

// False for silent messages (options 1), channels that disallow notifications and
// members that switched them off for the channel. Takes the two locks one at a time.
bool shouldSendNotification(const SomebodyPtr& somebody, const ChannelPtr& channel,
                            uint32_t messageOptions);

// Called right after a message was queued for an offline recipient: when the
// recipient has a device token, a push sender exists and shouldSendNotification
// agrees, hands sendRateLimitedNotification to the notification work queue and
// returns at once.
void maybeStartNotification(const SomebodyPtr& recipient, const ChannelPtr& channel,
                            uint32_t messageOptions);

// Messages that went back into the queue of offline client `clientID` (its stream
// ended before they were written): each gets the notification check of a queued
// message. Unknown clients and channels are skipped.
void NotifyQueued(uint32_t clientID, const std::vector<Envelope>& msgs);

// Applies the rate limit of the message's kind: sends at once when the last
// notification of that kind is an interval old (or there was none since the last
// reset), does nothing when a timer of that kind is pending, and otherwise sets a
// timer for the rest of the interval. Blocks while it sends.
void sendRateLimitedNotification(const SomebodyPtr& somebody, const ChannelPtr& channel);

// Counts, composes, records and sends one notification of the channel's kind.
// Sends and records nothing when the scope has no waiting message, the client has
// no token, no push sender exists, or notifications are off.
void sendNotificationNow(const SomebodyPtr& somebody, const ChannelPtr& channel);

// "1 new message", else "<count> new messages".
std::string getNotificationMessage(int64_t count);

// Takes in a client's device token. A token held by another client means the device
// registered again under a new identity: that older client is removed. Returns
// (true, "") or (false, the refusal text): "empty FCM token", "Internal Error, client
// not found, try reconnecting".
std::pair<bool, std::string> ShareFCMToken(uint32_t userID, const std::string& token);

// The ID of a registered client whose token equals `token`; 0 when none.
uint32_t findSomebodyByFCMToken(const std::string& token);

// The notification work queue as it is now.
struct NotificationWorkStats {
  int64_t pending = 0;   // waiting or running
  uint64_t skipped = 0;  // refused because the queue was full, since start
};
NotificationWorkStats NotificationWork();

// Stops the notification work queue for good (part of Shutdown): work still waiting
// is dropped, later work is refused without being counted as skipped, and pieces
// already running finish on their own (CloseNotificationService cancels their broker
// calls). Returns the number of pieces dropped.
size_t StopNotificationWork();

// Empties the skip counter and opens a stopped queue again. Tests only; no work may
// be pending.
void resetNotificationWorkForTest();

}  // namespace bloc
