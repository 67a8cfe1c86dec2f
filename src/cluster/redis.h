// Talking to Redis: addresses, replies, pooled connections, and where a key lives.
//
// Every call is a pipeline: all its commands go out in one write and their replies
// come back in one read, so a batch costs one round trip whatever its size. A
// connection that fails is dropped and a later call dials again; a pipeline that
// failed half way is reported as an error and never sent a second time, because the
// commands that reached Redis cannot be told from those that did not.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/mutex.h"

struct redisContext;

namespace cluster {

struct Address {
  std::string host;
  int port = 0;
  std::string Text() const;  // "host:port"
};

// "redis://HOST:PORT[,redis://HOST:PORT...]": each address once, in the order given.
utilz::Result<std::vector<Address>> ParseAddresses(std::string_view list);

// A command and its arguments, each sent as a binary-safe bulk string.
using Command = std::vector<std::string>;

// One reply, copied out of the client library's.
struct Reply {
  enum class Type { kNil, kString, kInteger, kArray, kStatus, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus and kError
  long long integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::kError; }
  bool IsNil() const { return type == Type::kNil; }
  // The reply as a number: an integer, or a string holding one; 0 otherwise.
  long long AsInteger() const;
};

struct ConnectOptions {
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds commandTimeout{5000};
};

// A fixed number of connections to one Redis server; a call takes a free one (or waits
// for one) for the length of its pipeline.
class Pool {
 public:
  Pool(Address address, size_t size, ConnectOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends `commands` in one pipeline; their replies in order. A reply of Redis's own
  // that is an error (a script that failed, a wrong type) is a reply; only a transport
  // failure is an error here.
  utilz::Result<std::vector<Reply>> Pipeline(const std::vector<Command>& commands);
  utilz::Result<Reply> Call(const Command& command);

  const Address& address() const { return address_; }

 private:
  struct Conn;
  std::unique_ptr<Conn> take();
  void give(std::unique_ptr<Conn> c);

  const Address address_;
  const ConnectOptions options_;
  const size_t size_;
  utilz::Mutex mu_;
  utilz::CondVar freed_;
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(mu_);
  size_t out_ ABSL_GUARDED_BY(mu_) = 0;  // connections taken by calls
};

// The hash slot of `key` as Redis Cluster computes it: CRC16 (XMODEM) of the key's hash
// tag (the text between the first '{' and the next '}', when not empty) or of the whole
// key, modulo 16384.
uint16_t KeySlot(std::string_view key);
inline constexpr uint32_t kSlots = 16384;

// Which of `shards` servers holds `slot`: the slots are split into equal contiguous
// ranges, in the order the servers were named, as a fresh Redis Cluster assigns them.
inline size_t ShardOfSlot(uint16_t slot, size_t shards) {
  return static_cast<size_t>(slot) * shards / kSlots;
}

}  // namespace cluster
