// The metrics endpoint: GET /metrics in the Prometheus text format, on an address of
// its own (never the gRPC port), served over HTTP/1.1 by a thread of its own with
// asynchronous sockets; no request body is taken, a request's head is bounded, and
// every connection has a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "transport/limits.h"
#include "utilz/error.h"

namespace service {

// The relay's figures in the Prometheus text exposition format (version 0.0.4), with
// what the gRPC server refused when `refusals` is given.
std::string RenderMetrics(const transport::Refusals* refusals = nullptr);

// What the metrics endpoint gives its clients. It runs on this many threads (one: every
// socket is asynchronous, so a client that is slow or silent holds no thread and delays
// no other scrape).
inline constexpr size_t kMetricsWorkers = 1;
// A request must arrive whole within this time of the connection's accept or of the
// previous answer, and an answer must be written within it, or the connection is closed.
inline constexpr std::chrono::seconds kMetricsIOTimeout{2};
// A connection serves this many requests; the last answer closes it.
inline constexpr size_t kMetricsRequestsPerConnection = 100;
// Connections open at once; one more closes the oldest.
inline constexpr size_t kMetricsConnections = 64;
// The request line and the headers together, the empty line that ends them included;
// a longer request is answered 431 and its connection closed.
inline constexpr size_t kMetricsMaxRequestHead = 8 * 1024;

// True when a HOST:PORT names every address of the machine (no host, 0.0.0.0, [::]).
bool ListensOnEveryAddress(const std::string& address);

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `address` (HOST:PORT, the host a name, an IPv4 address or an IPv6 one in
  // brackets; port 0 picks one, see Port) and serves from a thread of its own;
  // `refusals`, when set, gives the gRPC server's refusals at every scrape (called on
  // that thread).
  utilz::Error Start(const std::string& address,
                     std::function<transport::Refusals()> refusals = {});
  int Port() const { return port_; }
  // Stops serving, closes every connection and joins the thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace service
