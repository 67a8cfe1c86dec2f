#include "cluster/redis.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <poll.h>

#include <charconv>
#include <utility>

namespace cluster {

std::string Address::Text() const { return fmt::format("{}:{}", host, port); }

utilz::Result<std::vector<Address>> ParseAddresses(std::string_view list) {
  std::vector<Address> out;
  size_t start = 0;
  // An empty list still yields one empty item, and a trailing comma yields a final empty one; both
  // fail the scheme check rather than being skipped.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view kScheme = "redis://";
    auto bad = [&](std::string_view why) {
      return utilz::Error::New(fmt::format("invalid cluster address \"{}\": {}", item, why));
    };
    if (!item.starts_with(kScheme)) return bad("want redis://HOST:PORT");
    std::string_view hostPort = item.substr(kScheme.size());
    if (!hostPort.empty() && hostPort.back() == '/') hostPort.remove_suffix(1);
    // rfind splits at the last colon, so "[::1]:6379" gives host "[::1]" and port "6379"; colon 0
    // means an empty host.
    size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad("want redis://HOST:PORT");
    Address a;
    a.host = std::string(hostPort.substr(0, colon));
    // Brackets are stripped only around a non-empty inner host, so "[]" stays as written.
    if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') {
      a.host = a.host.substr(1, a.host.size() - 2);
    }
    std::string_view port = hostPort.substr(colon + 1);
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    // The end-pointer check rejects trailing text such as "6379x"; an empty port fails from_chars
    // itself.
    if (ec != std::errc() || p != port.data() + port.size() || a.port <= 0 || a.port > 65535) {
      return bad("the port must be a number from 1 to 65535");
    }
    // Duplicates are compared after bracket stripping, so "[::1]:1" and a second "[::1]:1"
    // collide.
    for (const Address& seen : out) {
      if (seen.host == a.host && seen.port == a.port) return bad("named twice");
    }
    out.push_back(std::move(a));
    if (end == list.size()) break;
  }
  if (out.empty()) return utilz::Error::New("no cluster address given");
  return out;
}

// Anything unparsable, such as "4x", an error or an array, gives 0, indistinguishable from a real
// zero.
long long Reply::AsInteger() const {
  if (type == Type::kInteger) return integer;
  if (type == Type::kString || type == Type::kStatus) {
    long long v = 0;
    auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
    if (ec == std::errc() && p == str.data() + str.size()) return v;
  }
  return 0;
}

namespace {

// Types not listed, such as nil, come back as a default-constructed Reply.
Reply copyReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// True when an idle connection's socket has something to read: with no reply owed,
// that is the server closing it (a restart, a timeout on its side).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A poll error (-1) or a hang-up also counts as closed, which makes the caller redial.
  return ::poll(&p, 1, 0) != 0;
}

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  // For example 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

struct Pool::Conn {
  redisContext* ctx = nullptr;
  ~Conn() {
    if (ctx) redisFree(ctx);
  }
  // The context's error as text, then the context is dropped.
  std::string fail() {
    std::string why = ctx && ctx->errstr[0] ? ctx->errstr : "connection lost";
    if (ctx) redisFree(ctx);
    ctx = nullptr;
    return why;
  }
};

Pool::Pool(Address address, size_t size, ConnectOptions options)
    : address_(std::move(address)), options_(options), size_(size == 0 ? 1 : size) {}

Pool::~Pool() = default;

std::unique_ptr<Pool::Conn> Pool::take() {
  utilz::MutexLock lock(mu_);
  while (idle_.empty() && out_ >= size_) freed_.wait(lock);
  ++out_;
  if (idle_.empty()) return std::make_unique<Conn>();
  std::unique_ptr<Conn> c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void Pool::give(std::unique_ptr<Conn> c) {
  {
    utilz::MutexLock lock(mu_);
    --out_;
    // A connection whose context was dropped is discarded, but the slot is still freed so a waiter
    // can dial a new one.
    if (c->ctx) idle_.push_back(std::move(c));
  }
  freed_.notify_one();
}

utilz::Result<std::vector<Reply>> Pool::Pipeline(const std::vector<Command>& commands) {
  std::unique_ptr<Conn> c = take();
  auto failed = [&](std::string why) -> utilz::Result<std::vector<Reply>> {
    std::string text = fmt::format("redis {}: {}", address_.Text(), why);
    // After fail() the context is null, so give frees the slot and discards this connection.
    give(std::move(c));
    // The other idle connections are likely as dead as this one: dial afresh.
    utilz::MutexLock lock(mu_);
    idle_.clear();
    return utilz::Error::New(std::move(text));
  };
  // Checked before reuse so a batch is not written into a socket the server has already closed.
  if (c->ctx && closedByPeer(c->ctx->fd)) c->fail();
  if (!c->ctx) {
    c->ctx = redisConnectWithTimeout(address_.host.c_str(), address_.port,
                                     toTimeval(options_.connectTimeout));
    if (!c->ctx || c->ctx->err) return failed(c->fail());
    redisSetTimeout(c->ctx, toTimeval(options_.commandTimeout));
    redisEnableKeepAlive(c->ctx);
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Command& cmd : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Appending only buffers the command; passing lengths keeps binary arguments intact.
    if (redisAppendCommandArgv(c->ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return failed(c->fail());
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // A failure here loses the whole batch, though the server may already have run the earlier
    // commands.
    if (redisGetReply(c->ctx, &raw) != REDIS_OK || raw == nullptr) return failed(c->fail());
    replies.push_back(copyReply(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  give(std::move(c));
  return replies;
}

utilz::Result<Reply> Pool::Call(const Command& command) {
  auto r = Pipeline({command});
  if (!r.ok()) return r.error();
  return std::move(r.value().front());
}

uint16_t KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    // An empty tag "{}" is ignored and the whole key is hashed; "{u1}.a" and "{u1}.b" share a
    // slot.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0.
  uint16_t crc = 0;
  for (unsigned char ch : key) {
    crc ^= static_cast<uint16_t>(ch) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc % kSlots;
}

}  // namespace cluster
