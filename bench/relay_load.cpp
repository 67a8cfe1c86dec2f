// Load against a running relay (or any server of messaging.MessagingService): channel
// fan-out at full speed or at a fixed rate, messages queued for offline members and
// drained, many idle streams, and a reconnect storm under a steady flow. Prints one
// summary line of key=value pairs per run; exits nonzero when a delivery was lost or
// duplicated or a call failed. See bench/README.md.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_fleet.h"

namespace {

using load::Fleet;
using load::nowNs;
using load::ProcSample;
using load::sampleProc;

struct Options {
  std::string target = "127.0.0.1:19760";
  std::string token;
  int pid = 0;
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
               "[--label L]\n  --scenario fanout|offline|streams|storm|connect [--clients N] "
               "[--channel-size K] [--senders S]\n  [--payload P] [--window W | --rate X] "
               "[--duration D] [--warmup S] [--conns C] [--send-conns C]\n  [--messages M] "
               "[--per-conn N] [--open-window N] [--ack-ms MS] [--settle S]\n  "
               "[--storm-min-ms MS] [--storm-max-ms MS]\n  "
               "[--tls-root PEM --tls-cert PEM --tls-key PEM [--tls-name NAME]] "
               "[--spread N] [--reconnects 0|1]\n",
               msg.c_str());
  std::exit(2);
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
      else if (a == "--server-pid") o.pid = std::stoi(v);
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
  } else if (o.scenario == "offline") {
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
  } else if (o.scenario == "connect") {
    def(o.clients, 10000);
    def(o.channelSize, 2);
    def(o.window, 256);
    def(o.duration, 0.0);
    def(o.conns, o.clients);
    if (o.openWindow == 2000) o.openWindow = 256;
    if (o.messages == 1000) o.messages = 1;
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
  if (!o.tlsRoot.empty()) {
    c.tlsRoot = readFile(o.tlsRoot);
    c.tlsCert = o.tlsCert.empty() ? "" : readFile(o.tlsCert);
    c.tlsKey = o.tlsKey.empty() ? "" : readFile(o.tlsKey);
    c.tlsName = o.tlsName;
  }
  c.perClientConn = o.scenario == "connect";
  c.spread = o.spread;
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
  ProcSample p = sampleProc(o.pid);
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
  const double cpu0 = sampleProc(o.pid).cpuSeconds, self0 = load::selfCpuSeconds();
  const int64_t t0 = nowNs();
  f.SetLatencyWindow(t0, INT64_MAX);
  sleepFor(o.duration);
  const uint64_t u1 = load::Registry().Unique(), s1 = f.SendsIssued();
  const double cpu1 = sampleProc(o.pid).cpuSeconds, self1 = load::selfCpuSeconds();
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
  bool clean = addTally(line, f) && reopened;
  int64_t early = 0;
  for (auto [code, n] : endedEarly) early += n;
  line.Add("streams_ended", early);
  if (!reopened) line.Add("error", fmt::format("\"reopened streams: {}\"", f.FirstError()));
  if (o.rate > 0) line.Add("late_sends", f.LateSends());
  addProc(line, o, cpu1 - cpu0, u1 - u0);
  line.Fixed("client_cpu_s", self1 - self0, 2);
  closeAll(f);
  line.Print();
  return clean ? 0 : 1;
}

int runOffline(const Options& o) {
  Fleet f(fleetConfig(o));
  Line line;
  addHead(line, o);
  line.Add("messages", o.messages);
  if (!f.RegisterAll()) return fail(line, f, "register");
  sleepFor(1);
  const ProcSample before = sampleProc(o.pid);

  const int64_t f0 = nowNs();
  f.SendEach(static_cast<uint32_t>(o.messages), o.window);
  const int64_t f1 = nowNs();
  const uint64_t queued = f.ExpectedNow();
  sleepFor(1);
  const ProcSample filled = sampleProc(o.pid);

  f.StartAcks();
  f.SetLatencyWindow(0, INT64_MAX);  // latency here: from send to the end of the drain
  const int64_t d0 = nowNs();
  const bool opened = f.OpenAll(o.openWindow, 60);
  int64_t backlog = 0;
  for (load::Client& c : f.Clients()) {
    std::lock_guard lock(c.mu);
    backlog += c.totalCount;
  }
  f.WaitDelivered(10);
  const int64_t d1 = nowNs();
  const ProcSample drained = sampleProc(o.pid);
  f.StopAcks();
  f.AckAll(30);
  closeAll(f);
  sleepFor(o.settle);
  const ProcSample after = sampleProc(o.pid);

  line.Add("queued", queued);
  line.Add("backlog_header", backlog);
  line.Fixed("fill_per_s", static_cast<double>(queued) / seconds(f1 - f0), 0);
  line.Fixed("drain_per_s", static_cast<double>(queued) / seconds(d1 - d0), 0);
  bool clean = addTally(line, f) && opened;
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
    addProc(line, o, drained.cpuSeconds - filled.cpuSeconds, queued);
  }
  if (!opened) line.Add("error", fmt::format("\"open streams: {}\"", f.FirstError()));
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
  const ProcSample start = sampleProc(o.pid);
  const int64_t t0 = nowNs();
  if (!f.RegisterAll(256)) return fail(line, f, "register");
  const int64_t t1 = nowNs();
  sleepFor(1);
  const ProcSample registered = sampleProc(o.pid);
  const int64_t t2 = nowNs();
  const bool opened = f.OpenAll(o.openWindow, 600);
  const int64_t t3 = nowNs();
  sleepFor(1);
  const ProcSample open = sampleProc(o.pid);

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

// Sends `messages` per sender, every member streaming, and waits for their delivery.
void exchange(Fleet& f, const Options& o) {
  f.SendEach(static_cast<uint32_t>(o.messages), o.window);
  f.WaitDelivered(10);
}

// Every client on a connection of its own: connects, registers and opens its stream
// (what a connected client costs the server in memory and CPU); then, optionally, every
// client closes its connection and comes back, first offering its TLS session, then
// with a full handshake (what a reconnect costs). Messages go through after every round.
int runConnect(const Options& o) {
  Fleet f(fleetConfig(o));
  Line line;
  addHead(line, o);
  line.Add("tls", o.tlsRoot.empty() ? 0 : 1);
  line.Add("spread", o.spread);
  const ProcSample start = sampleProc(o.pid);
  const double self0 = load::selfCpuSeconds();
  const int64_t t0 = nowNs();
  bool ok = f.ConnectAll(o.openWindow, true, true);
  const int64_t t1 = nowNs();
  const double self1 = load::selfCpuSeconds();
  sleepFor(1);
  const ProcSample connected = sampleProc(o.pid);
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
    const ProcSample before = sampleProc(o.pid);
    const int64_t resumed0 = f.Resumed();
    const int64_t r0 = nowNs();
    ok = f.ConnectAll(o.openWindow, false, resume);
    const int64_t r1 = nowNs();
    sleepFor(0.5);
    const ProcSample after = sampleProc(o.pid);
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
  if (o.pid > 0) line.Fixed("peak_rss_mib", mib(sampleProc(o.pid).hwmKiB));
  if (!ok) line.Add("error", fmt::format("\"reconnect: {}\"", f.FirstError()));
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
  const double cpu0 = sampleProc(o.pid).cpuSeconds;
  f.SetLatencyWindow(t0, INT64_MAX);
  sleepFor(o.duration / 2);
  const int64_t t1 = nowNs();
  const uint64_t u1 = load::Registry().Unique();
  const double cpu1 = sampleProc(o.pid).cpuSeconds;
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
  const double cpu2 = sampleProc(o.pid).cpuSeconds;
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
  const Options o = parse(argc, argv);
  try {
    if (o.scenario == "fanout") return runFanout(o);
    if (o.scenario == "offline") return runOffline(o);
    if (o.scenario == "streams") return runStreams(o);
    if (o.scenario == "connect") return runConnect(o);
    return runStorm(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load: %s\n", e.what());
    return 2;
  }
}
