// The relay's gRPC front end: start-up, main loop and shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/dispatch.h"
#include "service/health.h"
#include "transport/limits.h"
#include "transport/server.h"
#include "utilz/error.h"

namespace service {

// The largest message the server accepts or sends (4 MiB).
inline constexpr int kMaxMessageBytes = 4 * 1024 * 1024;

// Server-side TLS material built by the start command.
struct TLSConfig {
  std::string certChainPEM;
  std::string privateKeyPEM;
  // Trusted CAs for client certificates (PEM bundle); used when requireClientCert.
  std::string clientCAPEM;
  bool requireClientCert = false;
};

// How the server runs beside the messaging service.
struct ServeOptions {
  // Open delivery streams are ended over this long at a stop (in batches), with
  // UNAVAILABLE "relay is restarting", so that clients come back elsewhere or later.
  std::chrono::milliseconds drainTime{5000};
  // Server reflection, so that standard tools list and call the methods.
  bool reflection = true;
  // HOST:PORT of the metrics endpoint (GET /metrics); empty: none.
  std::string metricsAddress;
  // What the server allows a connection (TLS material aside; the maximum message is
  // kMaxMessageBytes).
  transport::ListenOptions limits;
  // Its event loops and connection limits.
  transport::ServerOptions server;
};

// The gRPC server in front of the core (transport::Server): the messaging service, the
// health service and (unless told otherwise) server reflection. Calls to the messaging
// service are answered UNAVAILABLE "starting" until Open; the health service says
// NOT_SERVING until SetServing(true).
class Frontend {
 public:
  // Listens on `host`:`port` (port "0": one the system picks) and starts serving.
  // Errors in words: "HOST:PORT: Address already in use", "HOST:PORT: <why the name does
  // not resolve>", "invalid TLS material: %v".
  static utilz::Result<std::unique_ptr<Frontend>> Listen(const std::string& host,
                                                         const std::string& port,
                                                         const std::optional<TLSConfig>& tls,
                                                         const ServeOptions& options);
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The bound port.
  int Port() const { return port_; }
  // From now on the messaging calls reach the core.
  void Open() { open_->store(true, std::memory_order_release); }
  // The health service's answer: SERVING or NOT_SERVING.
  void SetServing(bool serving) { health_.SetServing(serving); }
  // Stops the server: no new calls, health watches and idle connections end at once,
  // calls still running at `deadline` are cancelled. Returns once every connection is
  // closed. Later calls return at once.
  void Stop(std::chrono::steady_clock::time_point deadline);
  // What the server refused, by reason.
  transport::Refusals RefusalCounts() const { return server_.RefusalCounts(); }

 private:
  explicit Frontend(const transport::ServerOptions& options);

  // The messaging methods behind the "starting" gate; in a cluster, on the worker pool.
  Dispatch gatedMessaging() const;

  const std::shared_ptr<std::atomic<bool>> open_;
  HealthService health_;
  transport::Server server_;
  int port_ = 0;
};

// Listens on host + ":" + port and runs `prepare` (loading the core's state) while
// calls are answered "starting"; then serves until SIGINT or SIGTERM and stops in order:
// health NOT_SERVING, new delivery streams refused, open ones drained over
// `options.drainTime`, unary calls completed (the whole stop at most 10 s), and the
// core's Shutdown once. A second signal cuts the drain and the wait short. Returns after
// such a stop, or with prepare's error once the server has stopped again; a listen or
// serve failure ends the process with status 1.
utilz::Error StartService(const std::string& host, const std::string& port,
                          const std::optional<TLSConfig>& tls, const ServeOptions& options,
                          const std::function<utilz::Error()>& prepare);

// Graceful stop of `frontend` limited to `timeout`, forced after it (calls still
// running are cancelled); then the core's Shutdown, exactly once. The log shows the
// timeout in whole seconds.
void shutdownWithTimeout(Frontend& frontend, std::chrono::milliseconds timeout);

}  // namespace service
