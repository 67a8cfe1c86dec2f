// A network namespace joined to this one by a veth pair, for tests that put a client
// behind a link they can cut: a relay listens on the host side's address, a process
// started with `ip netns exec` reaches it from inside, and Cut takes the inner end down
// so that the connection goes silent (no reset, no ICMP, nothing in either direction).
// Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) and iproute2's `ip`.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// Runs `argv` (no shell) and returns its exit status (-1 when it could not run or did
// not exit normally) and what it wrote to standard output and error.
inline std::pair<int, std::string> runCommand(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (std::string& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (rc != 0) return {-1, argv[0] + ": cannot run"};
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, text};
}

class NetNamespace {
 public:
  // A fresh namespace with its link up, or null with the reason in `why` when this
  // system does not let the test make one.
  static std::unique_ptr<NetNamespace> Create(std::string* why) {
    static int made = 0;
    std::unique_ptr<NetNamespace> ns(new NetNamespace(made++));
    if (std::string err = ns->build(); !err.empty()) {
      *why = err;
      return nullptr;
    }
    return ns;
  }

  ~NetNamespace() {
    runCommand({"ip", "link", "del", outer_});
    runCommand({"ip", "netns", "del", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // The address of this side's end: a relay listening there is reachable from both.
  const std::string& HostAddress() const { return hostAddress_; }

  // Takes the inner end of the link down: what was on its way either way is dropped
  // without a word to either end. The outer end stays up and its address local, so
  // clients on this side keep reaching a relay listening there. Returns what `ip` said
  // when it failed, empty on success.
  std::string Cut() {
    auto [status, out] = runCommand({"ip", "-n", name_, "link", "set", inner_, "down"});
    return status == 0 ? "" : out;
  }

 private:
  explicit NetNamespace(int k) {
    const std::string tag = std::to_string(::getpid()) + (k ? "x" + std::to_string(k) : "");
    name_ = "orv-test-" + tag;
    outer_ = "orvo" + tag;  // at most 15 characters: pid_max has 7 digits
    inner_ = "orvi" + tag;
    slot_ = static_cast<uint32_t>(::getpid()) * 8 + static_cast<uint32_t>(k);
  }

  // Sets everything up; the failure's text, empty on success.
  std::string build() {
    // Leftovers of a process that had this ID and was killed before it cleaned up.
    runCommand({"ip", "link", "del", outer_});
    runCommand({"ip", "netns", "del", name_});
    if (auto [status, out] = runCommand({"ip", "netns", "add", name_}); status != 0) {
      return "cannot create a network namespace (ip netns add " + name_ + "): " + out;
    }
    // A /30 of 198.18.0.0/15 (set aside for network tests) that no interface here uses.
    auto [status, used] = runCommand({"ip", "-o", "-4", "addr", "show"});
    if (status != 0) return "ip addr show failed: " + used;
    std::string host, inner;
    for (int tries = 0; tries < 64; ++tries, ++slot_) {
      const uint32_t base = (198u << 24 | 18u << 16) + (slot_ % (1u << 15)) * 4;
      host = dotted(base + 1);
      inner = dotted(base + 2);
      if (used.find(" " + host + "/") == std::string::npos &&
          used.find(" " + inner + "/") == std::string::npos) {
        break;
      }
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", outer_, "type", "veth", "peer", "name", inner_, "netns", name_},
        {"ip", "addr", "add", host + "/30", "dev", outer_},
        {"ip", "link", "set", outer_, "up"},
        {"ip", "-n", name_, "addr", "add", inner + "/30", "dev", inner_},
        {"ip", "-n", name_, "link", "set", inner_, "up"},
        {"ip", "-n", name_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (auto [st, out] = runCommand(step); st != 0) {
        std::string cmd;
        for (const std::string& a : step) cmd += (cmd.empty() ? "" : " ") + a;
        return "cannot set up the namespace's link (" + cmd + "): " + out;
      }
    }
    hostAddress_ = host;
    return "";
  }

  static std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
  }

  std::string name_, outer_, inner_, hostAddress_;
  uint32_t slot_ = 0;
};

}  // namespace testsupport
