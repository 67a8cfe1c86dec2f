#include "service/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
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
#include "service/grpc_call.h"
#include "service/handlers.h"
#include "service/health.h"
#include "service/interceptors.h"
#include "service/delivery_stream.h"
#include "service/metrics_http.h"
#include "service/reflection.h"
#include "service/tls.h"
#include "transport/server.h"
#include "utilz/logz.h"
#include "utilz/mutex.h"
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

// gRPC only logs why a listener could not be opened; keep its last error line.
// Never destroyed: gRPC's own threads may still log while the process exits.
struct GrpcErrorLog {
  utilz::Mutex mu;
  std::string last ABSL_GUARDED_BY(mu);
};
GrpcErrorLog& grpcErrors() {
  static GrpcErrorLog* log = new GrpcErrorLog();
  return *log;
}

void captureGrpcLog(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
  GrpcErrorLog& log = grpcErrors();
  utilz::MutexLock lock(log.mu);
  log.last = args->message;
}

// The reason in words from one of gRPC's error lines, which nest their causes in
// braces: the system's own error where there is one ("Address already in use"), else
// the line's first message without its status prefix ("Name or service not known").
std::string plainListenCause(const std::string& grpcError) {
  constexpr std::string_view kOsError = "os_error:\"";
  if (size_t at = grpcError.find(kOsError); at != std::string::npos) {
    at += kOsError.size();
    return grpcError.substr(at, grpcError.find('"', at) - at);
  }
  std::string cause = grpcError.substr(0, grpcError.find(" {"));
  const size_t colon = cause.find(':');
  if (colon != std::string::npos &&
      std::all_of(cause.begin(), cause.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
    cause.erase(0, colon + 1);
  }
  return cause.empty() ? grpcError : cause;
}

[[noreturn]] void fatal(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", local, msg);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

// Takes server reflection off a server.
class WithoutReflection : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    std::erase_if(*plugins, [](const auto& p) { return p->name() == "proto_server_reflection"; });
  }
};

}  // namespace

std::unique_ptr<grpc::Server> BuildServer(const std::string& address,
                                          const std::optional<TLSConfig>& tls,
                                          grpc::Service* service, int* selectedPort,
                                          bool reflection, const TransportOptions& transport) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (tls) {
    grpc::SslServerCredentialsOptions opts(
        tls->requireClientCert ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                               : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    opts.pem_key_cert_pairs.push_back({tls->privateKeyPEM, tls->certChainPEM});
    if (tls->requireClientCert) opts.pem_root_certs = tls->clientCAPEM;
    creds = grpc::SslServerCredentials(opts);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  // The standard health service: SERVING while the relay serves, NOT_SERVING from the
  // first moment of a stop.
  grpc::EnableDefaultHealthCheckService(true);
  // The reflection library registers its plugin for every server once it is loaded.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  if (!reflection) builder.SetOption(std::make_unique<WithoutReflection>());
  *selectedPort = 0;
  builder.AddListeningPort(address, creds, selectedPort);
  builder.RegisterService(service);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 300000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 25000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 10000);
  // What a connection costs while it waits. gRPC starts every connection's reads at
  // this size and adapts it to what arrives; from a first chunk above 12 KiB on it
  // reads into 64 KiB blocks, which every connection then holds.
  builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE, transport.readChunkBytes);
  // The buffer every TLS connection keeps for sealing records is one record long.
  if (tls) builder.AddChannelArgument(GRPC_ARG_TSI_MAX_FRAME_SIZE, transport.tlsFrameBytes);
  // Bytes gRPC collects for one write to the socket (not held while a connection idles).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 32768);
  // Without this a second relay could bind the same port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (*selectedPort == 0) server.reset();
  return server;
}

Frontend::Frontend() : open_(std::make_shared<std::atomic<bool>>(false)) {}

void Frontend::Open() { open_->store(true, std::memory_order_release); }

Dispatch Frontend::GatedMessaging(bool offloadClusterCalls) const {
  Dispatch gated;
  const Dispatch messaging = MessagingDispatch();
  for (const auto& [path, method] : messaging.Methods()) {
    // KnockKnock never touches the shared store.
    const bool offload = offloadClusterCalls && path != methodPath("KnockKnock");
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

// The messaging service on libgrpc++'s server.
class GrpcFrontend final : public Frontend {
 public:
  static utilz::Result<std::unique_ptr<Frontend>> Listen(const std::string& host,
                                                         const std::string& port,
                                                         const std::optional<TLSConfig>& tls,
                                                         const ServeOptions& options) {
    gpr_set_log_function(captureGrpcLog);
    const std::string address = host + ":" + port;
    if (tls) {
      if (utilz::Error err = RestrictToTLS13()) return err;
    }
    std::unique_ptr<GrpcFrontend> f(new GrpcFrontend());
    f->service_ =
        std::make_unique<GrpcDispatchService>(f->GatedMessaging(/*offloadClusterCalls=*/false));
    f->server_ = BuildServer(address, tls, f->service_.get(), &f->port_, options.reflection,
                             options.transport);
    if (!f->server_) {
      GrpcErrorLog& log = grpcErrors();
      utilz::MutexLock lock(log.mu);
      return utilz::Error::New(log.last.empty() ? "could not open " + address
                                                : address + ": " + plainListenCause(log.last));
    }
    f->SetServing(false);
    return std::unique_ptr<Frontend>(std::move(f));
  }

  int Port() const override { return port_; }
  void SetServing(bool serving) override {
    if (auto* health = server_->GetHealthCheckService()) health->SetServingStatus(serving);
  }
  void Stop(std::chrono::steady_clock::time_point deadline) override {
    const auto left = deadline - std::chrono::steady_clock::now();
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }

 private:
  GrpcFrontend() = default;

  std::unique_ptr<GrpcDispatchService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// The messaging service on the relay's own server.
class NativeFrontend final : public Frontend {
 public:
  static utilz::Result<std::unique_ptr<Frontend>> Listen(const std::string& host,
                                                         const std::string& port,
                                                         const std::optional<TLSConfig>& tls,
                                                         const ServeOptions& options) {
    int number = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
      return utilz::Error::New(fmt::format("{}:{}: invalid port", host, port));
    }
    std::unique_ptr<NativeFrontend> f(new NativeFrontend(options.server));
    Dispatch methods = f->GatedMessaging(/*offloadClusterCalls=*/true);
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
    if (!bound.ok()) return listenFailure(host, port, bound.error());
    f->port_ = bound.value();
    if (utilz::Error err = f->server_.Start()) return err;
    utilz::Logp("gRPC", fmt::format("Serving gRPC with the relay's own server: at most {} "
                                    "connections",
                                    f->server_.MaxConnections()));
    return std::unique_ptr<Frontend>(std::move(f));
  }

  int Port() const override { return port_; }
  void SetServing(bool serving) override { health_.SetServing(serving); }
  void Stop(std::chrono::steady_clock::time_point deadline) override {
    // Watches would otherwise hold their connections until the deadline.
    health_.SetServing(false);
    health_.EndWatches();
    server_.Shutdown(deadline);
  }
  transport::Refusals RefusalCounts() const override { return server_.RefusalCounts(); }

 private:
  explicit NativeFrontend(const transport::ServerOptions& options)
      : health_(/*serving=*/false), server_(options) {}

  // The transport's listen errors as the relay words them: "HOST:PORT: why".
  static utilz::Error listenFailure(const std::string& host, const std::string& port,
                                    const utilz::Error& err) {
    std::string text = err.message();
    for (std::string_view prefix : {"failed to listen on ", "failed to resolve host "}) {
      if (text.rfind(prefix, 0) != 0) continue;
      text.erase(0, prefix.size());
      if (prefix.back() == ' ' && prefix.find("resolve") != std::string_view::npos) {
        // "HOST: why" gains the port.
        const size_t colon = text.find(": ");
        if (colon != std::string::npos) text.insert(colon, ":" + port);
      }
      return utilz::Error::New(text);
    }
    return utilz::Error::New(fmt::format("{}:{}: {}", host, port, text));
  }

  HealthService health_;
  transport::Server server_;
  int port_ = 0;
};

}  // namespace

utilz::Result<std::unique_ptr<Frontend>> Frontend::Listen(const std::string& host,
                                                          const std::string& port,
                                                          const std::optional<TLSConfig>& tls,
                                                          const ServeOptions& options) {
  ResetGuessLimiter();
  if (options.transportKind == TransportKind::kNative) {
    return NativeFrontend::Listen(host, port, tls, options);
  }
  return GrpcFrontend::Listen(host, port, tls, options);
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
