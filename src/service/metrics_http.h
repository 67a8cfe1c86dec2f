// The metrics endpoint: GET /metrics in the Prometheus text format, on an address of
// its own (never the gRPC port), served by a few workers of its own; no request body is
// taken, and every connection has a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "transport/limits.h"
#include "utilz/error.h"

namespace httplib {
class Server;
}

namespace service {

// The relay's figures in the Prometheus text exposition format (version 0.0.4), with
// what the gRPC server refused when `refusals` is given.
std::string RenderMetrics(const transport::Refusals* refusals = nullptr);

// What one metrics connection may take: requests are served by this many workers,
// each read or write may wait this long, and a connection serves this many requests.
inline constexpr size_t kMetricsWorkers = 4;
inline constexpr std::chrono::seconds kMetricsIOTimeout{2};
inline constexpr size_t kMetricsRequestsPerConnection = 100;

// True when a HOST:PORT names every address of the machine (no host, 0.0.0.0, [::]).
bool ListensOnEveryAddress(const std::string& address);

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `address` (HOST:PORT; port 0 picks one, see Port) and serves from a
  // thread of its own; `refusals`, when set, gives the gRPC server's refusals at every
  // scrape.
  utilz::Error Start(const std::string& address,
                     std::function<transport::Refusals()> refusals = {});
  int Port() const { return port_; }
  // Stops serving and joins the thread. Idempotent.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace service
