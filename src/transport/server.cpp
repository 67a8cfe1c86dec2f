#include "transport/server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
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
// Connections refused for a limit log this often at most, per limit.
constexpr std::chrono::seconds kLimitLogInterval{1};

using Clock = std::chrono::steady_clock;

// Accept failures that mean "no descriptor", which closing a connection gives back.
bool outOfDescriptors(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// The connections the descriptor limit leaves room for. The reserve: 64 covers what the
// rest of the process holds whatever the load (standard streams, the loops' epoll,
// eventfd and timerfd, the listeners, the store's files, the cluster's links, the
// logs); a tenth of the limit, when that is more, covers what grows with it (files and
// sockets the store and the cluster open in bursts), so that the limit refuses a
// connection cleanly before accept, or anything else in the process, runs out.
size_t derivedMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  const size_t soft = static_cast<size_t>(rl.rlim_cur);
  const size_t reserve = std::max<size_t>(64, soft / 10);
  return soft > reserve ? soft - reserve : 1;
}

// The address a peer is counted under: an IPv4 peer on an IPv6 socket as IPv4.
asio::ip::address countedAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

enum class Limit { kConnections, kAddress };

// What a plaintext connection refused for `limit` gets before the close: the server's
// preface (an empty SETTINGS) and GOAWAY ENHANCE_YOUR_CALM, last stream 0, with the
// limit as its debug data.
std::string refusalFrames(Limit limit) {
  const std::string_view debug =
      limit == Limit::kConnections ? "too_many_connections" : "too_many_connections_from_address";
  const size_t length = 8 + debug.size();
  std::string out(9 + 9 + 8, '\0');  // two frame headers and GOAWAY's fixed fields
  out[3] = 4;                        // SETTINGS, no entries
  out[9] = static_cast<char>(length >> 16);
  out[10] = static_cast<char>(length >> 8);
  out[11] = static_cast<char>(length);
  out[12] = 7;     // GOAWAY, stream 0, last stream 0
  out[25] = 0x0b;  // ENHANCE_YOUR_CALM
  out += debug;
  return out;
}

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
    bool paused = false;  // accept failed; the pause timer (or an eviction) resumes it
    Clock::time_point lastPauseLog{};
  };

  // The rate-limited line of one limit. The first loop's.
  struct LimitLog {
    Clock::time_point last{};
    uint64_t refused = 0;  // since the last line
  };

  // Choosing an idle connection to close when accept runs out of descriptors: the one
  // whose peer has been quiet longest, over every loop. The first loop's.
  struct Eviction {
    size_t answersDue = 0;
    Slot* slot = nullptr;
    std::weak_ptr<Connection> conn;
    Clock::time_point lastRead = Clock::time_point::max();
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
    if (ec && outOfDescriptors(ec) && !connectionWaiting(l)) {
      // Linux's accept takes a descriptor before it looks for a connection, so with none
      // left it fails with nobody waiting too (asio tries it at once). Nobody is refused
      // yet: wait for somebody, or the pause (asio may miss a connection that comes
      // between the look and the wait).
      pause(l);
      l->acceptor.async_wait(asio::socket_base::wait_read, [this, l](std::error_code e) {
        if (!e) resume(l);
      });
      return;
    }
    if (ec) {
      // Out of descriptors, or an error nobody expects: accepting again at once would
      // only spin, so it pauses and always resumes. Out of descriptors, closing an idle
      // connection gives one back and resumes it sooner.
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
      pause(l);
      if (outOfDescriptors(ec)) evictIdle();
      return;
    }
    std::error_code peerError;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) {  // gone already
      socket.close(peerError);
      accept(l);
      return;
    }
    const asio::ip::address address = countedAddress(peer.address());
    std::optional<Limit> refused;
    {
      utilz::MutexLock lock(mu);
      auto at = perAddress.find(address);
      if (open >= maxConnections) {
        refused = Limit::kConnections;
      } else if (options.maxConnectionsPerAddress > 0 && at != perAddress.end() &&
                 at->second >= options.maxConnectionsPerAddress) {
        refused = Limit::kAddress;
      } else {
        ++open;
        ++perAddress[address];
      }
    }
    if (refused) {
      refuse(l, std::move(socket), *refused, peer);
    } else {
      slot->loop->Post([this, l, slot, address, socket = std::move(socket)]() mutable {
        adopt(l, slot, address, std::move(socket));
      });
    }
    accept(l);
  }

  // Whether a connection waits to be accepted on `l`.
  static bool connectionWaiting(Listener* l) {
    pollfd p{l->acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // On the first loop: accepting stops for acceptPause at most.
  void pause(Listener* l) {
    l->paused = true;
    l->pause.expires_after(options.acceptPause);
    l->pause.async_wait([this, l](std::error_code e) {
      if (!e) resume(l);
    });
  }

  // On the first loop: accepting again after a pause, once.
  void resume(Listener* l) {
    if (l->closed || !l->paused) return;
    l->paused = false;
    l->pause.cancel();
    std::error_code ec;
    l->acceptor.cancel(ec);  // a wait for a connection
    accept(l);
  }

  // On the first loop. Closes the connection refused for `limit`, on a plaintext
  // listener after saying why (a single write the socket's buffer takes whole).
  void refuse(Listener* l, asio::ip::tcp::socket socket, Limit limit,
              const asio::ip::tcp::endpoint& peer) {
    const bool total = limit == Limit::kConnections;
    // Counted before the client can see the close.
    RefusalCounters::Add(total ? refusals.connectionLimit : refusals.addressLimit);
    if (!l->tls) {
      const std::string frames = refusalFrames(limit);
      (void)::send(socket.native_handle(), frames.data(), frames.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::error_code ec;
    socket.close(ec);
    // Refusals mean an attack or a limit set too low, which the operator must see at
    // every level, so the line is Logp, at most one a second per limit, with the count
    // since the last. The peer's address stays out of it (the relay does not log its
    // users' addresses at the levels that are always on) and goes to the Logd line.
    LimitLog& log = total ? connectionLimitLog : addressLimitLog;
    ++log.refused;
    const Clock::time_point now = Clock::now();
    if (now - log.last < kLimitLogInterval) return;
    log.last = now;
    const uint64_t count = std::exchange(log.refused, 0);
    if (total) {
      utilz::Logp(kTag, fmt::format("refused {} connection(s) on {}: {} open, the maximum "
                                    "(maxConnections)",
                                    count, l->address, maxConnections));
    } else {
      utilz::Logp(kTag, fmt::format("refused {} connection(s) on {}: their peer address had {} "
                                    "open, the maximum (maxConnectionsPerAddress)",
                                    count, l->address, options.maxConnectionsPerAddress));
    }
    utilz::Logd(kTag, "refused the connection from {} on {}: {}", peer.address().to_string(),
                l->address, total ? "maxConnections" : "maxConnectionsPerAddress");
  }

  // On the first loop, when accept ran out of descriptors: asks every loop for its
  // idle connection whose peer has been quiet longest, closes the quietest of them and
  // resumes the paused listeners. Without an idle connection the pauses go on.
  void evictIdle() {
    if (eviction || acceptStopped) return;
    eviction = std::make_unique<Eviction>();
    eviction->answersDue = slots.size();
    for (auto& s : slots) {
      Slot* slot = s.get();
      slot->loop->Post([this, slot] {
        std::weak_ptr<Connection> quietest;
        Clock::time_point lastRead = Clock::time_point::max();
        if (!slot->stopping) {
          for (auto& [raw, conn] : slot->connections) {
            if (conn->Idle() && conn->LastRead() < lastRead) {
              quietest = conn;
              lastRead = conn->LastRead();
            }
          }
        }
        acceptLoop().Post(
            [this, slot, quietest, lastRead] { evictionAnswer(slot, quietest, lastRead); });
      });
    }
  }

  // On the first loop: one loop's answer.
  void evictionAnswer(Slot* slot, std::weak_ptr<Connection> conn, Clock::time_point lastRead) {
    Eviction& e = *eviction;
    if (lastRead < e.lastRead) {
      e.slot = slot;
      e.conn = std::move(conn);
      e.lastRead = lastRead;
    }
    if (--e.answersDue > 0) return;
    Slot* victimSlot = e.slot;
    std::weak_ptr<Connection> victim = std::move(e.conn);
    if (!victimSlot || acceptStopped) {
      eviction.reset();
      return;
    }
    victimSlot->loop->Post([this, victimSlot, victim] {
      std::shared_ptr<Connection> c = victim.lock();
      if (c && c->Idle() && !victimSlot->stopping) {
        RefusalCounters::Add(refusals.idleEvictions);
        utilz::Logd(
            kTag, "out of descriptors: closed an idle connection, quiet for {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c->LastRead())
                .count());
        c->Abort();
      }
      acceptLoop().Post([this] {
        eviction.reset();
        for (auto& l : listeners) resume(l.get());
      });
    });
  }

  // On the slot's loop.
  void adopt(Listener* l, Slot* slot, const asio::ip::address& address,
             asio::ip::tcp::socket socket) {
    auto conn = std::make_shared<Connection>(
        slot->loop, std::move(socket), l->context,
        [this, slot, address](Connection* c) { connectionClosed(slot, c, address); });
    slot->connections.emplace(conn.get(), conn);
    if (slot->stopping) {
      conn->Abort();
    } else {
      conn->Start();
    }
  }

  // On the slot's loop.
  void connectionClosed(Slot* slot, Connection* c, const asio::ip::address& address) {
    slot->connections.erase(c);
    utilz::MutexLock lock(mu);
    auto at = perAddress.find(address);
    if (at != perAddress.end() && --at->second == 0) perAddress.erase(at);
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
  size_t nextSlot = 0;                 // the first loop's
  std::unique_ptr<Eviction> eviction;  // the first loop's; the round under way
  bool acceptStopped = false;          // the first loop's
  LimitLog connectionLimitLog;         // the first loop's
  LimitLog addressLimitLog;            // the first loop's
  size_t maxConnections = 0;           // set by Start under mu, before accepting

  utilz::Mutex mu;
  utilz::CondVar allClosed;
  State state ABSL_GUARDED_BY(mu) = State::kNew;
  size_t open ABSL_GUARDED_BY(mu) = 0;  // accepted connections not closed yet
  // The open connections by peer address; an address without one has no entry.
  std::unordered_map<asio::ip::address, size_t> perAddress ABSL_GUARDED_BY(mu);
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
  // The key and the ticket secret live on in the TLS context only.
  if (l->context.options.tls) {
    std::string& key = l->context.options.tls->privateKeyPEM;
    OPENSSL_cleanse(key.data(), key.size());
    std::string& secret = l->context.options.tls->ticketSecret;
    OPENSSL_cleanse(secret.data(), secret.size());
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
    impl_->maxConnections =
        impl_->options.maxConnections > 0 ? impl_->options.maxConnections : derivedMaxConnections();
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
      impl_->acceptStopped = true;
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

size_t Server::MaxConnections() const {
  utilz::MutexLock lock(impl_->mu);
  return impl_->state == Impl::State::kNew ? 0 : impl_->maxConnections;
}

}  // namespace transport
