// Load against a running relay (or any server of messaging.MessagingService): channel
// fan-out at full speed or at a fixed rate, messages queued for offline members and
// drained, many idle streams, a reconnect storm under a steady flow, the herd of
// clients coming back after a restart of a server it starts itself, and the time such
// a server takes to stop under its clients. Prints one summary line of key=value pairs
// per run; exits nonzero when a delivery was lost or duplicated or a call failed. See
// bench/README.md.
#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <queue>
#include <set>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_fleet.h"

extern char** environ;

namespace {

using load::Fleet;
using load::nowNs;
using load::ProcSample;
using load::sampleProc;

struct Options {
  std::string target = "127.0.0.1:19760";
  std::string token;
  int pid = 0;
  std::vector<int> pids;  // every server process, pid the first
  std::string label = "server";
  std::string scenario = "fanout";
  int clients = -1, channelSize = -1, senders = -1;
  size_t payload = 64;
  int window = -1;
  double rate = 0;
  double duration = -1, warmup = 2;
  int conns = -1, sendConns = 2;
  int messages = 1000;   // offline: per sender
  int perConn = 100;     // streams: streams per connection
  int openWindow = 2000;  // headers awaited at once while opening
  int ackMs = 200;
  double settle = 3;     // offline: seconds before the last memory figure
  int stormMinMs = 50, stormMaxMs = 500;
  std::string tlsRoot, tlsCert, tlsKey, tlsName = "localhost";  // TLS: PEM files
  int spread = 1;        // connect: destinations 127.0.0.1 .. 127.0.0.<spread>
  int reconnects = 1;    // connect: reconnect every client, resumed then full
  std::string serverCmd;  // herd: a shell script that execs the server
  std::string kills = "TERM,KILL";  // herd: the signals of the restarts, in order
  int backlog = 5;       // herd: messages per sender queued for offline members before a kill
  double probeRate = 200;  // herd: probe messages/s between clients already back
  int retryMinMs = 100, retryMaxMs = 2000;  // herd: the clients' reconnect backoff
  double herdTimeout = 180;  // herd: most seconds until every client is back
  double probeWindow = 10;   // probe: seconds of probes measured after the first is back
  int restarts = 1;          // probe: restarts to measure
  double hold = 0;           // herd: seconds more with everyone back after each restart
  std::string latencyLog;    // every measured receipt, one line each (see FleetConfig)
  bool watch = false;        // stop: a health Watch open as well
};

std::string readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr,
               "%s\nusage: relay_load --target HOST:PORT --token T [--server-pid PID] "
               "[--label L]\n  --scenario fanout|offline|held|streams|storm|connect|herd|probe|stop [--clients N] "
               "[--channel-size K] [--senders S]\n  [--payload P] [--window W | --rate X] "
               "[--duration D] [--warmup S] [--conns C] [--send-conns C]\n  [--messages M] "
               "[--per-conn N] [--open-window N] [--ack-ms MS] [--settle S]\n  "
               "[--storm-min-ms MS] [--storm-max-ms MS]\n  "
               "[--tls-root PEM --tls-cert PEM --tls-key PEM [--tls-name NAME]] "
               "[--spread N] [--reconnects 0|1]\n  herd: --server-cmd SCRIPT [--kills TERM,KILL] "
               "[--backlog M] [--probe-rate X]\n  [--retry-min-ms MS] [--retry-max-ms MS] [--hold S] "
               "[--herd-timeout S]\n  probe: [--restarts N] [--probe-rate X] [--probe-window S] "
               "[--herd-timeout S]\n  connect: [--server-cmd SCRIPT]  stop: --server-cmd SCRIPT [--watch 1]\n"
               "  [--latency-log FILE]\n",
               msg.c_str());
  std::exit(2);
}

// The server's processes together: CPU, memory and threads summed.
ProcSample sampleServer(const Options& o) {
  ProcSample sum;
  for (int pid : o.pids) {
    ProcSample p = sampleProc(pid);
    sum.cpuSeconds += p.cpuSeconds;
    sum.hwmKiB += p.hwmKiB;
    sum.rssKiB += p.rssKiB;
    sum.threads += p.threads;
  }
  return sum;
}

Options parse(int argc, char** argv) {
  Options o;
  if (const char* t = std::getenv("ADMIN_TOKEN")) o.token = t;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") usage("");
    if (i + 1 >= argc) usage("missing value for " + a);
    std::string v = argv[++i];
    try {
      if (a == "--target") o.target = v;
      else if (a == "--token") o.token = v;
      else if (a == "--server-pid") {
        // Several (a cluster: its relays and Redis): their figures are summed.
        for (size_t at = 0; at <= v.size();) {
          size_t comma = v.find(',', at);
          if (comma == std::string::npos) comma = v.size();
          o.pids.push_back(std::stoi(v.substr(at, comma - at)));
          at = comma + 1;
        }
        o.pid = o.pids.front();
      }
      else if (a == "--label") o.label = v;
      else if (a == "--scenario") o.scenario = v;
      else if (a == "--clients") o.clients = std::stoi(v);
      else if (a == "--channel-size") o.channelSize = std::stoi(v);
      else if (a == "--senders") o.senders = std::stoi(v);
      else if (a == "--payload") o.payload = std::stoul(v);
      else if (a == "--window") o.window = std::stoi(v);
      else if (a == "--rate") o.rate = std::stod(v);
      else if (a == "--duration") o.duration = std::stod(v);
      else if (a == "--warmup") o.warmup = std::stod(v);
      else if (a == "--conns") o.conns = std::stoi(v);
      else if (a == "--send-conns") o.sendConns = std::stoi(v);
      else if (a == "--messages") o.messages = std::stoi(v);
      else if (a == "--per-conn") o.perConn = std::stoi(v);
      else if (a == "--open-window") o.openWindow = std::stoi(v);
      else if (a == "--ack-ms") o.ackMs = std::stoi(v);
      else if (a == "--settle") o.settle = std::stod(v);
      else if (a == "--storm-min-ms") o.stormMinMs = std::stoi(v);
      else if (a == "--storm-max-ms") o.stormMaxMs = std::stoi(v);
      else if (a == "--tls-root") o.tlsRoot = v;
      else if (a == "--tls-cert") o.tlsCert = v;
      else if (a == "--tls-key") o.tlsKey = v;
      else if (a == "--tls-name") o.tlsName = v;
      else if (a == "--spread") o.spread = std::stoi(v);
      else if (a == "--reconnects") o.reconnects = std::stoi(v);
      else if (a == "--server-cmd") o.serverCmd = v;
      else if (a == "--kills") o.kills = v;
      else if (a == "--backlog") o.backlog = std::stoi(v);
      else if (a == "--probe-rate") o.probeRate = std::stod(v);
      else if (a == "--latency-log") o.latencyLog = v;
      else if (a == "--probe-window") o.probeWindow = std::stod(v);
      else if (a == "--restarts") o.restarts = std::stoi(v);
      else if (a == "--hold") o.hold = std::stod(v);
      else if (a == "--retry-min-ms") o.retryMinMs = std::stoi(v);
      else if (a == "--retry-max-ms") o.retryMaxMs = std::stoi(v);
      else if (a == "--herd-timeout") o.herdTimeout = std::stod(v);
      else if (a == "--watch") o.watch = std::stoi(v) != 0;
      else usage("unknown option " + a);
    } catch (const std::exception&) {
      usage("bad value for " + a + ": " + v);
    }
  }
  auto def = [](auto& field, auto value) {
    if (field < 0) field = value;
  };
  if (o.scenario == "fanout") {
    def(o.channelSize, 2);
    def(o.clients, o.channelSize == 2 ? 200 : 10 * o.channelSize);
    def(o.window, 256);  // at 1:50, 32 left the relay partly idle
    def(o.duration, 10.0);
    def(o.conns, 8);
  } else if (o.scenario == "offline" || o.scenario == "held") {
    def(o.senders, 1);
    def(o.clients, 1000 + o.senders);
    def(o.channelSize, o.clients);
    def(o.window, 256);
    def(o.duration, 0.0);
    def(o.conns, 8);
  } else if (o.scenario == "streams") {
    def(o.clients, 100000);
    def(o.channelSize, 2);
    def(o.senders, 0);
    def(o.window, 0);
    def(o.duration, 0.0);
    def(o.conns, (o.clients + o.perConn - 1) / o.perConn);
  } else if (o.scenario == "connect" || o.scenario == "herd") {
    if (o.scenario == "herd" && o.serverCmd.empty()) usage("herd needs --server-cmd");
    def(o.clients, 10000);
    def(o.channelSize, 2);
    def(o.window, 256);
    def(o.duration, 0.0);
    def(o.conns, o.clients);
    if (o.openWindow == 2000) o.openWindow = 256;
    if (o.messages == 1000) o.messages = 1;
  } else if (o.scenario == "stop") {
    if (o.serverCmd.empty()) usage("stop needs --server-cmd");
    def(o.clients, 0);
    def(o.channelSize, 2);
    def(o.window, 16);
    def(o.duration, 0.0);
    def(o.conns, o.clients);
    if (o.openWindow == 2000) o.openWindow = 256;
  } else if (o.scenario == "probe") {
    def(o.clients, 40);
    def(o.channelSize, 2);
    def(o.window, 16);
    def(o.duration, 0.0);
    def(o.conns, o.clients);
  } else if (o.scenario == "storm") {
    def(o.clients, 1000);
    def(o.channelSize, 50);
    def(o.window, 64);
    def(o.duration, 20.0);
    def(o.conns, 8);
  } else {
    usage("unknown scenario " + o.scenario);
  }
  // One sender per channel unless told otherwise.
  def(o.senders, (o.clients + o.channelSize - 1) / o.channelSize);
  if (o.token.empty()) usage("--token (or ADMIN_TOKEN) is required");
  if (o.payload < load::kStampBytes) usage("--payload must be at least 16 bytes");
  return o;
}

// The summary line, key=value pairs in the order added.
class Line {
 public:
  template <typename T>
  void Add(const std::string& key, const T& value) {
    text_ += fmt::format("{}{}={}", text_.empty() ? "" : " ", key, value);
  }
  void Fixed(const std::string& key, double value, int digits = 1) {
    Add(key, fmt::format("{:.{}f}", value, digits));
  }
  void Print() const { std::printf("%s\n", text_.c_str()); std::fflush(stdout); }

 private:
  std::string text_;
};

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }
double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }
void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

load::FleetConfig fleetConfig(const Options& o) {
  load::FleetConfig c;
  c.target = o.target;
  c.token = o.token;
  c.clients = o.clients;
  c.channelSize = o.channelSize;
  c.senders = o.senders;
  c.payload = o.payload;
  c.conns = o.conns;
  c.sendConns = o.sendConns;
  c.ackMs = o.ackMs;
  c.latencyLog = o.latencyLog;
  if (!o.tlsRoot.empty()) {
    c.tlsRoot = readFile(o.tlsRoot);
    c.tlsCert = o.tlsCert.empty() ? "" : readFile(o.tlsCert);
    c.tlsKey = o.tlsKey.empty() ? "" : readFile(o.tlsKey);
    c.tlsName = o.tlsName;
  }
  c.perClientConn = o.scenario == "connect" || o.scenario == "herd" || o.scenario == "probe" ||
                    o.scenario == "stop";
  c.spread = o.spread;
  if (o.scenario == "herd" || o.scenario == "probe") {
    c.reconnectMinMs = o.retryMinMs;
    c.reconnectMaxMs = o.retryMaxMs;
  }
  return c;
}

void addHead(Line& line, const Options& o) {
  line.Add("scenario", o.scenario);
  line.Add("server", o.label);
  line.Add("clients", o.clients);
  line.Add("k", o.channelSize);
  line.Add("senders", o.senders);
  line.Add("payload", o.payload);
}

void addLatency(Line& line, const std::vector<uint64_t>& hist, const std::string& prefix = "") {
  line.Fixed(prefix + "p50_us", load::quantileUs(hist, 0.50));
  line.Fixed(prefix + "p99_us", load::quantileUs(hist, 0.99));
  line.Fixed(prefix + "p999_us", load::quantileUs(hist, 0.999));
}

// Lost, duplicated, redelivered and stray deliveries; true when the run was clean.
bool addTally(Line& line, Fleet& f) {
  load::Tally t = f.Count();
  line.Add("delivered", t.unique);
  line.Add("lost", t.lost);
  line.Add("dup", t.dup);
  line.Add("redelivered", t.redelivered);
  line.Add("stray", t.stray);
  line.Add("send_failed", t.failed);
  return t.lost == 0 && t.dup == 0 && t.stray == 0 && t.failed == 0;
}

void addProc(Line& line, const Options& o, double cpu, uint64_t deliveries) {
  if (o.pid <= 0) return;
  ProcSample p = sampleServer(o);
  line.Fixed("cpu_s", cpu, 2);
  line.Fixed("cpu_us_per_msg", deliveries ? cpu * 1e6 / static_cast<double>(deliveries) : 0.0, 3);
  line.Fixed("peak_rss_mib", mib(p.hwmKiB));
  line.Fixed("rss_mib", mib(p.rssKiB));
  line.Add("threads", p.threads);
}

int fail(Line& line, Fleet& f, const std::string& what) {
  line.Add("error", fmt::format("\"{}: {}\"", what, f.FirstError()));
  line.Print();
  return 1;
}

// Streams ended on the server's side (not by us), by status code.
void addEnds(Line& line, Fleet& f) {
  int64_t aborted = 0, cancelled = 0, other = 0;
  for (auto [code, n] : f.EndCodes()) {
    if (code == static_cast<int>(grpc::StatusCode::ABORTED)) {
      aborted += n;
    } else if (code == static_cast<int>(grpc::StatusCode::CANCELLED)) {
      cancelled += n;
    } else {
      other += n;
    }
  }
  line.Add("ended_aborted", aborted);
  line.Add("ended_cancelled", cancelled);
  line.Add("ended_other", other);
}

void startSending(Fleet& f, const Options& o) {
  if (o.rate > 0) {
    f.StartRate(o.rate);
  } else {
    f.StartWindow(o.window);
  }
}

// Stops the flow, lets the last deliveries arrive and acknowledges them.
void finishFlow(Fleet& f) {
  f.StopSending(30);
  f.WaitDelivered(5);
  f.StopAcks();
  f.AckAll(10);
}

void closeAll(Fleet& f) {
  f.CancelAll();
  f.WaitStreamsEnded(30);
}

// The start of a run with messages flowing: the head of the line, every client
// registered and streaming (at most `openWindow` headers awaited at once),
// acknowledgements and sending started, the warm-up waited out. Returns 0, or the exit
// code of the failure it printed.
int startFlow(Fleet& f, Line& line, const Options& o, int openWindow) {
  addHead(line, o);
  if (o.rate > 0) line.Fixed("rate", o.rate, 0); else line.Add("window", o.window);
  line.Add("conns", o.conns);
  if (!f.RegisterAll()) return fail(line, f, "register");
  if (!f.OpenAll(openWindow, 60)) return fail(line, f, "open streams");
  f.StartAcks();
  startSending(f, o);
  sleepFor(o.warmup);
  return 0;
}

int runFanout(const Options& o) {
  Fleet f(fleetConfig(o));
  Line line;
  if (int rc = startFlow(f, line, o, o.clients)) return rc;
  const uint64_t u0 = load::Registry().Unique(), s0 = f.SendsIssued();
  const double cpu0 = sampleServer(o).cpuSeconds, self0 = load::selfCpuSeconds();
  const int64_t t0 = nowNs();
  f.SetLatencyWindow(t0, INT64_MAX);
  sleepFor(o.duration);
  const uint64_t u1 = load::Registry().Unique(), s1 = f.SendsIssued();
  const double cpu1 = sampleServer(o).cpuSeconds, self1 = load::selfCpuSeconds();
  const int64_t t1 = nowNs();
  f.SetLatencyWindow(t0, t1);
  const std::map<int, int64_t> endedEarly = f.EndCodes();
  // A stream the server ended mid-run (the relay cuts a client that falls too far
  // behind) left its messages queued: the client comes back for them, as a real one
  // would, so they count as delivered or lost like every other.
  bool reopened = true;
  if (!endedEarly.empty()) {
    f.StopSending(30);
    reopened = f.OpenAll(o.openWindow, 60);
  }
  finishFlow(f);

  const double dt = seconds(t1 - t0);
  line.Fixed("msgs_per_s", static_cast<double>(u1 - u0) / dt, 0);
  line.Fixed("sends_per_s", static_cast<double>(s1 - s0) / dt, 0);
  addLatency(line, load::Registry().Latency());
  addLatency(line, load::Registry().SendLatency(), "send_");
  bool clean = addTally(line, f) && reopened;
  int64_t early = 0;
  for (auto [code, n] : endedEarly) early += n;
  line.Add("streams_ended", early);
  line.Add("acks", f.AcksSent());
  if (!reopened) line.Add("error", fmt::format("\"reopened streams: {}\"", f.FirstError()));
  if (o.rate > 0) line.Add("late_sends", f.LateSends());
  addProc(line, o, cpu1 - cpu0, u1 - u0);
  line.Fixed("client_cpu_s", self1 - self0, 2);
  closeAll(f);
  line.Print();
  return clean ? 0 : 1;
}

// offline: messages queued for members without a stream, then every member opens one,
// drains its backlog and acknowledges it. held: every member streams and reads every
// copy but acknowledges none, so what the server keeps is the copies it holds until an
// acknowledgement (none, where it delivers live and forgets); then all acknowledge.
// Memory is sampled after registration (and the streams' opening), after the fill (held:
// every copy received) and after the streams closed.
int runOffline(const Options& o) {
  const bool held = o.scenario == "held";
  Fleet f(fleetConfig(o));
  Line line;
  addHead(line, o);
  line.Add("messages", o.messages);
  if (!f.RegisterAll()) return fail(line, f, "register");
  if (held && !f.OpenAll(o.openWindow, 60)) return fail(line, f, "open streams");
  sleepFor(1);
  const ProcSample before = sampleServer(o);

  const int64_t f0 = nowNs();
  bool arrived = true;
  if (held) {
    // In steps of about 10,000 copies, each received before the next is sent, so that
    // the server's stream buffers stay small and what remains is what it holds.
    const int recipients = std::max(1, o.channelSize - 1) * std::max(1, o.senders);
    const int step = std::max(1, 10000 / recipients);
    for (int sent = 0; sent < o.messages && arrived; sent += step) {
      f.SendEach(static_cast<uint32_t>(std::min(step, o.messages - sent)), o.window);
      arrived = f.WaitDelivered(10);
    }
  } else {
    f.SendEach(static_cast<uint32_t>(o.messages), o.window);
  }
  const int64_t f1 = nowNs();
  const uint64_t queued = f.ExpectedNow();
  sleepFor(1);
  const ProcSample filled = sampleServer(o);

  int64_t backlog = 0;
  bool opened = true;
  const int64_t d0 = nowNs();
  if (!held) {
    f.StartAcks();
    f.SetLatencyWindow(0, INT64_MAX);  // latency here: from send to the end of the drain
    opened = f.OpenAll(o.openWindow, 60);
    for (load::Client& c : f.Clients()) {
      std::lock_guard lock(c.mu);
      backlog += c.totalCount;
    }
    f.WaitDelivered(10);
  }
  const int64_t d1 = nowNs();
  const ProcSample drained = sampleServer(o);
  f.StopAcks();
  const int64_t a0 = nowNs();
  f.AckAll(30);
  const int64_t a1 = nowNs();
  closeAll(f);
  sleepFor(o.settle);
  const ProcSample after = sampleServer(o);

  line.Add("queued", queued);
  line.Fixed("fill_per_s", static_cast<double>(queued) / seconds(f1 - f0), 0);
  if (held) {
    line.Fixed("ack_s", seconds(a1 - a0), 3);
  } else {
    line.Add("backlog_header", backlog);
    line.Fixed("drain_per_s", static_cast<double>(queued) / seconds(d1 - d0), 0);
  }
  bool clean = addTally(line, f) && opened && arrived;
  line.Add("acks", f.AcksSent());
  if (o.pid > 0 && queued > 0) {
    const double grown = static_cast<double>(filled.rssKiB - std::min(filled.rssKiB, before.rssKiB)) * 1024;
    const double payloadBytes = static_cast<double>(o.payload) * o.messages * o.senders;
    line.Fixed("rss_before_mib", mib(before.rssKiB));
    line.Fixed("rss_filled_mib", mib(filled.rssKiB));
    line.Fixed("rss_after_mib", mib(after.rssKiB));
    line.Fixed("bytes_per_queued", grown / static_cast<double>(queued));
    line.Fixed("beyond_payload", (grown - payloadBytes) / static_cast<double>(queued));
    line.Fixed("after_over_before", static_cast<double>(after.rssKiB) / static_cast<double>(before.rssKiB), 3);
    line.Fixed("fill_cpu_s", filled.cpuSeconds - before.cpuSeconds, 2);
    // offline: the drain's CPU; held: the fill's, receipts included.
    if (held) {
      addProc(line, o, filled.cpuSeconds - before.cpuSeconds, queued);
    } else {
      addProc(line, o, drained.cpuSeconds - filled.cpuSeconds, queued);
    }
  }
  if (!opened) line.Add("error", fmt::format("\"open streams: {}\"", f.FirstError()));
  if (!arrived) line.Add("error", fmt::format("\"not every copy arrived: {}\"", f.FirstError()));
  line.Print();
  return clean ? 0 : 1;
}

int runStreams(const Options& o) {
  Fleet f(fleetConfig(o));
  Line line;
  line.Add("scenario", o.scenario);
  line.Add("server", o.label);
  line.Add("clients", o.clients);
  line.Add("conns", o.conns);
  const ProcSample start = sampleServer(o);
  const int64_t t0 = nowNs();
  if (!f.RegisterAll(256)) return fail(line, f, "register");
  const int64_t t1 = nowNs();
  sleepFor(1);
  const ProcSample registered = sampleServer(o);
  const int64_t t2 = nowNs();
  const bool opened = f.OpenAll(o.openWindow, 600);
  const int64_t t3 = nowNs();
  sleepFor(1);
  const ProcSample open = sampleServer(o);

  line.Fixed("register_s", seconds(t1 - t0), 2);
  line.Fixed("open_s", seconds(t3 - t2), 2);
  line.Fixed("total_s", seconds(t1 - t0 + t3 - t2), 2);
  if (o.clients >= 10000) {
    line.Fixed("register_10k_s", seconds(f.RegisteredMarkNs() - t0), 2);
    line.Fixed("open_10k_s", seconds(f.HeadersMarkNs() - t2), 2);
  }
  line.Add("headers", f.HeadersArrived());
  if (o.pid > 0) {
    line.Fixed("rss_start_mib", mib(start.rssKiB));
    line.Fixed("rss_registered_mib", mib(registered.rssKiB));
    line.Fixed("rss_open_mib", mib(open.rssKiB));
    line.Fixed("bytes_per_client",
               static_cast<double>(registered.rssKiB - std::min(registered.rssKiB, start.rssKiB)) *
                   1024 / o.clients, 0);
    line.Fixed("bytes_per_stream",
               static_cast<double>(open.rssKiB - std::min(open.rssKiB, registered.rssKiB)) * 1024 /
                   o.clients, 0);
    line.Fixed("open_cpu_s", open.cpuSeconds - registered.cpuSeconds, 2);
    line.Fixed("peak_rss_mib", mib(open.hwmKiB));
    line.Add("threads", open.threads);
  }
  const int64_t e0 = nowNs();
  closeAll(f);
  line.Fixed("close_s", seconds(nowNs() - e0), 2);
  if (!opened) line.Add("error", fmt::format("\"open streams: {}\"", f.FirstError()));
  line.Print();
  return opened ? 0 : 1;
}

// A server started by a shell script that execs it, so that its process is our child.
class ServerProcess {
 public:
  explicit ServerProcess(std::string script) : script_(std::move(script)) {}
  ~ServerProcess() {
    if (pid_ > 0) Stop(SIGTERM, 20);
  }
  int Pid() const { return pid_; }
  void Start() {
    std::string sh = "/bin/sh";
    std::vector<char*> argv = {sh.data(), script_.data(), nullptr};
    if (posix_spawn(&pid_, sh.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + script_);
    }
  }
  // Sends `sig` and waits for the exit (SIGKILL after `seconds`).
  void Stop(int sig, double seconds) {
    ::kill(pid_, sig);
    const int64_t until = nowNs() + static_cast<int64_t>(seconds * 1e9);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (nowNs() > until) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = 0;
  }
  bool Alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  std::string script_;
  pid_t pid_ = 0;
};

// True once HOST:PORT accepts a TCP connection (polled every 5 ms, at most `seconds`).
bool waitListening(const std::string& target, ServerProcess& server, double seconds) {
  const size_t colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  std::string host = target.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const int64_t until = nowNs() + static_cast<int64_t>(seconds * 1e9);
  while (nowNs() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    if (!server.Alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Sends `messages` per sender, every member streaming, and waits for their delivery.
void exchange(Fleet& f, const Options& o) {
  f.SendEach(static_cast<uint32_t>(o.messages), o.window);
  f.WaitDelivered(10);
}

// Starts the server of `--server-cmd` and waits until it accepts connections; `o`
// then names its process for the server figures. False when it did not come up.
bool startOwnServer(ServerProcess& server, Options& o) {
  server.Start();
  if (!waitListening(o.target, server, 60)) return false;
  o.pid = server.Pid();
  o.pids = {o.pid};
  return true;
}

// Every client on a connection of its own: connects, registers and opens its stream
// (what a connected client costs the server in memory and CPU); then, optionally, every
// client closes its connection and comes back, first offering its TLS session, then
// with a full handshake (what a reconnect costs). Messages go through after every round.
// With --server-cmd the server is started here, and after those rounds it is stopped
// (SIGTERM) and started again, and every client connects and registers once more,
// offering the session the old process gave it (`restarted_*`: whether a new process
// resumes the sessions of the one before).
int runConnect(const Options& opts) {
  Options o = opts;
  Line line;
  std::unique_ptr<ServerProcess> server;
  if (!o.serverCmd.empty()) {
    server = std::make_unique<ServerProcess>(o.serverCmd);
    if (!startOwnServer(*server, o)) {
      addHead(line, o);
      line.Add("error", "\"server did not start\"");
      line.Print();
      return 1;
    }
    sleepFor(1);  // its start's own work out of the figures
  }
  Fleet f(fleetConfig(o));
  addHead(line, o);
  line.Add("tls", o.tlsRoot.empty() ? 0 : 1);
  line.Add("spread", o.spread);
  const ProcSample start = sampleServer(o);
  const double self0 = load::selfCpuSeconds();
  const int64_t t0 = nowNs();
  bool ok = f.ConnectAll(o.openWindow, true, true);
  const int64_t t1 = nowNs();
  const double self1 = load::selfCpuSeconds();
  sleepFor(1);
  const ProcSample connected = sampleServer(o);
  if (!ok) return fail(line, f, "connect");
  const double n = o.clients;
  line.Fixed("connect_s", seconds(t1 - t0), 2);
  line.Fixed("connects_per_s", n / seconds(t1 - t0), 0);
  if (o.pid > 0) {
    line.Fixed("rss_start_mib", mib(start.rssKiB));
    line.Fixed("rss_connected_mib", mib(connected.rssKiB));
    line.Fixed("bytes_per_client",
               static_cast<double>(connected.rssKiB - std::min(connected.rssKiB, start.rssKiB)) *
                   1024 / n, 0);
    line.Fixed("cpu_ms_per_connect", (connected.cpuSeconds - start.cpuSeconds) * 1e3 / n, 3);
    line.Add("threads", connected.threads);
  }
  line.Fixed("client_ms_per_connect", (self1 - self0) * 1e3 / n, 3);
  f.StartAcks();
  exchange(f, o);

  // Reconnects: with the session from the last connection, then without one.
  for (int round = 0; round < 2 * o.reconnects && ok; ++round) {
    const bool resume = round == 0;
    const std::string key = resume ? "resumed" : "full";
    f.StopAcks();
    f.AckAll(30);
    closeAll(f);
    f.DropConnections();
    sleepFor(1.5);
    const ProcSample before = sampleServer(o);
    const int64_t resumed0 = f.Resumed();
    const int64_t r0 = nowNs();
    ok = f.ConnectAll(o.openWindow, false, resume);
    const int64_t r1 = nowNs();
    sleepFor(0.5);
    const ProcSample after = sampleServer(o);
    line.Fixed(key + "_reconnect_s", seconds(r1 - r0), 2);
    line.Add(key + "_resumed", f.Resumed() - resumed0);
    if (o.pid > 0) {
      line.Fixed(key + "_cpu_ms_per_reconnect", (after.cpuSeconds - before.cpuSeconds) * 1e3 / n, 3);
    }
    if (!ok) break;
    f.StartAcks();
    exchange(f, o);
  }
  f.StopAcks();
  f.AckAll(30);
  bool clean = addTally(line, f) && ok;
  if (o.pid > 0) line.Fixed("peak_rss_mib", mib(sampleServer(o).hwmKiB));
  if (!ok) line.Add("error", fmt::format("\"reconnect: {}\"", f.FirstError()));
  closeAll(f);
  if (server && ok) {
    // The server's stop and start, then every client back with the session it kept
    // (registering again: the new process starts without them).
    f.DropConnections();
    const int64_t s0 = nowNs();
    server->Stop(SIGTERM, 30);
    line.Fixed("restart_stop_s", seconds(nowNs() - s0), 2);
    if (!startOwnServer(*server, o)) {
      line.Add("error", "\"server did not start again\"");
      line.Print();
      return 1;
    }
    sleepFor(1);
    const ProcSample before = sampleServer(o);
    const int64_t resumed0 = f.Resumed();
    const int64_t r0 = nowNs();
    const bool back = f.ConnectAll(o.openWindow, true, true);
    const int64_t r1 = nowNs();
    sleepFor(0.5);
    const ProcSample after = sampleServer(o);
    line.Fixed("restarted_connect_s", seconds(r1 - r0), 2);
    line.Add("restarted_resumed", f.Resumed() - resumed0);
    line.Fixed("restarted_cpu_ms_per_connect",
               (after.cpuSeconds - before.cpuSeconds) * 1e3 / static_cast<double>(o.clients), 3);
    if (!back) {
      clean = false;
      line.Add("restarted_error", fmt::format("\"{}\"", f.FirstError()));
    }
    closeAll(f);
  }
  line.Print();
  return clean ? 0 : 1;
}

// A health Watch (grpc.health.v1.Health/Watch for the whole server) on a connection of
// its own, through the generic stub so that no health proto is needed: the request is
// empty, every answer carries the status in field 1 (1 SERVING, 2 NOT_SERVING).
class HealthWatch : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  HealthWatch(const Options& o) {
    grpc::ChannelArguments args;
    args.SetInt("orv.bench.watch", 1);  // a connection of its own
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (!o.tlsRoot.empty()) {
      grpc::SslCredentialsOptions so;
      so.pem_root_certs = readFile(o.tlsRoot);
      if (!o.tlsCert.empty()) so.pem_cert_chain = readFile(o.tlsCert);
      if (!o.tlsKey.empty()) so.pem_private_key = readFile(o.tlsKey);
      creds = grpc::SslCredentials(so);
      args.SetSslTargetNameOverride(o.tlsName);
    }
    channel_ = grpc::CreateCustomChannel(o.target, creds, args);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
    grpc::Slice empty("", 0);
    req_ = grpc::ByteBuffer(&empty, 1);
    stub_->PrepareBidiStreamingCall(&ctx_, "/grpc.health.v1.Health/Watch", grpc::StubOptions(), this);
    StartWriteLast(&req_, grpc::WriteOptions());
    StartRead(&resp_);
    StartCall();
  }
  void OnWriteDone(bool) override {}
  void OnReadDone(bool ok) override {
    if (!ok) return;
    std::vector<grpc::Slice> slices;
    int status = 0;
    if (resp_.Dump(&slices).ok() && !slices.empty() && slices[0].size() >= 2 &&
        slices[0].begin()[0] == 0x08) {
      status = slices[0].begin()[1];
    }
    {
      std::lock_guard lock(mu_);
      statuses_.push_back({nowNs(), status});
    }
    cv_.notify_all();
    StartRead(&resp_);
  }
  void OnDone(const grpc::Status& st) override {
    std::lock_guard lock(mu_);
    done_ = true;
    doneNs_ = nowNs();
    code_ = static_cast<int>(st.error_code());
    cv_.notify_all();
  }
  // Waits for the first answer (at most `seconds`); true when it said SERVING.
  bool WaitServing(double seconds) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                 [this] { return done_ || !statuses_.empty(); });
    return !statuses_.empty() && statuses_.front().second == 1;
  }
  // The first NOT_SERVING's time (0 without one), the call's end (0 while open) and code.
  int64_t NotServingNs() {
    std::lock_guard lock(mu_);
    for (auto [ns, st] : statuses_) if (st == 2) return ns;
    return 0;
  }
  bool WaitDone(double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; });
  }
  int64_t DoneNs() {
    std::lock_guard lock(mu_);
    return done_ ? doneNs_ : 0;
  }
  int Code() {
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer req_, resp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int64_t, int>> statuses_;
  bool done_ = false;
  int64_t doneNs_ = 0;
  int code_ = -1;
};

// The stop: the server of --server-cmd started, `clients` connected on connections of
// their own, each registered with its stream open (and with --watch a health Watch
// open), then SIGTERM and the time until the process exited (`stop_s`); with a Watch
// also when it heard NOT_SERVING and when the call ended, from the signal.
int runStop(const Options& opts) {
  Options o = opts;
  Line line;
  addHead(line, o);
  line.Add("watch", o.watch ? 1 : 0);
  ServerProcess server(o.serverCmd);
  if (!startOwnServer(server, o)) {
    line.Add("error", "\"server did not start\"");
    line.Print();
    return 1;
  }
  bool ok = true;
  std::unique_ptr<Fleet> f;
  if (o.clients > 0) {
    f = std::make_unique<Fleet>(fleetConfig(o));
    if (!f->ConnectAll(o.openWindow, true, true)) {
      const int rc = fail(line, *f, "connect");
      closeAll(*f);  // the streams that did open end before their fleet goes
      return rc;
    }
  }
  std::unique_ptr<HealthWatch> watch;
  if (o.watch) {
    watch = std::make_unique<HealthWatch>(o);
    if (!watch->WaitServing(10)) {
      ok = false;
      line.Add("watch_error", "\"no SERVING answer\"");
    }
  }
  sleepFor(0.5);
  line.Fixed("rss_mib", mib(sampleServer(o).rssKiB));
  const double cpu0 = sampleServer(o).cpuSeconds;
  const int64_t t0 = nowNs();
  ::kill(o.pid, SIGTERM);
  const int64_t until = t0 + 60'000'000'000;
  int status = 0;
  double cpu1 = cpu0;
  while (waitpid(o.pid, &status, WNOHANG) == 0 && nowNs() < until) {
    cpu1 = std::max(cpu1, sampleServer(o).cpuSeconds);  // the last figure before it exited
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t t1 = nowNs();
  line.Fixed("stop_s", seconds(t1 - t0), 3);
  line.Add("exit_status", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  line.Fixed("stop_cpu_s", cpu1 - cpu0, 3);
  if (watch) {
    watch->WaitDone(5);
    const int64_t ns = watch->NotServingNs(), done = watch->DoneNs();
    line.Fixed("watch_not_serving_s", ns ? seconds(ns - t0) : -1.0, 3);
    line.Fixed("watch_ended_s", done ? seconds(done - t0) : -1.0, 3);
    line.Add("watch_code", watch->Code());
  }
  if (f) {
    f->WaitStreamsEnded(10);
    int64_t n = 0;
    for (auto [code, k] : f->EndCodes()) n += k;
    line.Add("streams_ended", n);
  }
  if (t1 >= until) {
    ok = false;
    line.Add("error", "\"server did not exit within 60 s\"");
    ::kill(o.pid, SIGKILL);
    waitpid(o.pid, &status, 0);
  }
  line.Print();
  return ok ? 0 : 1;
}

// --- the herd ----------------------------------------------------------------------------

// Probe messages between clients already back: sent, failed and still unanswered.
struct Probes {
  std::atomic<int64_t> sent{0}, failed{0}, outstanding{0};

  // One message from the sender of channel ch, unless a thousand are unanswered.
  void Send(Fleet& f, int ch) {
    if (outstanding > 1000) return;
    ++sent;
    ++outstanding;
    f.SendFrom(f.SenderOf(ch), [this](bool ok) {
      if (!ok) ++failed;
      --outstanding;
    });
  }
  // Waits until every probe is answered, at most `seconds`.
  void Settle(double seconds) {
    const int64_t until = nowNs() + static_cast<int64_t>(seconds * 1e9);
    while (outstanding > 0 && nowNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// Every client's way back after the server went away: when its stream ends it registers
// again and opens a new stream, on its own connection (gRPC reconnects it with its own
// backoff); a failed attempt waits an exponential backoff with jitter (or the server's
// retry hint) and tries again. A client is back (served) once the header of a stream
// opened on the new process arrived.
class Herd {
 public:
  Herd(Fleet& f, const Options& o) : f_(f), o_(o), c_(static_cast<size_t>(o.clients)) {
    f_.SetStreamHooks([this](size_t i, bool ok, int64_t) { onHeader(i, ok); },
                      [this](size_t i, const grpc::Status& st) { onEnd(i, st); });
    worker_ = std::thread([this] { loop(); });
  }
  ~Herd() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // From now on every stream end brings its client back; the clients in `down` have no
  // stream and start at once.
  void Arm(const std::vector<size_t>& down) {
    std::lock_guard lock(mu_);
    armed_ = true;
    served_ = 0;
    servedAfter_ = INT64_MAX;
    readyNs_ = INT64_MAX;
    backChannels_.clear();
    codes_.clear();
    const int64_t now = nowNs();
    for (C& c : c_) c = C{};
    for (C& c : c_) c.backoffMs = o_.retryMinMs;
    for (size_t i : down) {
      c_[i].state = kWaiting;
      push(i, now + jitterNs(o_.retryMinMs));
    }
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  // Headers from here on are from the new process (the old one has exited).
  void OldGone(int64_t ns) {
    std::lock_guard lock(mu_);
    servedAfter_ = ns;
  }
  void Ready(int64_t ns) {
    std::lock_guard lock(mu_);
    readyNs_ = ns;
  }
  // Waits until every client is back, at most `seconds`; the time then.
  bool WaitAllServed(double seconds) {
    std::unique_lock lock(mu_);
    return doneCv_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return served_ == static_cast<int64_t>(c_.size()); });
  }
  int64_t Served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  // A channel whose members are all back, at random; -1 when there is none.
  int BackChannel(std::mt19937& rng) {
    std::lock_guard lock(mu_);
    if (backChannels_.empty()) return -1;
    return backChannels_[std::uniform_int_distribution<size_t>(0, backChannels_.size() - 1)(rng)];
  }

  struct Figures {
    int64_t lastServedNs = 0, attempts = 0, failed = 0, failedAfterReady = 0;
    std::map<int, int64_t> codes;
    std::vector<int64_t> refusedNs;  // per client: first failure after ready -> back
  };
  Figures Collect() {
    std::lock_guard lock(mu_);
    Figures r;
    for (const C& c : c_) {
      r.lastServedNs = std::max(r.lastServedNs, c.servedNs);
      r.attempts += c.attempts;
      r.failed += c.failed;
      r.failedAfterReady += c.failedAfterReady;
      r.refusedNs.push_back(c.firstRefusedNs && c.servedNs ? c.servedNs - c.firstRefusedNs : 0);
    }
    r.codes = codes_;
    std::sort(r.refusedNs.begin(), r.refusedNs.end());
    return r;
  }

 private:
  enum State { kUp, kWaiting, kRegistering, kOpening, kServed };
  struct C {
    State state = kUp;
    int64_t servedNs = 0, firstRefusedNs = 0;
    int attempts = 0, failed = 0, failedAfterReady = 0;
    int64_t backoffMs = 0;
  };

  int64_t jitterNs(int64_t ms) {
    return static_cast<int64_t>(std::uniform_real_distribution<double>(0, 1)(rng_) * static_cast<double>(ms) * 1e6);
  }
  void push(size_t i, int64_t due) {
    queue_.push({due, i});
    cv_.notify_one();
  }

  void onHeader(size_t i, bool ok) {
    std::lock_guard lock(mu_);
    C& c = c_[i];
    if (!armed_ || c.state != kOpening || !ok) return;  // a failed open ends in onEnd
    const int64_t now = nowNs();
    if (now < servedAfter_) {  // the old process, still serving while it stops
      c.state = kUp;
      return;
    }
    c.state = kServed;
    c.servedNs = now;
    ++served_;
    const load::Channel& ch = f_.Channels()[static_cast<size_t>(f_.Clients()[i].channel)];
    bool all = true;
    for (int m = ch.first; m < ch.first + ch.size; ++m) all = all && c_[static_cast<size_t>(m)].state == kServed;
    if (all) backChannels_.push_back(f_.Clients()[i].channel);
    if (served_ == static_cast<int64_t>(c_.size())) doneCv_.notify_all();
  }

  void onEnd(size_t i, const grpc::Status& st) {
    std::lock_guard lock(mu_);
    C& c = c_[i];
    if (!armed_) return;
    if (c.state == kOpening) {
      noteLocked("stream", st);
      failedLocked(i, st.error_code(), -1);
    } else if (c.state == kUp || c.state == kServed) {
      if (c.state == kServed) {
        --served_;  // the new process ended it: not back after all
        const int ch = f_.Clients()[i].channel;
        backChannels_.erase(std::remove(backChannels_.begin(), backChannels_.end(), ch),
                            backChannels_.end());
      }
      c.state = kWaiting;
      push(i, nowNs() + jitterNs(o_.retryMinMs));  // a lost stream: back at once, jittered
    }
  }

  // The first message of every kind of failure, on standard error.
  void noteLocked(const char* what, const grpc::Status& st) {
    const std::string key = fmt::format("{} {} {}", what, static_cast<int>(st.error_code()), st.error_message());
    if (seen_.insert(key).second) std::fprintf(stderr, "herd: %s\n", key.c_str());
  }

  void failedLocked(size_t i, grpc::StatusCode code, int64_t retryMs) {
    C& c = c_[i];
    const int64_t now = nowNs();
    ++c.failed;
    ++codes_[static_cast<int>(code)];
    if (now >= readyNs_) {
      ++c.failedAfterReady;
      if (!c.firstRefusedNs) c.firstRefusedNs = now;
    }
    // gRPC's own backoff: the delay times 1 +- 0.2, growing 1.6-fold up to the most.
    int64_t delayNs = static_cast<int64_t>(static_cast<double>(c.backoffMs) * 1e6 *
                                           std::uniform_real_distribution<double>(0.8, 1.2)(rng_));
    if (retryMs >= 0) delayNs = retryMs * 1000000 + jitterNs(std::max<int64_t>(retryMs / 2, 1));
    c.backoffMs = std::min<int64_t>(o_.retryMaxMs, static_cast<int64_t>(static_cast<double>(c.backoffMs) * 1.6));
    c.state = kWaiting;
    push(i, now + delayNs);
  }

  void attempt(size_t i) {
    {
      std::lock_guard lock(mu_);
      if (!armed_ || c_[i].state != kWaiting) return;
      c_[i].state = kRegistering;
      ++c_[i].attempts;
    }
    f_.Register(i, [this, i](const grpc::Status& st, int64_t retryMs) {
      {
        std::lock_guard lock(mu_);
        if (!st.ok()) {
          noteLocked("register", st);
          failedLocked(i, st.error_code(), retryMs);
          return;
        }
        c_[i].state = kOpening;
      }
      f_.OpenStream(static_cast<int>(i));
    });
  }

  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto [due, i] = queue_.top();
      const int64_t now = nowNs();
      if (due > now) {
        cv_.wait_for(lock, std::chrono::nanoseconds(due - now));
        continue;
      }
      queue_.pop();
      lock.unlock();
      attempt(i);
      lock.lock();
    }
  }

  Fleet& f_;
  const Options& o_;
  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::vector<C> c_;
  using Due = std::pair<int64_t, size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
  std::map<int, int64_t> codes_;
  std::set<std::string> seen_;
  std::vector<int> backChannels_;
  std::mt19937 rng_{4242};
  bool armed_ = false, stop_ = false;
  int64_t served_ = 0, servedAfter_ = INT64_MAX, readyNs_ = INT64_MAX;
  std::thread worker_;
};

double quantileOf(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  return seconds(sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))]);
}

// N clients, each on a connection of its own, registered and streaming; then for each
// signal in --kills: (with --backlog) every member but the channel's sender goes offline
// and each sender sends M messages, which wait queued; the server gets the signal, is
// started again by --server-cmd as soon as it exited, and every client comes back at once
// (its stream ended) with gRPC's reconnect backoff and its own retry loop. A probe sends
// --probe-rate messages/s between clients already back while the rest reconnect. The
// ledger covers every accepted message: the queued ones must arrive after the restart.
int runHerd(const Options& o) {
  Line line;
  addHead(line, o);
  line.Add("tls", o.tlsRoot.empty() ? 0 : 1);
  line.Add("backlog", o.backlog);
  ServerProcess server(o.serverCmd);
  server.Start();
  if (!waitListening(o.target, server, 60)) {
    line.Add("error", "\"server did not start\"");
    line.Print();
    return 1;
  }
  Fleet f(fleetConfig(o));
  Herd herd(f, o);
  const int64_t c0 = nowNs();
  if (!f.ConnectAll(o.openWindow, true, true)) return fail(line, f, "connect");
  line.Fixed("connect_s", seconds(nowNs() - c0), 2);
  line.Fixed("rss_connected_mib", mib(sampleProc(server.Pid()).rssKiB));
  f.StartAcks();
  exchange(f, o);

  bool clean = true;
  std::mt19937 rng(777);
  std::vector<std::string> kills;
  for (size_t at = 0; at <= o.kills.size();) {
    size_t comma = std::min(o.kills.find(',', at), o.kills.size());
    if (comma > at) kills.push_back(o.kills.substr(at, comma - at));
    at = comma + 1;
  }
  for (const std::string& sigName : kills) {
    const int sig = sigName == "KILL" ? SIGKILL : sigName == "INT" ? SIGINT : SIGTERM;
    const std::string p = sigName == "KILL" ? "kill_" : "term_";
    f.StopAcks();
    f.AckAll(30);

    // Members other than the senders go offline and get a backlog.
    std::vector<size_t> down;
    if (o.backlog > 0) {
      std::vector<bool> sender(f.Clients().size());
      for (const load::Channel& ch : f.Channels()) {
        // The sender in slot k is member k of its channel.
        for (size_t k = 0; k < ch.senders.size(); ++k) sender[static_cast<size_t>(ch.first) + k] = true;
      }
      for (size_t i = 0; i < sender.size(); ++i) {
        if (!sender[i]) {
          down.push_back(i);
          f.CancelStreams(i);
        }
      }
      const int64_t until = nowNs() + 30'000'000'000;
      for (size_t i : down) {
        for (;;) {
          {
            std::lock_guard lock(f.Clients()[i].mu);
            if (f.Clients()[i].streams.empty()) break;
          }
          if (nowNs() > until) return fail(line, f, "offline members");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      f.SendEach(static_cast<uint32_t>(o.backlog), o.window);
    }
    int64_t backlog0 = 0;
    for (load::Client& c : f.Clients()) {
      std::lock_guard lock(c.mu);
      backlog0 += c.totalCount;
    }
    const std::vector<uint64_t> hist0 = load::Registry().Latency();
    herd.Arm(down);

    const double self0 = load::selfCpuSeconds();
    const int64_t tKill = nowNs();
    server.Stop(sig, 30);
    const int64_t tExit = nowNs();
    herd.OldGone(tExit);
    f.SetLatencyWindow(tExit, INT64_MAX);
    server.Start();
    // The probe: messages between clients already back, while the rest reconnect.
    std::atomic<bool> probing{true};
    Probes probes;
    std::thread probe([&] {
      std::mt19937 prng(99);
      const double interval = 1e9 / std::max(1.0, o.probeRate);
      const int64_t t0 = nowNs();
      for (uint64_t k = 0; probing; ++k) {
        const int64_t due = t0 + static_cast<int64_t>(static_cast<double>(k) * interval);
        const int64_t now = nowNs();
        if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        if (const int ch = herd.BackChannel(prng); ch >= 0) probes.Send(f, ch);
      }
    });
    const bool up = waitListening(o.target, server, 60);
    const int64_t tReady = nowNs();
    herd.Ready(tReady);
    const bool allBack = up && herd.WaitAllServed(o.herdTimeout);
    const int64_t tAll = nowNs();
    probing = false;
    probe.join();
    herd.Disarm();
    const load::ProcSample proc = sampleProc(server.Pid());
    const double self1 = load::selfCpuSeconds();
    f.SetLatencyWindow(tExit, tAll);
    probes.Settle(60);
    f.WaitDelivered(10);
    std::vector<uint64_t> hist = load::Registry().Latency();
    for (size_t i = 0; i < hist.size(); ++i) hist[i] -= std::min(hist[i], hist0[i]);
    int64_t backlog1 = 0;
    for (load::Client& c : f.Clients()) {
      std::lock_guard lock(c.mu);
      backlog1 += c.totalCount;
    }

    const Herd::Figures h = herd.Collect();
    line.Fixed(p + "exit_s", seconds(tExit - tKill), 3);
    line.Fixed(p + "restart_s", seconds(tReady - tKill), 3);
    line.Fixed(p + "all_back_s", seconds((allBack ? h.lastServedNs : tAll) - tKill), 3);
    line.Fixed(p + "back_after_ready_s", seconds((allBack ? h.lastServedNs : tAll) - tReady), 3);
    line.Add(p + "back", herd.Served());
    line.Add(p + "attempts", h.attempts);
    line.Add(p + "failed", h.failed);
    line.Add(p + "failed_after_ready", h.failedAfterReady);
    std::string codes;
    for (auto [code, n] : h.codes) codes += fmt::format("{}{}:{}", codes.empty() ? "" : ",", code, n);
    line.Add(p + "fail_codes", codes.empty() ? "none" : codes);
    line.Fixed(p + "refused_p99_s", quantileOf(h.refusedNs, 0.99), 3);
    line.Fixed(p + "refused_max_s", quantileOf(h.refusedNs, 1.0), 3);
    line.Add(p + "backlog_header", backlog1 - backlog0);
    line.Add(p + "probes", probes.sent.load());
    line.Add(p + "probe_failed", probes.failed.load());
    addLatency(line, hist, p + "probe_");
    line.Fixed(p + "server_cpu_s", proc.cpuSeconds, 2);
    line.Fixed(p + "rss_mib", mib(proc.rssKiB));
    line.Fixed(p + "client_cpu_s", self1 - self0, 2);
    if (!allBack) {
      clean = false;
      line.Add("error", fmt::format("\"{}: {} of {} back: {}\"", sigName, herd.Served(), o.clients, f.FirstError()));
      break;
    }
    f.StartAcks();
    sleepFor(o.hold);  // a probe process may still be measuring this restart
  }
  f.StopAcks();
  f.AckAll(30);
  clean = addTally(line, f) && clean;
  closeAll(f);
  line.Print();
  return clean ? 0 : 1;
}

std::atomic<bool> stopProbe{false};

// A few clients in a process of their own, each on its own connection, that come back
// (register again and open a stream) whenever their stream ends, as the herd's do, and
// time live messages between members of channels whose members are all back: what a
// client already back sees while another relay_load plays the herd, without this
// process's own queueing behind thousands of reconnecting channels. A restart is seen as
// every channel losing a member; after each of --restarts restarts, probes go out for
// --probe-window seconds from the first channel back (figures r1_, r2_, ...). It ends
// after the last window, on SIGTERM, or after --herd-timeout seconds of waiting.
int runProbe(const Options& o) {
  Line line;
  addHead(line, o);
  line.Add("tls", o.tlsRoot.empty() ? 0 : 1);
  Fleet f(fleetConfig(o));
  Herd herd(f, o);
  if (!f.ConnectAll(o.openWindow, true, true)) return fail(line, f, "connect");
  f.StartAcks();
  herd.Arm({});
  herd.OldGone(0);  // every header counts: the probe does not see the restart itself
  std::signal(SIGTERM, [](int) { stopProbe = true; });
  std::signal(SIGINT, [](int) { stopProbe = true; });

  std::mt19937 prng(99);
  Probes probes;
  const double interval = 1e9 / std::max(1.0, o.probeRate);
  const int64_t window = static_cast<int64_t>(o.probeWindow * 1e9);
  const int64_t t0 = nowNs();
  f.SetLatencyWindow(t0, INT64_MAX);
  std::vector<uint64_t> before = load::Registry().Latency();
  int restart = 0;
  bool wasDown = false;   // every channel lost a member since the last window
  int64_t first = 0;      // the current window's start, 0 outside one
  int64_t sentBefore = 0, waitFrom = t0;
  auto closeWindow = [&] {
    std::vector<uint64_t> now = load::Registry().Latency();
    std::vector<uint64_t> diff(now.size());
    for (size_t i = 0; i < now.size(); ++i) diff[i] = now[i] - std::min(now[i], before[i]);
    const std::string p = fmt::format("r{}_", restart);
    line.Add(p + "probes", probes.sent - sentBefore);
    line.Fixed(p + "first_back_s", seconds(first - waitFrom), 3);
    addLatency(line, diff, p + "probe_");
    before = std::move(now);
    first = 0;
    sentBefore = probes.sent;
    wasDown = false;
    waitFrom = nowNs();
  };
  for (uint64_t k = 0; !stopProbe && restart <= o.restarts; ++k) {
    const int64_t due = t0 + static_cast<int64_t>(static_cast<double>(k) * interval);
    int64_t now = nowNs();
    if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    now = nowNs();
    const int ch = herd.BackChannel(prng);
    if (first != 0 && now - first >= window) {
      // Stragglers of the window arrive while nothing is sent.
      probes.Settle(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      closeWindow();
      if (restart == o.restarts) break;
      continue;
    }
    if (first == 0) {
      if (ch < 0) wasDown = true;
      if (!wasDown || ch < 0) {
        if (now - waitFrom > static_cast<int64_t>(o.herdTimeout * 1e9)) break;
        continue;
      }
      first = now;
      ++restart;
    }
    if (ch >= 0) probes.Send(f, ch);
  }
  herd.Disarm();
  probes.Settle(10);
  f.WaitDelivered(10);
  line.Add("restarts_seen", restart);
  line.Add("probe_failed", probes.failed.load());
  f.StopAcks();
  f.AckAll(30);
  const bool clean = addTally(line, f) && restart == o.restarts;
  if (restart != o.restarts) line.Add("error", fmt::format("\"{} of {} restarts seen\"", restart, o.restarts));
  closeAll(f);
  line.Print();
  return clean ? 0 : 1;
}

int runStorm(const Options& o) {
  Fleet f(fleetConfig(o));
  Line line;
  if (int rc = startFlow(f, line, o, o.openWindow)) return rc;

  const int64_t t0 = nowNs();
  const uint64_t u0 = load::Registry().Unique();
  const double cpu0 = sampleServer(o).cpuSeconds;
  f.SetLatencyWindow(t0, INT64_MAX);
  sleepFor(o.duration / 2);
  const int64_t t1 = nowNs();
  const uint64_t u1 = load::Registry().Unique();
  const double cpu1 = sampleServer(o).cpuSeconds;
  const std::vector<uint64_t> steadyHist = load::Registry().Latency();

  // Every client reopens its stream at random intervals: the new stream first, the old
  // one read until the server ends it.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> gap(o.stormMinMs * 1000000LL, o.stormMaxMs * 1000000LL);
  std::vector<int64_t> due(static_cast<size_t>(o.clients));
  for (int64_t& d : due) d = t1 + gap(rng);
  uint64_t reopens = 0;
  const int64_t stormEnd = t1 + static_cast<int64_t>(o.duration / 2 * 1e9);
  for (int64_t now = nowNs(); now < stormEnd; now = nowNs()) {
    for (int i = 0; i < o.clients; ++i) {
      if (due[i] > now) continue;
      load::Client& c = f.Clients()[static_cast<size_t>(i)];
      bool waiting;
      {
        std::lock_guard lock(c.mu);
        waiting = c.headerPending;
      }
      if (waiting) {
        due[i] = now + 20000000;
        continue;
      }
      f.OpenStream(i);
      ++reopens;
      due[i] = now + gap(rng);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int64_t t2 = nowNs();
  const uint64_t u2 = load::Registry().Unique();
  const double cpu2 = sampleServer(o).cpuSeconds;
  f.SetLatencyWindow(t0, t2);

  // The final stream of every client, drained and acknowledged.
  f.StopSending(30);
  const bool reopened = f.OpenAll(o.openWindow, 60);
  finishFlow(f);
  std::vector<uint64_t> stormHist = load::Registry().Latency();
  for (size_t i = 0; i < stormHist.size(); ++i) stormHist[i] -= std::min(stormHist[i], steadyHist[i]);

  const double steady = static_cast<double>(u1 - u0) / seconds(t1 - t0);
  const double storm = static_cast<double>(u2 - u1) / seconds(t2 - t1);
  line.Fixed("steady_msgs_per_s", steady, 0);
  line.Fixed("storm_msgs_per_s", storm, 0);
  line.Fixed("storm_over_steady", steady > 0 ? storm / steady : 0.0, 3);
  line.Fixed("reopens_per_s", static_cast<double>(reopens) / seconds(t2 - t1), 0);
  addLatency(line, steadyHist, "steady_");
  addLatency(line, stormHist, "storm_");
  bool clean = addTally(line, f) && reopened;
  addEnds(line, f);
  line.Add("acks", f.AcksSent());
  if (o.pid > 0) {
    line.Fixed("steady_cpu_us_per_msg", (cpu1 - cpu0) * 1e6 / static_cast<double>(std::max<uint64_t>(1, u1 - u0)), 3);
    line.Fixed("storm_cpu_us_per_msg", (cpu2 - cpu1) * 1e6 / static_cast<double>(std::max<uint64_t>(1, u2 - u1)), 3);
    addProc(line, o, cpu2 - cpu0, u2 - u0);
  }
  closeAll(f);
  if (!reopened) line.Add("error", fmt::format("\"final streams: {}\"", f.FirstError()));
  line.Print();
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // gRPC's locks are absl mutexes, which the distribution builds with lock-order
  // tracking on; with thousands of connections its lock graph costs more than the
  // work (it held a herd of 10,000 reconnecting clients at a core). Off, as in the relay.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const Options o = parse(argc, argv);
  try {
    if (o.scenario == "fanout") return runFanout(o);
    if (o.scenario == "offline" || o.scenario == "held") return runOffline(o);
    if (o.scenario == "streams") return runStreams(o);
    if (o.scenario == "connect") return runConnect(o);
    if (o.scenario == "herd") return runHerd(o);
    if (o.scenario == "probe") return runProbe(o);
    if (o.scenario == "stop") return runStop(o);
    return runStorm(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load: %s\n", e.what());
    return 2;
  }
}
