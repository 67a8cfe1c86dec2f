// Runs the built orv-relay binary as a process for end-to-end tests. Every process of it
// starts through launchRelay: standard input from /dev/null, the environment without
// the relay's own settings, standard output and error to pipes (RelayProcess, read into
// memory) or to files in a scratch folder (spawnInDir). On top: signals, exit status, and
// a legacy-mode start on a free port. The including target defines ORV_RELAY_BIN.
//
// Waiting for the end of a relay checks it: an exit status other than the one the test
// expects, or a sanitizer report on standard error, fails the test with the relay's
// standard error printed (a sanitizer-built relay reports a race or a bad access only
// there, and exits with a status of its own).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True for the relay's own settings in an environment entry ("ADMIN_TOKEN=..."): they are
// kept out of the relay processes that tests start, unless a test adds them.
inline bool isRelaySetting(std::string_view var) {
  static const char* const kPrefixes[] = {
      "ADMIN",    "ORV_",   "PORT=",  "HOST=",         "JWT",         "NOTIFY",    "DEBUG=",
      "VERBOSE=", "GLOBAL", "ATTACH", "PERSIST",       "IMPORT",      "IE_STATE=", "INSECURE=",
      "CONFIG=",  "IE=",    "GRPC_",  "CLIENT_BUFFER", "NO_REGISTRY", "LOG_FORMAT=",
  };
  for (const char* p : kPrefixes) {
    if (var.starts_with(p)) return true;
  }
  return false;
}

// The inherited environment without the relay's settings (and without HOME when
// `dropHome`), followed by `extra`.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& extra,
                                                 bool dropHome = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string_view v = *e;
    if (isRelaySetting(v) || (dropHome && v.starts_with("HOME="))) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// True when `err` (a relay's standard error) holds a sanitizer report.
inline bool hasSanitizerReport(const std::string& err) {
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error:"}) {
    if (err.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Wait's `expected` for a caller that checks the status itself: any status passes, a
// sanitizer report still fails the test.
inline constexpr int kAnyStatus = -1;

// Fails the current test, showing `err`, when the relay ended with another status than
// `expected` or reported a sanitizer finding. `status` is nullopt while it still runs.
inline void checkExit(std::optional<int> status, int expected, const std::string& err) {
  if (!status) return;  // the caller's own check of the status reports that
  if (expected != kAnyStatus && *status != expected) {
    ADD_FAILURE() << "relay exited with status " << *status << ", expected " << expected
                  << "; its standard error:\n"
                  << err;
  } else if (hasSanitizerReport(err)) {
    ADD_FAILURE() << "sanitizer report on the relay's standard error:\n" << err;
  }
}

// Where the child's standard output or error goes: a descriptor (the write end of a
// pipe), or a file created (or emptied) for it.
struct Sink {
  int fd = -1;
  std::string path;
};

// Starts the built binary with `args`. `env` is added to the environment, from which the
// relay's own settings have been removed; with `dir` set, the process runs there with
// HOME=dir. Returns the process ID, or -1 (and a test failure) when it could not start.
inline pid_t launchRelay(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const Sink& out, const Sink& err, const std::string& dir = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int target = 1;
  for (const Sink* sink : {&out, &err}) {
    if (sink->fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, sink->fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, sink->path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    target++;
  }
  std::vector<std::string> extra;
  if (!dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    extra.push_back("HOME=" + dir);
  }
  extra.insert(extra.end(), env.begin(), env.end());

  std::vector<std::string> argStore = {ORV_RELAY_BIN};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(extra, /*dropHome=*/!dir.empty());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, ORV_RELAY_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << ORV_RELAY_BIN;
    return -1;
  }
  return pid;
}

// One orv-relay process with its standard output and error read into memory.
class RelayProcess {
 public:
  // Starts the binary (launchRelay) with its output going into memory.
  RelayProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = launchRelay(args, env, {.fd = out[1]}, {.fd = err[1]});
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(err[0]);
      return;
    }
    readers_.emplace_back([this, fd = out[0]] { drain(fd, &out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, &err_); });
  }

  ~RelayProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s, 128 + SIGKILL);
    }
    for (std::thread& t : readers_) t.join();
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Waits until standard output holds `text`; false when the process ended first or
  // `timeout` passed.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return out_.find(text) != std::string::npos || closed_ == 2;
    }) && out_.find(text) != std::string::npos;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Whether the process is still running (not yet reaped).
  bool Running() {
    if (pid_ <= 0 || status_) return false;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return false;
    }
    return true;
  }

  // The exit status (128 + signal number when killed), or nullopt when the process is
  // still running after `timeout`. Output is complete once this returns a status.
  // A status other than `expected`, or a sanitizer report, fails the test (checkExit).
  std::optional<int> Wait(std::chrono::milliseconds timeout, int expected = 0) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!status_) return std::nullopt;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 5s, [&] { return closed_ == 2; });
    }
    if (!checked_) {
      checked_ = true;
      checkExit(status_, expected, Err());
    }
    return status_;
  }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::vector<std::string> OutLines() {
    std::vector<std::string> lines;
    std::string all = Out();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }

 private:
  void drain(int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_++;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool checked_ = false;  // the end was checked against what the test expected
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  int closed_ = 0;         // pipes at end of file; guarded by mu_
};

// The admin token startRelay gives a relay unless told otherwise.
inline constexpr char kRelayToken[] = "process-test-token-4f1c2a";

// Starts a relay in legacy mode on a free port and waits until it serves. Retries with
// another port when the chosen one was taken in the meantime.
inline std::unique_ptr<RelayProcess> startRelay(
    int* port, const std::vector<std::string>& flags = {"-t", kRelayToken},
    const std::vector<std::string>& env = {}) {
  for (int attempt = 0; attempt < 3; attempt++) {
    *port = freePort();
    std::vector<std::string> args = {"start",     "--insecure", "-s",
                                     "127.0.0.1", "-p",         std::to_string(*port)};
    args.insert(args.end(), flags.begin(), flags.end());
    auto relay = std::make_unique<RelayProcess>(args, env);
    if (relay->WaitForOutput("Server starting on", 10s)) return relay;
    if (relay->Wait(2s, 1) == 1 && relay->Err().find("failed to listen") != std::string::npos) {
      continue;
    }
    ADD_FAILURE() << "relay did not start\nstdout:\n"
                  << relay->Out() << "\nstderr:\n"
                  << relay->Err();
    return nullptr;
  }
  ADD_FAILURE() << "no free port";
  return nullptr;
}

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where each process started by spawnInDir writes its standard error.
inline std::mutex spawnedMu;
inline std::map<pid_t, std::string> spawnedStderr;  // guarded by spawnedMu

// Starts the binary in `dir` (its working directory and HOME) with standard output and
// error going to <name>.stdout and <name>.stderr there; `env` is added to the filtered
// environment. Returns the process ID, -1 when it could not start.
inline pid_t spawnInDir(const std::filesystem::path& dir, const std::string& name,
                        const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string base = (dir / name).string();
  pid_t pid = launchRelay(args, env, {.path = base + ".stdout"}, {.path = base + ".stderr"},
                          dir.string());
  if (pid < 0) return -1;
  std::lock_guard lock(spawnedMu);
  spawnedStderr[pid] = base + ".stderr";
  return pid;
}

// Waits until the file at `path` (a process's output written by spawnInDir) holds `text`;
// false when process `pid` ended first or `timeout` passed.
inline bool waitForFileText(const std::filesystem::path& path, const std::string& text, pid_t pid,
                            std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (slurp(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until || ::waitpid(pid, nullptr, WNOHANG) != 0) {
      return slurp(path).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The exit status of `pid` after at most `timeout`; -1 when it did not end normally in
// time (it is killed then). For a process of spawnInDir, a status other than `expected`
// or a sanitizer report fails the test with its standard error shown (checkExit).
inline int waitExit(pid_t pid, std::chrono::milliseconds timeout, int expected = 0) {
  std::string errPath;
  {
    std::lock_guard lock(spawnedMu);
    if (auto it = spawnedStderr.find(pid); it != spawnedStderr.end()) {
      errPath = it->second;
      spawnedStderr.erase(it);
    }
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (!errPath.empty()) checkExit(status, expected, slurp(errPath));
  return status;
}

// A folder of the current test's own, <prefix>-<pid>-<test name> in the temporary folder:
// empty at the start, removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() /
              (prefix + "-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Resident memory of process `pid` in bytes (VmRSS), 0 when unreadable.
inline size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace testsupport
