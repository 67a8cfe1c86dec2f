// The relay's own gRPC server: gRPC over HTTP/2 (libnghttp2) over TCP or TLS 1.3
// (OpenSSL), on a fixed set of event-loop threads.
//
// A connection is handed to one loop when it is accepted and lives there; its calls'
// handlers and callbacks run on that loop (see call.h). Use: Register the methods,
// Listen, Start, and at the end Shutdown, each from one controlling thread (never from
// a loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "transport/call.h"
#include "transport/limits.h"
#include "utilz/error.h"

namespace transport {

struct ServerOptions {
  // Event-loop threads; 0: one per core.
  size_t loops = 0;
  // How long accepting pauses when accept fails (the process is out of descriptors, or
  // worse). Accepting always resumes after it. Out of descriptors with a connection
  // waiting, the idle connection (no stream) whose peer has been quiet longest is
  // closed and accepting resumes at once; without one the pause goes on.
  std::chrono::milliseconds acceptPause{100};
  // Connections open at once, over all listeners, and from one peer address (an IPv4
  // address, an IPv6 address in full). A connection past either is refused: accepted
  // and closed at once, after a GOAWAY ENHANCE_YOUR_CALM naming the limit on plaintext
  // listeners. maxConnections 0: derived at Start from the descriptor limit, see
  // MaxConnections; maxConnectionsPerAddress 0: no limit per address.
  size_t maxConnections = 0;
  size_t maxConnectionsPerAddress = 256;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Shuts down at once (Shutdown with a deadline of now) unless that was done.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `methodPath` ("/package.Service/Method") with `handler`; a later Register
  // of the same path replaces it. Before Start only. Calls to paths nobody registered
  // end with UNIMPLEMENTED.
  void Register(std::string methodPath, Handler handler, Requests requests = Requests::kOne);

  // Binds and listens on `host`:`port` (port 0: a free port the system picks) with
  // `options` for the connections accepted there. Returns the bound port. Before Start
  // only; may be called more than once. Errors: "failed to resolve host %s: %v",
  // "failed to listen on %s:%d: %v" (a port in use among them), the TLS material's
  // errors of NewServerContext wrapped in "invalid TLS material: %v", "server already
  // started".
  utilz::Result<int> Listen(const std::string& host, int port, const ListenOptions& options = {});

  // Starts the loops and accepting. Error: "server already started".
  utilz::Error Start();

  // Stops: accepting ends at once; every connection gets a first GOAWAY and a PING,
  // then the final GOAWAY, and closes once its streams have ended. Calls still open at
  // `deadline` are cancelled (their OnCancel runs) and their connections closed.
  // Returns once every connection is closed and the loops have stopped; later calls
  // return at once.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // What was refused so far, by reason. Any thread.
  Refusals RefusalCounts() const;

  // The limit of open connections in force from Start: options.maxConnections, or when
  // that is 0, RLIMIT_NOFILE's soft value at Start less a reserve of max(64, a tenth).
  // 0 before Start.
  size_t MaxConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
