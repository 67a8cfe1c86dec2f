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
#include "transport/limits.h"
#include "transport/server.h"
#include "utilz/error.h"

namespace grpc {
class Server;
class Service;
}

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

// What every connection holds, chosen for many mostly idle clients.
struct TransportOptions {
  // The first read buffer of a connection; gRPC grows it for connections that bring
  // more (up to 4 MiB) and shrinks it again.
  int readChunkBytes = 8192;
  // The largest TLS record the relay writes, which is also the size of the buffer each
  // TLS connection keeps for sealing records (gRPC's own default is 16 KiB).
  int tlsFrameBytes = 4096;
};

// Which server carries the calls: libgrpc++'s, or the relay's own (transport::Server).
enum class TransportKind { kGrpc, kNative };

// How the server runs beside the messaging service.
struct ServeOptions {
  // Open delivery streams are ended over this long at a stop (in batches), with
  // UNAVAILABLE "relay is restarting", so that clients come back elsewhere or later.
  std::chrono::milliseconds drainTime{5000};
  // Server reflection, so that standard tools list and call the methods.
  bool reflection = true;
  // HOST:PORT of the metrics endpoint (GET /metrics); empty: none.
  std::string metricsAddress;
  TransportKind transportKind = TransportKind::kGrpc;
  // What the relay's own server allows a connection (TLS material aside; the maximum
  // message is kMaxMessageBytes).
  transport::ListenOptions limits;
  // Its event loops and connection limits.
  transport::ServerOptions server;
  // libgrpc++'s buffers (TransportKind::kGrpc only).
  TransportOptions transport;
};

// The gRPC server in front of the core, whichever transport carries it: the messaging
// service, the health service and (unless told otherwise) server reflection. Calls to
// the messaging service are answered UNAVAILABLE "starting" until Open; the health
// service says NOT_SERVING until then.
class Frontend {
 public:
  // Listens on `host`:`port` (port "0": one the system picks). Errors in words:
  // "HOST:PORT: Address already in use", "HOST:PORT: <why the name does not resolve>",
  // "invalid TLS material: %v".
  static utilz::Result<std::unique_ptr<Frontend>> Listen(const std::string& host,
                                                         const std::string& port,
                                                         const std::optional<TLSConfig>& tls,
                                                         const ServeOptions& options);
  virtual ~Frontend() = default;

  // The bound port.
  virtual int Port() const = 0;
  // From now on the messaging calls reach the core.
  void Open();
  // The health service's answer: SERVING or NOT_SERVING.
  virtual void SetServing(bool serving) = 0;
  // Stops the server: no new calls, health watches and idle connections end at once,
  // calls still running at `deadline` are cancelled. Returns once every connection is
  // closed. Later calls return at once.
  virtual void Stop(std::chrono::steady_clock::time_point deadline) = 0;
  // What the transport refused, by reason (zeros for libgrpc++, which does not say).
  virtual transport::Refusals RefusalCounts() const { return {}; }

 protected:
  Frontend();
  // The messaging methods behind the "starting" gate; with `offloadClusterCalls`, run on
  // the worker pool while the relay is in a cluster (for a server whose handlers run on
  // its event loops).
  Dispatch GatedMessaging(bool offloadClusterCalls) const;

 private:
  std::shared_ptr<std::atomic<bool>> open_;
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

// Builds and starts a libgrpc++ server for `service` on `address` with the relay's fixed
// transport settings, the health service and (unless told otherwise) server
// reflection. Null when the address cannot be listened on; *selectedPort receives the
// bound port (useful with port 0).
std::unique_ptr<grpc::Server> BuildServer(const std::string& address,
                                          const std::optional<TLSConfig>& tls,
                                          grpc::Service* service, int* selectedPort,
                                          bool reflection = true,
                                          const TransportOptions& transport = {});

// Graceful stop of `frontend` limited to `timeout`, forced after it (calls still
// running are cancelled); then the core's Shutdown, exactly once. The log shows the
// timeout in whole seconds.
void shutdownWithTimeout(Frontend& frontend, std::chrono::milliseconds timeout);

}  // namespace service
