// The metrics endpoint: GET /metrics in the Prometheus text format, on an address of
// its own (never the gRPC port), served by one thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "utilz/error.h"

namespace httplib {
class Server;
}

namespace service {

// The relay's figures in the Prometheus text exposition format (version 0.0.4).
std::string RenderMetrics();

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `address` (HOST:PORT; port 0 picks one, see Port) and serves from a
  // thread of its own.
  utilz::Error Start(const std::string& address);
  int Port() const { return port_; }
  // Stops serving and joins the thread. Idempotent.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace service
