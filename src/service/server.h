// The relay's gRPC front end: start-up, main loop and shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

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

// How the server runs beside the messaging service.
struct ServeOptions {
  // Open delivery streams are ended over this long at a stop (in batches), with
  // UNAVAILABLE "relay is restarting", so that clients come back elsewhere or later.
  std::chrono::milliseconds drainTime{5000};
  // Server reflection, so that standard tools list and call the methods.
  bool reflection = true;
  // HOST:PORT of the metrics endpoint (GET /metrics); empty: none.
  std::string metricsAddress;
  TransportOptions transport;
};

// Listens on host + ":" + port, serves until SIGINT or SIGTERM, then stops in order:
// health NOT_SERVING, new delivery streams refused, open ones drained over
// `options.drainTime`, unary calls completed (the whole stop at most 10 s), and the
// core's Shutdown once. A second signal cuts the drain and the wait short. Returns
// only after such a stop; a listen or serve failure ends the process with status 1.
void StartService(const std::string& host, const std::string& port,
                  const std::optional<TLSConfig>& tls, const ServeOptions& options);

// Builds and starts a server for `service` on `address` with the relay's fixed
// transport settings, the health service and (unless told otherwise) server
// reflection. Null when the address cannot be listened on; *selectedPort receives the
// bound port (useful with port 0).
std::unique_ptr<grpc::Server> BuildServer(const std::string& address,
                                          const std::optional<TLSConfig>& tls,
                                          grpc::Service* service, int* selectedPort,
                                          bool reflection = true,
                                          const TransportOptions& transport = {});

// Graceful stop of `server` limited to `timeout`, forced after it (calls still
// running are cancelled); then the core's Shutdown, exactly once. The log shows the
// timeout in whole seconds.
void shutdownWithTimeout(grpc::Server* server, std::chrono::milliseconds timeout);

}  // namespace service
