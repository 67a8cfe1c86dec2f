// Push-notification scheduling: the parts the delivery path needs.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bloc/channels.h"
#include "bloc/somebody.h"

namespace bloc {

// Starts the rate-limited notification work for a recipient and channel. Installed
// while a broker client exists; its presence is the switch for push notifications.
using NotificationStarter = std::function<void(const SomebodyPtr&, const ChannelPtr&)>;
void SetNotificationStarter(NotificationStarter starter);

// False for silent messages (options 1), channels that disallow notifications and
// members that switched them off for the channel. Takes the two locks one at a time.
bool shouldSendNotification(const SomebodyPtr& somebody, const ChannelPtr& channel,
                            uint32_t messageOptions);

// Called right after a message was queued for an offline recipient: when the
// recipient has a device token, a broker exists and shouldSendNotification agrees,
// hands the notification work to the worker pool and returns at once.
void maybeStartNotification(const SomebodyPtr& recipient, const ChannelPtr& channel,
                            uint32_t messageOptions);

// Messages that went back into the queue of offline client `clientID` (its stream
// ended before they were written): each gets the notification check of a queued
// message. Unknown clients and channels are skipped.
void NotifyQueued(uint32_t clientID, const std::vector<MessagePtr>& msgs);

}  // namespace bloc
