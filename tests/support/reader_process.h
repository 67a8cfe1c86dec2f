// A delivery stream read by a process of its own (the stream_reader program), so that a
// test can freeze it (SIGSTOP), kill it mid-stream or run it in another network
// namespace, and still know exactly what it had received and acknowledged: the program
// reports every message and acknowledgement on a pipe as it happens. What it reported is
// kept as a StreamRecord (receiver.h), with the same waits as an in-process Receiver.
// The including target defines ORV_STREAM_READER_BIN, the program's path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/endpoint.h"
#include "tests/support/receiver.h"

extern char** environ;

namespace testsupport {

class ReaderProcess : public StreamRecord {
 public:
  struct Options {
    std::string target;  // HOST:PORT of the relay
    uint32_t client = 0;
    // Acknowledge the highest number seen after every this many messages; 0: never.
    int ackEvery = 0;
    // TLS: the PEM files the program reads (written into `dir`); none for legacy mode.
    const ClientTLS* tls = nullptr;
    std::filesystem::path dir;
    // Run inside this network namespace (`ip netns exec`); empty: this one.
    std::string netns;
  };

  explicit ReaderProcess(const Options& o) {
    std::vector<std::string> args;
    if (!o.netns.empty()) args = {"ip", "netns", "exec", o.netns};
    args.insert(args.end(), {ORV_STREAM_READER_BIN, "--target", o.target, "--client",
                             std::to_string(o.client), "--ack-every", std::to_string(o.ackEvery)});
    if (o.tls) {
      const std::string base = (o.dir / ("reader-" + std::to_string(o.client))).string();
      writeFile(base + ".root.pem", o.tls->rootPEM);
      writeFile(base + ".cert.pem", o.tls->certPEM);
      writeFile(base + ".key.pem", o.tls->keyPEM);
      args.insert(args.end(), {"--root", base + ".root.pem", "--cert", base + ".cert.pem", "--key",
                               base + ".key.pem"});
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    thread_ = std::thread([this, fd = out[0]] { drain(fd); });
  }

  ~ReaderProcess() {
    Kill();
    if (thread_.joinable()) thread_.join();
  }
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  // SIGKILL, then waits until the process is gone and everything it wrote is read.
  void Kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

  // The highest number the program started to acknowledge (the relay may have applied
  // it), and the highest one the relay confirmed; 0 for none.
  uint64_t AckAttempted() {
    std::lock_guard lock(mu_);
    return ackAttempted_;
  }
  uint64_t AckConfirmed() {
    std::lock_guard lock(mu_);
    return ackConfirmed_;
  }

 private:
  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    ::chmod(path.c_str(), 0600);
  }

  void drain(int fd) {
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      std::lock_guard lock(mu_);
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        parseLocked(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ended_ = true;
    endedAt_ = std::chrono::steady_clock::now();
    headerDone_ = true;
    cv_.notify_all();
  }

  void parseLocked(const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "msg") {
      ReceivedMessage m{};
      in >> m.seq >> m.sender >> m.counter >> m.data;
      got_.push_back(std::move(m));
    } else if (kind == "header") {
      for (const char* key : {"total-count", "first-seq", "last-seq"}) {
        std::string v;
        in >> v;
        if (v != "-") header_[key] = v;
      }
      headerDone_ = true;
    } else if (kind == "acking") {
      in >> ackAttempted_;
    } else if (kind == "acked") {
      in >> ackConfirmed_;
    } else if (kind == "end") {
      int code = 0;
      in >> code;
      status_ = grpc::Status(static_cast<grpc::StatusCode>(code), "");
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread thread_;
  // Guarded by mu_.
  uint64_t ackAttempted_ = 0;
  uint64_t ackConfirmed_ = 0;
};

}  // namespace testsupport
