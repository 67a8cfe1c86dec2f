// The relay's gRPC front end: start-up, main loop and shutdown.
#pragma once

#include <optional>
#include <string>

namespace service {

// Server-side TLS material built by the start command.
struct TLSConfig {
  std::string certChainPEM;
  std::string privateKeyPEM;
  // Trusted CAs for client certificates (PEM bundle); used when requireClientCert.
  std::string clientCAPEM;
  bool requireClientCert = false;
};

// Listens on host + ":" + port, serves until SIGINT or SIGTERM, then shuts down
// gracefully (at most 10 s) and runs the core's Shutdown once. Returns only after
// such a shutdown; a listen or serve failure ends the process with status 1.
void StartService(const std::string& host, const std::string& port,
                  const std::optional<TLSConfig>& tls);

}  // namespace service
