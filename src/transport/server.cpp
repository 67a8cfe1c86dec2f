#include "transport/server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transport/connection.h"
#include "transport/event_loop.h"
#include "transport/tls.h"
#include "utilz/logz.h"
#include "utilz/mutex.h"

namespace transport {

namespace {

constexpr std::string_view kTag = "transport";
// A listener out of descriptors logs this often at most.
constexpr std::chrono::seconds kPauseLogInterval{10};

using Clock = std::chrono::steady_clock;

// Accept failures that mean "no descriptor or buffer for now".
bool outOfResources(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  // One event loop and what lives on it. `connections` and `stopping` are the loop's.
  struct Slot {
    std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
    bool stopping = false;
  };

  // A listening socket; it lives on the first loop, which accepts for all of them.
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), pause(io) {}
    ListenerContext context;
    SslCtxPtr tls;
    std::string address;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer pause;
    // The first loop's:
    bool closed = false;
    Clock::time_point lastPauseLog{};
  };

  explicit Impl(ServerOptions o) : options(o) {
    const size_t n =
        options.loops > 0 ? options.loops : std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) slots.push_back(std::make_unique<Slot>());
  }

  EventLoop& acceptLoop() { return *slots.front()->loop; }

  void accept(Listener* l) {
    if (l->closed) return;
    Slot* slot = slots[nextSlot++ % slots.size()].get();
    l->acceptor.async_accept(slot->loop->Context(),
                             [this, l, slot](std::error_code ec, asio::ip::tcp::socket socket) {
                               onAccepted(l, slot, ec, std::move(socket));
                             });
  }

  void onAccepted(Listener* l, Slot* slot, std::error_code ec, asio::ip::tcp::socket socket) {
    if (l->closed) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, or an error nobody expects: accepting again at once would
      // only spin, so it pauses and always resumes.
      const Clock::time_point now = Clock::now();
      if (outOfResources(ec)) {
        RefusalCounters::Add(refusals.acceptPauses);
        if (now - l->lastPauseLog >= kPauseLogInterval) {
          l->lastPauseLog = now;
          utilz::Loge(kTag, fmt::format("accept on {} failed: {}; pausing accepts for {} ms",
                                        l->address, ec.message(), options.acceptPause.count()));
        }
      } else {
        utilz::Logd(kTag, "accept on {} failed: {}", l->address, ec.message());
      }
      l->pause.expires_after(options.acceptPause);
      l->pause.async_wait([this, l](std::error_code e) {
        if (!e) accept(l);
      });
      return;
    }
    {
      utilz::MutexLock lock(mu);
      ++open;
    }
    slot->loop->Post([this, l, slot, socket = std::move(socket)]() mutable {
      adopt(l, slot, std::move(socket));
    });
    accept(l);
  }

  // On the slot's loop.
  void adopt(Listener* l, Slot* slot, asio::ip::tcp::socket socket) {
    auto conn =
        std::make_shared<Connection>(slot->loop, std::move(socket), l->context,
                                     [this, slot](Connection* c) { connectionClosed(slot, c); });
    slot->connections.emplace(conn.get(), conn);
    if (slot->stopping) {
      conn->Abort();
    } else {
      conn->Start();
    }
  }

  // On the slot's loop.
  void connectionClosed(Slot* slot, Connection* c) {
    slot->connections.erase(c);
    utilz::MutexLock lock(mu);
    if (--open == 0) allClosed.notify_all();
  }

  // Runs `fn` on every connection of every loop, each on its loop.
  template <typename F>
  void forEachConnection(F fn) {
    for (auto& slot : slots) {
      Slot* s = slot.get();
      s->loop->Post([s, fn] {
        s->stopping = true;
        std::vector<std::shared_ptr<Connection>> conns;
        conns.reserve(s->connections.size());
        for (auto& [raw, conn] : s->connections) conns.push_back(conn);
        for (auto& conn : conns) fn(*conn);
      });
    }
  }

  // True when every connection closed before `deadline`.
  bool waitAllClosed(Clock::time_point deadline) {
    utilz::MutexLock lock(mu);
    while (open > 0) {
      if (deadline == Clock::time_point::max()) {
        allClosed.wait(lock);
      } else if (allClosed.wait_until(lock, deadline) == std::cv_status::timeout) {
        return open == 0;
      }
    }
    return true;
  }

  enum class State { kNew, kServing, kStopped };

  const ServerOptions options;
  MethodTable methods;
  RefusalCounters refusals;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::unique_ptr<Listener>> listeners;
  size_t nextSlot = 0;  // the first loop's

  utilz::Mutex mu;
  utilz::CondVar allClosed;
  State state ABSL_GUARDED_BY(mu) = State::kNew;
  size_t open ABSL_GUARDED_BY(mu) = 0;  // accepted connections not closed yet
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() { Shutdown(Clock::now()); }

void Server::Register(std::string methodPath, Handler handler, Requests requests) {
  utilz::MutexLock lock(impl_->mu);
  if (impl_->state != Impl::State::kNew) return;
  impl_->methods[std::move(methodPath)] = {std::move(handler), requests};
}

utilz::Result<int> Server::Listen(const std::string& host, int port, const ListenOptions& options) {
  {
    utilz::MutexLock lock(impl_->mu);
    if (impl_->state != Impl::State::kNew) return utilz::Error::New("server already started");
  }
  asio::io_context& io = impl_->acceptLoop().Context();
  std::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  const auto results = resolver.resolve(
      host, std::to_string(port),
      asio::ip::resolver_base::passive | asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) {
    return utilz::Error::New(
        fmt::format("failed to resolve host {}: {}", host, ec ? ec.message() : "no address"));
  }
  auto l = std::make_unique<Impl::Listener>(io);
  if (options.tls) {
    utilz::Result<SslCtxPtr> ctx = NewServerContext(*options.tls);
    if (!ctx.ok()) return utilz::Error::Wrap("invalid TLS material", ctx.error());
    l->tls = std::move(ctx).value();
  }
  const asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  l->address = fmt::format("{}:{}", host, port);
  auto failed = [&](const std::error_code& e) {
    return utilz::Error::New(fmt::format("failed to listen on {}: {}", l->address, e.message()));
  };
  if (l->acceptor.open(endpoint.protocol(), ec)) return failed(ec);
  l->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (l->acceptor.bind(endpoint, ec)) return failed(ec);
  if (l->acceptor.listen(asio::socket_base::max_listen_connections, ec)) return failed(ec);
  const int bound = l->acceptor.local_endpoint(ec).port();
  if (ec) return failed(ec);
  l->address = fmt::format("{}:{}", host, bound);
  l->context = ListenerContext{.options = options,
                               .tls = l->tls.get(),
                               .methods = &impl_->methods,
                               .refusals = &impl_->refusals};
  // The key lives on in the TLS context only.
  if (l->context.options.tls) {
    std::string& key = l->context.options.tls->privateKeyPEM;
    OPENSSL_cleanse(key.data(), key.size());
    l->context.options.tls.reset();
  }
  impl_->listeners.push_back(std::move(l));
  return bound;
}

utilz::Error Server::Start() {
  {
    utilz::MutexLock lock(impl_->mu);
    if (impl_->state != Impl::State::kNew) return utilz::Error::New("server already started");
    impl_->state = Impl::State::kServing;
  }
  for (auto& slot : impl_->slots) slot->loop->Start();
  for (auto& l : impl_->listeners) {
    Impl::Listener* listener = l.get();
    impl_->acceptLoop().Post([this, listener] { impl_->accept(listener); });
  }
  return {};
}

void Server::Shutdown(Clock::time_point deadline) {
  bool serving;
  {
    utilz::MutexLock lock(impl_->mu);
    if (impl_->state == Impl::State::kStopped) return;
    serving = impl_->state == Impl::State::kServing;
    impl_->state = Impl::State::kStopped;
  }
  if (serving) {
    impl_->acceptLoop().Post([this] {
      for (auto& l : impl_->listeners) {
        l->closed = true;
        std::error_code ec;
        l->acceptor.close(ec);
        l->pause.cancel();
      }
    });
    impl_->forEachConnection([](Connection& c) { c.Drain(); });
    if (!impl_->waitAllClosed(deadline)) {
      impl_->forEachConnection([](Connection& c) { c.Abort(); });
      impl_->waitAllClosed(Clock::time_point::max());
    }
  }
  for (auto& slot : impl_->slots) slot->loop->Stop();
  impl_->listeners.clear();
}

Refusals Server::RefusalCounts() const { return impl_->refusals.Snapshot(); }

}  // namespace transport
