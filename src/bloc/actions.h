// Message routing: channel messages to every other member, directed messages to one.
#pragma once

#include <string>
#include <vector>

#include "bloc/message.h"
#include "bloc/somebody.h"

namespace bloc {

// Routes `msg` to every other member of its channel: written at once to an open
// stream (sequence number 0, not kept), parked during a backlog send, or queued
// (with a possible push notification). Returns the refusal text, empty on success;
// a refused message reaches nobody. Never blocks on a receiver.
std::string SendMessageToChannel(const Message* msg);

// Routes a directed message to one member of a channel, the same three ways.
std::string SendMessageToOne(const MessageOne* msg);

// With a cluster: routes copies of `msg` that another relay handed to this one (for
// clients it holds) as a local sender's would be. Nobody waits for them.
void RouteToClients(const MessagePtr& msg, const std::vector<uint32_t>& recipients);

// With a cluster: the shared store numbered a copy of `msg` for `clientID`, whom no
// relay holds (a notification may follow), or refused it at the queue bound.
void RemoteCopyQueued(uint32_t clientID, const MessagePtr& msg);
void RemoteCopyRefused(uint32_t clientID);

// Verbose-level batch bookkeeping of the messages a client sends.
void handleVerboseMessageLogging(const SomebodyPtr& sender, const Message& msg);
void printMessageBatch(const SomebodyPtr& sender);

}  // namespace bloc
