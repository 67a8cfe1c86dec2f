// The standard gRPC health service (grpc.health.v1.Health) written against
// transport::Call, for the relay's own server.
//
// It reports two services: "" (the relay as a whole) and "messaging.MessagingService",
// both SERVING or both NOT_SERVING. Any other name is unknown: Check answers NOT_FOUND
// "unknown service"; Watch sends SERVICE_UNKNOWN and stays open, as the protocol has it.
//
// Watch sends the current status first, then each change. A watch has one write in
// flight at a time: changes that come meanwhile leave only the newest status behind,
// which goes out once the write is done (and only when it differs from the last one
// sent), so a watcher that does not read holds one message however often the status
// changes. A watch whose call ends (cancel, deadline, broken connection, a
// write the transport refused) is forgotten at once.
//
// The methods share the service's state, not the object: a call may outlive the
// HealthService it came from (it then keeps the last status, and its watches end as at
// EndWatches). Nothing blocks: the setters take one short lock and hand the writes to
// the calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "service/dispatch.h"

namespace service {

class HealthService {
 public:
  // The health service's name, as reflection lists it.
  static constexpr std::string_view kName = "grpc.health.v1.Health";

  // Starts SERVING or NOT_SERVING.
  explicit HealthService(bool serving = true);
  // Ends the open watches (EndWatches).
  ~HealthService();
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // SERVING or NOT_SERVING for both services; every open watch of them is told when it
  // changes. Any thread.
  void SetServing(bool serving);

  // For a stop: ends every open watch, for good. Each sends the newest status it has
  // not sent yet and finishes with UNAVAILABLE "server is shutting down", the status
  // of a server that goes away (a client's health checking watches again elsewhere or
  // later); a Watch that starts afterwards finishes so at once. Check keeps answering.
  // Returns the number of watches it ended. Any thread.
  size_t EndWatches();

  // The watches open now. Any thread.
  size_t OpenWatches() const;

  // Adds "/grpc.health.v1.Health/Check" and "/grpc.health.v1.Health/Watch" to
  // `dispatch`. A request that does not parse is answered INVALID_ARGUMENT "could not
  // parse request".
  void AddTo(Dispatch& dispatch) const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace service
