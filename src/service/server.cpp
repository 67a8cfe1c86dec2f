#include "service/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "bloc/cluster.h"
#include "bloc/glob_cfg.h"
#include "service/handlers.h"
#include "service/health.h"
#include "service/interceptors.h"
#include "service/delivery_stream.h"
#include "service/metrics_http.h"
#include "service/reflection.h"
#include "service/tls.h"
#include "transport/server.h"
#include "utilz/logz.h"
#include "utilz/systemd.h"
#include "utilz/timer.h"

namespace service {

namespace {

constexpr std::chrono::seconds kShutdownTimeout{10};

// Signals arrive through a pipe read by the main thread. The handler stays installed
// after the first signal, so later ones neither kill the process nor start anything.
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

void subscribeSignals() {
  if (signalPipe[0] < 0) {
    if (::pipe(signalPipe) != 0) std::abort();
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the read below must return (EINTR) so that a runtime which defers
  // handlers to its own safe points (ThreadSanitizer does) gets to run ours.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The signal's number; 0 when woken by wakeSignalWaiter.
int waitForSignal() {
  unsigned char b = 0;
  while (::read(signalPipe[0], &b, 1) != 1) {
  }
  return b;
}

void wakeSignalWaiter() {
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

[[noreturn]] void fatal(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", local, msg);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace

Frontend::Frontend(const transport::ServerOptions& options)
    : open_(std::make_shared<std::atomic<bool>>(false)),
      health_(/*serving=*/false),
      server_(options) {}

Dispatch Frontend::gatedMessaging() const {
  Dispatch gated;
  const Dispatch messaging = MessagingDispatch();
  for (const auto& [path, method] : messaging.Methods()) {
    // KnockKnock never touches the shared store.
    const bool offload = path != methodPath("KnockKnock");
    gated.Add(path, method.requests,
              [open = open_, handler = method.handler, offload](
                  std::shared_ptr<transport::Call> call, std::string request) {
                if (!open->load(std::memory_order_acquire)) {
                  call->Finish({transport::kUnavailable, "starting"});
                  return;
                }
                // In a cluster a call may wait for Redis, which an event loop must not.
                if (offload && bloc::CurrentCluster() != nullptr) {
                  utilz::Go([handler, call = std::move(call),
                             request = std::move(request)]() mutable {
                    handler(std::move(call), std::move(request));
                  });
                  return;
                }
                handler(std::move(call), std::move(request));
              });
  }
  return gated;
}

namespace {

// The transport's listen errors as the relay words them: "HOST:PORT: why".
utilz::Error listenFailure(const std::string& port, const utilz::Error& err) {
  std::string text = err.message();
  constexpr std::string_view kListen = "failed to listen on ";
  constexpr std::string_view kResolve = "failed to resolve host ";
  if (text.rfind(kListen, 0) == 0) {
    text.erase(0, kListen.size());
  } else if (text.rfind(kResolve, 0) == 0) {
    // "HOST: why" gains the port.
    text.erase(0, kResolve.size());
    const size_t colon = text.find(": ");
    if (colon != std::string::npos) text.insert(colon, ":" + port);
  }
  return utilz::Error::New(text);
}

}  // namespace

utilz::Result<std::unique_ptr<Frontend>> Frontend::Listen(const std::string& host,
                                                          const std::string& port,
                                                          const std::optional<TLSConfig>& tls,
                                                          const ServeOptions& options) {
  ResetGuessLimiter();
  int number = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
    return utilz::Error::New(fmt::format("{}:{}: invalid port", host, port));
  }
  std::unique_ptr<Frontend> f(new Frontend(options.server));
  Dispatch methods = f->gatedMessaging();
  f->health_.AddTo(methods);
  if (options.reflection) AddReflection(methods, ServiceNames(methods));
  for (const auto& [path, method] : methods.Methods()) {
    f->server_.Register(path, method.handler, method.requests);
  }
  transport::ListenOptions listen = options.limits;
  listen.maxMessageBytes = kMaxMessageBytes;
  if (tls) {
    listen.tls = transport::TlsOptions{
        .certChainPEM = tls->certChainPEM,
        .privateKeyPEM = tls->privateKeyPEM,
        .clientCAPEM = tls->requireClientCert ? tls->clientCAPEM : std::string(),
        .ticketSecret = TicketSecretOfKey(tls->privateKeyPEM),
    };
  }
  utilz::Result<int> bound = f->server_.Listen(host, number, listen);
  if (listen.tls) {
    for (std::string* secret : {&listen.tls->privateKeyPEM, &listen.tls->ticketSecret}) {
      OPENSSL_cleanse(secret->data(), secret->size());
    }
  }
  if (!bound.ok()) return listenFailure(port, bound.error());
  f->port_ = bound.value();
  if (utilz::Error err = f->server_.Start()) return err;
  utilz::Logp("gRPC", fmt::format("At most {} connections at once", f->server_.MaxConnections()));
  return f;
}

void Frontend::Stop(std::chrono::steady_clock::time_point deadline) {
  // Watches would otherwise hold their connections until the deadline.
  health_.SetServing(false);
  health_.EndWatches();
  server_.Shutdown(deadline);
}

void shutdownWithTimeout(Frontend& frontend, std::chrono::milliseconds timeout) {
  constexpr std::string_view kTag = "SHUTDOWN";
  const int64_t shown = std::chrono::round<std::chrono::seconds>(timeout).count();
  utilz::Logp(kTag, fmt::format("Starting graceful shutdown (timeout: {}s)", shown));

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::promise<void> stopped;
  std::future<void> serverStopped = stopped.get_future();
  // Stop(deadline) drains until the deadline, then cancels what still runs (the hard
  // stop of the forced path) and returns once every call has ended.
  std::thread stopper([&] {
    frontend.Stop(deadline);
    stopped.set_value();
  });
  // The core's clean-up runs once, here, after the server has stopped on either path.
  if (serverStopped.wait_until(deadline) == std::future_status::ready) {
    bloc::Shutdown();
    utilz::Logp(kTag, "Graceful shutdown completed successfully");
  } else {
    utilz::Logp(kTag,
                fmt::format("Graceful shutdown timeout ({}s) exceeded, forcing shutdown", shown));
    serverStopped.wait();
    bloc::Shutdown();
  }
  stopper.join();
  utilz::Logp(kTag, "Server shutdown complete");
}

utilz::Error StartService(const std::string& host, const std::string& port,
                          const std::optional<TLSConfig>& tls, const ServeOptions& options,
                          const std::function<utilz::Error()>& prepare) {
  // Every connection is a descriptor: the soft limit (often 1024) goes up to the hard
  // one, from which the connection limit is derived.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  utilz::Result<std::unique_ptr<Frontend>> listening = Frontend::Listen(host, port, tls, options);
  if (!listening.ok()) fatal("failed to listen: " + listening.error().message());
  std::unique_ptr<Frontend> frontend = std::move(listening).value();
  MetricsServer metrics;
  if (!options.metricsAddress.empty()) {
    Frontend* f = frontend.get();
    if (utilz::Error err =
            metrics.Start(options.metricsAddress, [f] { return f->RefusalCounts(); })) {
      frontend->Stop(std::chrono::steady_clock::now());
      bloc::Shutdown();
      fatal(fmt::format("failed to serve metrics: {}", err.message()));
    }
    const std::string shown = options.metricsAddress.substr(0, options.metricsAddress.rfind(':'));
    utilz::Logp("metrics",
                fmt::format("Serving metrics on http://{}:{}/metrics", shown, metrics.Port()));
    if (ListensOnEveryAddress(options.metricsAddress)) {
      utilz::Logp("metrics",
                  "Warning: the metrics endpoint listens on every address; anyone who reaches "
                  "this machine can read the relay's figures (use 127.0.0.1 or a management "
                  "network)");
    }
  }
  subscribeSignals();
  if (prepare) {
    if (utilz::Error err = prepare()) {
      frontend->Stop(std::chrono::steady_clock::now());
      metrics.Stop();
      return err;
    }
  }
  frontend->Open();
  frontend->SetServing(true);

  utilz::Logp("gRPC", tls ? "TLS enabled" : "TLS disabled (legacy/insecure mode)");
  utilz::Logp("gRPC", fmt::format("Server starting on {}:{}", host, port));
  utilz::NotifyReady();
  utilz::StartWatchdog();

  int sig = waitForSignal();
  utilz::Logp("SHUTDOWN",
              fmt::format("Received signal: {} - initiating graceful shutdown", signalName(sig)));
  utilz::NotifyStopping();
  // From here a second signal cuts the drain short.
  std::thread second([&] {
    int again = waitForSignal();
    if (again == 0) return;  // the stop finished first
    if (AbortDrain()) {
      utilz::Logp("SHUTDOWN", fmt::format("Received signal: {} again - stopping at once",
                                          signalName(again)));
    } else {
      // The last calls already have their deadline; the stop goes on as it is.
      utilz::Logp("SHUTDOWN", fmt::format("Received signal: {} again - already stopping",
                                          signalName(again)));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  frontend->SetServing(false);
  size_t drained = DrainDeliveryStreams(options.drainTime);
  if (drained > 0) {
    utilz::Logp("SHUTDOWN", fmt::format("Ended {} delivery streams", drained));
  }
  // What is left of the bound, to the millisecond (whole seconds rounded up carried the
  // stop up to a second past it).
  const auto left = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(std::chrono::seconds(1)),
                               std::chrono::milliseconds(kShutdownTimeout));
  shutdownWithTimeout(*frontend, DrainAborted() ? std::chrono::milliseconds(0) : left);
  utilz::StopWatchdog();
  metrics.Stop();
  wakeSignalWaiter();
  second.join();
  return {};
}

}  // namespace service
