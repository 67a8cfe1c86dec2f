// Attachment transfer over loopback: uploads and downloads an attachment (25 MiB by
// default) through a relay process, and reports the throughput of both directions and
// the relay's memory (VmRSS before, VmHWM after, from /proc/<pid>/status).
//
// By default it starts the relay binary it was built with (legacy mode, plaintext
// gRPC on 127.0.0.1, a fresh admin token); --connect/--pid use a running relay.
//
//   attachment_bench [--mib N] [--chunk-kib N] [--parallel N] [--rounds N]
//                    [--relay PATH | --connect HOST:PORT --pid PID]
//
// The admin token for registering the two test clients is ADMIN_TOKEN (needed with
// --connect).
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvane.grpc.pb.h"

// The process environment, which startRelay copies into the relay it spawns.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using messaging::MessagingService;

// pid 0 means none was given; the default relay path comes from the ORV_RELAY_BIN build
// definition.
struct Options {
  size_t mib = 25;
  size_t chunkKiB = 1024;  // upload chunk size
  int parallel = 1;        // transfers in flight at once
  int rounds = 3;
  std::string relay = ORV_RELAY_BIN;
  std::string connect;  // host:port of a running relay
  pid_t pid = 0;        // its process ID (for its memory figures)
};

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr,
               "%s\nusage: attachment_bench [--mib N] [--chunk-kib N] [--parallel N] "
               "[--rounds N] [--relay PATH | --connect HOST:PORT --pid PID]\n",
               msg);
  std::exit(2);
}

// Every option takes a value, so arguments are consumed in pairs; std::stoul and std::stoi throw
// on text that is not a number, and nothing here catches it.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given as the last argument, with no value after it, ends the program through usage.
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--mib") {
      o.mib = std::stoul(v);
    } else if (a == "--chunk-kib") {
      o.chunkKiB = std::stoul(v);
    } else if (a == "--parallel") {
      o.parallel = std::stoi(v);
    } else if (a == "--rounds") {
      o.rounds = std::stoi(v);
    } else if (a == "--relay") {
      o.relay = v;
    } else if (a == "--connect") {
      o.connect = v;
    } else if (a == "--pid") {
      o.pid = static_cast<pid_t>(std::stol(v));
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  // The memory figures are read from /proc/<pid>/status, so a running relay is only usable with
  // its process ID.
  if (!o.connect.empty() && o.pid == 0) usage("--connect needs --pid");
  if (o.mib == 0 || o.chunkKiB == 0 || o.parallel < 1 || o.rounds < 1) usage("bad value");
  return o;
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM"), in MiB.
double procMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test; the appended colon keeps a key from matching a longer
    // key that starts with it.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// Binds port 0 on loopback so the kernel picks a port, reads that port back, then closes the
// socket. Returns 0 if bind or getsockname fails.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string randomToken() {
  std::random_device rd;
  // Three 32-bit draws, each printed as 8 hex digits, so the token carries 96 random bits after
  // its prefix.
  return fmt::format("bench-{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

// Starts `relay start --insecure` on 127.0.0.1:port with its log discarded.
pid_t startRelay(const std::string& relay, int port, const std::string& token) {
  // Only stdin and stdout are redirected to /dev/null; stderr is inherited from this process.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {relay,       "start", "--insecure",        "-s",
                                   "127.0.0.1", "-p",    std::to_string(port)};
  std::vector<char*> argv;
  // These pointers point into `args`, which must stay alive until posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // Drops inherited ADMIN* and ATTACH* variables, so the relay's admin token is only the fresh one
  // added below.
  for (char** e = environ; *e; ++e) {
    std::string_view var = *e;
    if (!var.starts_with("ADMIN") && !var.starts_with("ATTACH")) env.emplace_back(var);
  }
  env.push_back("ADMIN_TOKEN=" + token);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes `relay` as a path and does not search PATH.
  int rc = posix_spawn(&pid, relay.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", relay.c_str());
    std::exit(1);
  }
  return pid;
}

// Both test clients subscribe to "bench-room", so they share one channel. `channels` is
// overwritten on each call, and any failure exits the program.
uint32_t registerClient(MessagingService::Stub* stub, const std::string& token,
                        const std::string& uuid, std::vector<uint32_t>* channels) {
  grpc::ClientContext ctx;
  messaging::RegisterRequest req;
  req.set_user_uuid(uuid);
  req.set_auth_token(token);
  req.add_channel_subscriptions()->set_uuid("bench-room");
  messaging::RegisterResponse resp;
  grpc::Status st = stub->RegisterClient(&ctx, req, &resp);
  if (!st.ok() || !resp.success()) {
    std::fprintf(stderr, "register failed: %s\n", st.error_message().c_str());
    std::exit(1);
  }
  channels->assign(resp.channels().begin(), resp.channels().end());
  return resp.relay_client_id();
}

struct Peers {
  uint32_t sender = 0, receiver = 0, channel = 0;
};

void check(const grpc::Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, st.error_message().c_str());
    std::exit(1);
  }
}

// With 25 MiB and 1024 KiB chunks this writes 25 chunks, numbered 0 to 24. Only the first chunk
// carries sender, channel and total size, because Clear() wipes them and only the transfer ID is
// set again.
void uploadOne(MessagingService::Stub* stub, const Peers& p, const std::string& id,
               const std::string& data, size_t chunkBytes) {
  grpc::ClientContext ctx;
  messaging::SendResponse resp;
  auto writer = stub->SendAttachment(&ctx, &resp);
  messaging::AttachmentChunk c;
  c.set_transfer_id(id);
  c.set_from_rly_user_id(p.sender);
  c.set_to_rly_chan_id(p.channel);
  c.set_total_bytes(static_cast<uint32_t>(data.size()));
  for (size_t at = 0, seq = 0; at < data.size(); at += chunkBytes, ++seq) {
    c.set_sequence_number(static_cast<uint32_t>(seq));
    c.set_chunk_data(data.substr(at, chunkBytes));
    // A failed Write means the stream is broken; the loop stops and Finish reports the status.
    if (!writer->Write(c)) break;
    c.Clear();
    c.set_transfer_id(id);
  }
  writer->WritesDone();
  check(writer->Finish(), "upload");
}

// Compares each chunk against `want` at the running offset and then checks the total length, so
// both wrong bytes and short or long downloads fail.
void downloadOne(MessagingService::Stub* stub, const Peers& p, const std::string& id,
                 const std::string& want) {
  grpc::ClientContext ctx;
  messaging::GetAttachmentRequest req;
  req.set_transfer_id(id);
  req.set_rly_user_id(p.receiver);
  auto reader = stub->GetAttachment(&ctx, req);
  messaging::AttachmentChunk c;
  size_t at = 0;
  bool same = true;
  while (reader->Read(&c)) {
    same = same && want.compare(at, c.chunk_data().size(), c.chunk_data()) == 0;
    at += c.chunk_data().size();
  }
  check(reader->Finish(), "download");
  if (!same || at != want.size()) {
    std::fprintf(stderr, "download of %s returned other bytes\n", id.c_str());
    std::exit(1);
  }
}

// Sent as the uploading client once the transfer has been downloaded.
void cancelOne(MessagingService::Stub* stub, const Peers& p, const std::string& id) {
  grpc::ClientContext ctx;
  messaging::CancelAttachmentRequest req;
  req.set_transfer_id(id);
  req.set_rly_user_id(p.sender);
  messaging::SendResponse resp;
  check(stub->CancelAttachment(&ctx, req, &resp), "cancel");
}

// Runs `fn(i)` for i in [0, n) on n threads and returns the wall time.
template <typename Fn>
double timed(int n, Fn fn) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::string token;
  std::string address = o.connect;
  pid_t pid = o.pid;
  bool started = false;
  // Without --connect the benchmark starts its own relay with a fresh token; with --connect the
  // token comes from ADMIN_TOKEN and stays empty if that is unset.
  if (address.empty()) {
    token = randomToken();
    int port = freePort();
    address = fmt::format("127.0.0.1:{}", port);
    pid = startRelay(o.relay, port, token);
    started = true;
  } else if (const char* t = std::getenv("ADMIN_TOKEN")) {
    token = t;
  }

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  // Waits up to 10 seconds, and kills a relay started here if it never accepts the connection.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "no relay on %s\n", address.c_str());
    if (started) ::kill(pid, SIGKILL);
    return 1;
  }
  auto stub = MessagingService::NewStub(channel);
  std::vector<uint32_t> channels;
  Peers peers;
  peers.sender = registerClient(stub.get(), token, "bench-sender", &channels);
  peers.receiver = registerClient(stub.get(), token, "bench-receiver", &channels);
  // at() throws if the relay returned no channels.
  peers.channel = channels.at(0);

  // mib << 20 is the size in bytes; 25 gives 26,214,400, always a multiple of 8, so the fill loop
  // covers every byte.
  const size_t bytes = o.mib << 20;
  std::string data(bytes, '\0');
  // A fixed seed gives the same pseudo-random content on every run.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }

  const double rssBefore = procMiB(pid, "VmRSS");
  const double hwmBefore = procMiB(pid, "VmHWM");
  std::printf("relay %s (pid %d): VmRSS %.1f MiB, VmHWM %.1f MiB before\n", address.c_str(),
              static_cast<int>(pid), rssBefore, hwmBefore);
  std::printf("attachment %zu MiB, upload chunks %zu KiB, %d in flight, %d rounds\n", o.mib,
              o.chunkKiB, o.parallel, o.rounds);

  // For example, 25 MiB with --parallel 2 is 50 MiB a round; an upload taking 2 s then reports 25
  // MiB/s.
  const double mibPerRound = static_cast<double>(o.mib) * o.parallel;
  for (int r = 0; r < o.rounds; ++r) {
    // The bench's own PID, the round and the index make each transfer ID distinct across rounds,
    // parallel transfers and concurrent bench runs.
    auto id = [&](int i) { return fmt::format("bench-{}-{}-{}", ::getpid(), r, i); };
    double up = timed(o.parallel,
                      [&](int i) { uploadOne(stub.get(), peers, id(i), data, o.chunkKiB << 10); });
    // Downloads start only after every upload thread has been joined.
    double down = timed(o.parallel, [&](int i) { downloadOne(stub.get(), peers, id(i), data); });
    for (int i = 0; i < o.parallel; ++i) cancelOne(stub.get(), peers, id(i));
    std::printf("round %d: upload %.1f MiB/s, download %.1f MiB/s, relay VmHWM %.1f MiB\n", r + 1,
                mibPerRound / up, mibPerRound / down, procMiB(pid, "VmHWM"));
  }

  const double hwmAfter = procMiB(pid, "VmHWM");
  // The run's peak minus the starting RSS, divided by the MiB in flight per round. For example, a
  // peak of 180, a start of 30 and 50 MiB in flight give 150 MiB and 3.00 x.
  std::printf("relay peak: VmHWM %.1f MiB = VmRSS before + %.1f MiB = %.2f x the bytes in flight\n",
              hwmAfter, hwmAfter - rssBefore, (hwmAfter - rssBefore) / mibPerRound);

  // Only a relay started here is stopped, and waitpid reaps it.
  if (started) {
    ::kill(pid, SIGTERM);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
  }
  return 0;
}
