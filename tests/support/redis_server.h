// A redis-server of the test's own on a free loopback port, with its files in a folder
// the test names: append-only file on and fsync at every write, as the relay's cluster
// wants it. It can be stopped (SIGTERM, or SIGKILL) and started again on the same files.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cluster/redis.h"
#include "tests/support/relay_process.h"

namespace testsupport {

class RedisServer {
 public:
  explicit RedisServer(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  ~RedisServer() { Stop(SIGKILL); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (on the port of its last run, if it had one) and waits until it
  // answers; false when it does not within a few seconds.
  bool Start() {
    if (port_ == 0) port_ = freePort();
    std::vector<std::string> args = {"redis-server",  "--port",          std::to_string(port_),
                                     "--bind",        "127.0.0.1",       "--dir",
                                     dir_.string(),   "--save",          "",
                                     "--appendonly",  "yes",             "--appendfsync",
                                     "always",        "--daemonize",     "no",
                                     "--logfile",     (dir_ / "redis.log").string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return false;
    }
    cluster::Pool probe(Address(), 1, {std::chrono::milliseconds(200),
                                       std::chrono::milliseconds(1000)});
    for (int i = 0; i < 100; ++i) {
      auto r = probe.Call({"PING"});
      if (r.ok() && r.value().str == "PONG") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Stops the server with `sig` and waits for it to exit.
  void Stop(int sig = SIGTERM) {
    if (pid_ == 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  cluster::Address Address() const { return {"127.0.0.1", port_}; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace testsupport
