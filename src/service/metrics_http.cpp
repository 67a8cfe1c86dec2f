/*
 * Renders the relay's metrics in the Prometheus text exposition format and serves them from a
 * small HTTP/1.1 endpoint. RenderMetrics reads the global counters, state figures and an optional
 * transport-refusal snapshot into a Writer that appends HELP, TYPE and sample lines.
 * MetricsServer::Start parses HOST:PORT, binds the first resolved address that takes a listener,
 * and runs one asio io_context on its own thread. Every Connection, timer and the `open` list are
 * touched only from that thread, and Stop posts the shutdown onto it before joining. Each
 * connection reads a request head into a fixed buffer, answers it, and then either closes or
 * serves the next pipelined request.
 */
#include "service/metrics_http.h"

#include <fmt/format.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "bloc/attachments.h"
#include "bloc/cluster.h"
#include "bloc/journal.h"
#include "bloc/receiving.h"
#include "bloc/shared_channels.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/strings.h"

namespace service {

namespace {

// Indexed by numeric gRPC status code, 0 for OK through 16 for UNAUTHENTICATED, matching the
// second index of Figures::calls.
constexpr std::array<std::string_view, utilz::metrics::kStatusCodes> kCodeNames = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED"};

// Appends exposition lines to one string. Family must precede the Sample lines of the same name,
// and Take is called once, at the end.
class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // Doubled braces in the format emit literal ones, so Sample("x", "path=\"live\"", 3) writes
  // x{path="live"} 3.
  template <typename T>
  void Sample(std::string_view name, std::string_view labels, T value) {
    if (labels.empty()) {
      out_ += fmt::format("{} {}\n", name, value);
    } else {
      out_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
    }
  }
  template <typename T>
  void One(std::string_view name, std::string_view type, std::string_view help, T value) {
    Family(name, type, help);
    Sample(name, "", value);
  }
  // Writes one bucket line per bound, then the +Inf bucket, _sum in seconds and _count. The +Inf
  // bucket and _count both come from Count().
  void Histogram(std::string_view name, std::string_view help,
                 const utilz::metrics::Histogram& h) {
    Family(name, "histogram", help);
    const std::string bucket = fmt::format("{}_bucket", name);
    for (size_t i = 0; i < h.kBounds.size(); ++i) {
      Sample(bucket, fmt::format("le=\"{}\"", h.kBounds[i]), h.Bucket(i));
    }
    Sample(bucket, "le=\"+Inf\"", h.Count());
    Sample(fmt::format("{}_sum", name), "", h.SumSeconds());
    Sample(fmt::format("{}_count", name), "", h.Count());
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// `refusals` may be null, which leaves out both transport families. Figures, attachment stats and
// shared usage are fetched once at the top, while counters are read as their lines are written.
std::string RenderMetrics(const transport::Refusals* refusals) {
  using utilz::metrics::Counter;
  const utilz::metrics::Figures& f = utilz::metrics::Get();
  const bloc::StateFigures state = bloc::CurrentStateFigures();
  const bloc::AttachmentStoreStats attach = bloc::AttachmentStats();
  const bloc::SharedChannelUsage shared = bloc::SharedChannelDataUsage();
  Writer w;

  w.One("orv_clients_registered", "gauge", "Registered clients.", state.clients);
  w.One("orv_clients_online", "gauge", "Clients with an open delivery stream.", state.online);
  w.One("orv_channels", "gauge", "Channels.", state.channels);
  w.One("orv_queued_messages", "gauge", "Queued copies waiting for an acknowledgement.",
        state.queuedMessages);
  w.One("orv_queued_bytes", "gauge", "Bytes of the queued copies.", state.queuedBytes);
  w.One("orv_unacked_written_copies", "gauge",
        "Queued copies written to a stream and not acknowledged yet.", state.writtenUnacked);

  w.Family("orv_deliveries_total", "counter",
           "Copies handed to recipients, by path: live to an open stream, parked behind a "
           "backlog, queued for an offline client.");
  w.Sample("orv_deliveries_total", "path=\"live\"", f.deliveredLive.Value());
  w.Sample("orv_deliveries_total", "path=\"parked\"", f.deliveredParked.Value());
  w.Sample("orv_deliveries_total", "path=\"queued\"", f.deliveredQueued.Value());
  w.One("orv_requeued_total", "counter",
        "Live copies queued again because their stream ended before the transport took "
        "them.",
        f.requeuedLive.Value());
  w.One("orv_redelivered_total", "counter",
        "Numbered copies written again on a later stream because they were not acknowledged.",
        f.redelivered.Value());
  w.One("orv_queue_refusals_total", "counter",
        "Copies refused because the recipient's queue was at its bound.",
        f.queueRefusals.Value());
  w.One("orv_acknowledgements_total", "counter", "Acknowledgement calls.",
        f.acknowledgements.Value());
  w.One("orv_cleared_messages_total", "counter", "Queued copies cleared by acknowledgements.",
        f.clearedMessages.Value());
  w.Histogram("orv_ack_latency_seconds",
              "From a numbered copy's first write to a stream to the acknowledgement that "
              "covers it.",
              f.ackSeconds);

  w.One("orv_streams_opened_total", "counter", "Delivery streams opened.",
        f.streamsOpened.Value());
  w.Family("orv_streams_ended_total", "counter",
           "Delivery streams the relay ended, by reason.");
  w.Sample("orv_streams_ended_total", "reason=\"superseded\"", f.streamsSuperseded.Value());
  w.Sample("orv_streams_ended_total", "reason=\"over_budget\"", f.streamsOverBudget.Value());
  w.Sample("orv_streams_ended_total", "reason=\"drained\"", f.streamsDrained.Value());

  w.Family("orv_push_notifications_total", "counter", "Push notifications, by outcome.");
  w.Sample("orv_push_notifications_total", "outcome=\"sent\"", f.pushSent.Value());
  w.Sample("orv_push_notifications_total", "outcome=\"failed\"", f.pushFailed.Value());
  w.Sample("orv_push_notifications_total", "outcome=\"timed_out\"", f.pushTimedOut.Value());
  w.Sample("orv_push_notifications_total", "outcome=\"skipped\"", f.pushSkipped.Value());

  w.One("orv_attachments", "gauge", "Stored attachments.", attach.blobs);
  w.One("orv_attachment_bytes", "gauge",
        "Bytes held by attachments, those still being downloaded after removal included.",
        attach.totalBytes);
  w.One("orv_uploads_in_flight", "gauge", "Attachment uploads in progress.",
        attach.reservations);
  w.One("orv_shared_entries", "gauge", "Shared channel data entries.", shared.entries);
  w.One("orv_shared_bytes", "gauge", "Bytes of shared channel data.", shared.bytes);

  w.One("orv_admin_token_refusals_total", "counter", "Refused admin token checks.",
        f.adminTokenRefusals.Value());
  w.One("orv_admin_token_lockouts_total", "counter",
        "Addresses locked out after too many refused admin token checks.",
        f.adminLockouts.Value());

  w.Family("orv_grpc_calls_total", "counter", "Finished calls, by method and status code.");
  // Only method/code pairs with a nonzero count are written, so a series first appears once a call
  // has finished with that code.
  for (size_t m = 0; m < utilz::metrics::kMethods.size(); ++m) {
    for (size_t c = 0; c < utilz::metrics::kStatusCodes; ++c) {
      uint64_t n = f.calls[m][c].Value();
      if (n == 0) continue;
      w.Sample("orv_grpc_calls_total",
               fmt::format("method=\"{}\",code=\"{}\"", utilz::metrics::kMethods[m],
                           kCodeNames[c]),
               n);
    }
  }

  // Store families appear only while a journal exists, and cluster families only while a cluster
  // does.
  if (bloc::CurrentJournal() != nullptr) {
    w.One("orv_store_commits_total", "counter", "Store commits (batches).",
          f.commitBatches.Value());
    w.One("orv_store_commit_failures_total", "counter", "Store commits that failed.",
          f.commitFailures.Value());
    w.Histogram("orv_store_commit_seconds", "Time one store commit took.", f.commitSeconds);
  }
  if (bloc::CurrentCluster() != nullptr) {
    w.One("orv_cluster_numbered_total", "counter",
          "Copies for clients no relay held, numbered in the shared store.",
          f.clusterNumbered.Value());
    w.One("orv_cluster_forwarded_total", "counter",
          "Copies sent live to the relay holding their client.", f.clusterForwarded.Value());
    w.One("orv_cluster_forward_missed_total", "counter",
          "Copies whose holding relay did not get them (numbered in the shared store).",
          f.clusterForwardMissed.Value());
    w.One("orv_cluster_claims_total", "counter", "Streams that claimed their client here.",
          f.clusterClaims.Value());
    w.One("orv_cluster_streams_ended_total", "counter",
          "Streams ended because the shared state could not be reached or kept.",
          f.clusterStreamsEnded.Value());
  }
  // Transport and TLS families are written only when a refusals snapshot was supplied; unlike the
  // call counts, their zero values are written too.
  if (refusals != nullptr) {
    w.Family("orv_transport_refusals_total", "counter",
             "What the gRPC server refused or ended, by reason.");
    const std::pair<const char*, uint64_t> reasons[] = {
        {"accept_paused", refusals->acceptPauses},
        {"handshake_timeout", refusals->handshakeTimeouts},
        {"protocol_error", refusals->protocolErrors},
        {"stream_refused", refusals->refusedStreams},
        {"header_list_too_large", refusals->headerListTooLarge},
        {"bad_request", refusals->badRequests},
        {"unknown_method", refusals->unknownMethods},
        {"message_too_large", refusals->messagesTooLarge},
        {"compressed_message", refusals->compressedMessages},
        {"stream_buffer_full", refusals->streamBuffersFull},
        {"idle_timeout", refusals->idleTimeouts},
        {"keepalive_timeout", refusals->keepaliveTimeouts},
        {"too_many_pings", refusals->tooManyPings},
        {"connection_limit", refusals->connectionLimit},
        {"address_limit", refusals->addressLimit},
        {"idle_evicted", refusals->idleEvictions},
    };
    for (const auto& [reason, n] : reasons) {
      w.Sample("orv_transport_refusals_total", fmt::format("reason=\"{}\"", reason), n);
    }
    w.Family("orv_tls_handshake_failures_total", "counter",
             "TLS handshakes the gRPC server refused, by reason.");
    const std::pair<const char*, uint64_t> tls[] = {
        {"no_certificate", refusals->tlsNoCertificate},
        {"bad_certificate", refusals->tlsBadCertificate},
        {"protocol", refusals->tlsProtocol},
        {"other", refusals->tlsOther},
    };
    for (const auto& [reason, n] : tls) {
      w.Sample("orv_tls_handshake_failures_total", fmt::format("reason=\"{}\"", reason), n);
    }
  }
  return w.Take();
}

bool ListensOnEveryAddress(const std::string& address) {
  const std::string host = address.substr(0, address.rfind(':'));
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::" || host == "*";
}

namespace {

constexpr std::string_view kTag = "metrics";
// The Prometheus text exposition format, version 0.0.4.
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
// An accept that failed (out of descriptors, mostly) is tried again after this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
// A failing accept logs this often at most.
constexpr std::chrono::seconds kAcceptLogInterval{10};

// Impl takes no locks; the io_context gets concurrency hint 1, and a single thread runs it.
static_assert(kMetricsWorkers == 1, "the endpoint's state is its one thread's");

// What the head of one request asks for; `refusal`, when set, is the status that answers
// it, and the connection closes after it.
struct Request {
  bool head = false;  // HEAD: the answer without its body
  bool get = false;   // GET or HEAD
  bool metrics = false;
  // Cleared by a "close" option in Connection or by HTTP/1.0.
  bool keepAlive = true;
  // 0 while the head is acceptable; otherwise 400, 413 or 505, which serveNext answers with
  // refusalAnswer.
  int refusal = 0;
};

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Applies the HTTP token rule: no control byte, space, DEL, non-ASCII byte or separator. "GET"
// passes, while "Content Length" and the empty string do not.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The empty lines a client may send before a request line (dropped).
size_t leadingEmptyLines(std::string_view in) {
  // For "\r\n\nGET" it returns 3. A lone '\r' at the end is not counted until its '\n' arrives,
  // because the check needs both bytes.
  size_t at = 0;
  while (at < in.size()) {
    if (in[at] == '\n') {
      ++at;
    } else if (in[at] == '\r' && at + 1 < in.size() && in[at + 1] == '\n') {
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

// Where the head that starts at `from` ends, just past its empty line; npos while the
// empty line has not come.
size_t headEnd(std::string_view in, size_t from) {
  // Each line break is tested for an empty line right after it, bare or CRLF. For "GET /
  // HTTP/1.1\r\n\r\n", the '\n' at 15 is followed by "\r\n" at 16, so the head ends at 18, the
  // whole input; both bytes must already be read.
  for (size_t at = in.find('\n', from); at != std::string_view::npos; at = in.find('\n', at + 1)) {
    const size_t next = at + 1;
    if (next < in.size() && in[next] == '\n') return next + 1;
    if (next + 1 < in.size() && in[next] == '\r' && in[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

// The path of a request target, origin form or absolute form, without its query.
std::string_view targetPath(std::string_view target) {
  if (const size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

// Reads a request's head: the request line, then header lines up to the empty line.
Request parseHead(std::string_view head) {
  Request r;
  // The request line must split into exactly three parts. Fewer than two spaces or a third space
  // gives 400, and two adjacent spaces leave an empty target, also 400.
  size_t eol = head.find('\n');
  const std::string_view line = withoutCR(head.substr(0, eol));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    r.refusal = 400;
    return r;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() ||
      (target.front() != '/' && target.find("://") == std::string_view::npos)) {
    r.refusal = 400;
    return r;
  }
  // HTTP/1.0 is answered and closed (no keep-alive of its own kind).
  const bool http10 = version == "HTTP/1.0";
  if (version != "HTTP/1.1" && !http10) {
    // Any other "HTTP/..." version gets 505; anything not shaped like a version gets 400.
    r.refusal = version.starts_with("HTTP/") ? 505 : 400;
    return r;
  }
  // Methods other than GET and HEAD are not refused here: serveNext answers them 404 off /metrics
  // and 405 on it.
  r.get = method == "GET" || method == "HEAD";
  r.head = method == "HEAD";
  r.metrics = targetPath(target) == "/metrics";

  // `head` includes its closing empty line, so the loop normally stops on the empty-field check
  // below.
  while (eol != std::string_view::npos && eol + 1 < head.size()) {
    const size_t start = eol + 1;
    eol = head.find('\n', start);
    const std::string_view field = withoutCR(head.substr(start, eol - start));
    if (field.empty()) break;  // the end of the head
    const size_t colon = field.find(':');
    // A line folded onto the one before, or a name with white space, is refused.
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
      r.refusal = 400;
      return r;
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trimmed(field.substr(colon + 1));
    if (utilz::EqualFoldASCII(name, "Content-Length")) {
      // Only decimal digits are allowed. A value made only of zeros is accepted; any other digit
      // sets 413 but parsing goes on, so a later malformed line can still turn the refusal into
      // 400.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        r.refusal = 400;
        return r;
      }
      // A scrape has no body: one announced is refused before a byte of it is read.
      if (value.find_first_not_of('0') != std::string_view::npos) r.refusal = 413;
    } else if (utilz::EqualFoldASCII(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding announces a body, so it is refused like a nonzero length.
      r.refusal = 413;
    } else if (utilz::EqualFoldASCII(name, "Connection")) {
      // Walks the comma-separated options. The `<=` bound makes an empty value or a trailing comma
      // yield one empty option, which matches nothing. "keep-alive, Close" clears keepAlive
      // because the comparison ignores case.
      for (size_t at = 0; at <= value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view option = trimmed(value.substr(at, comma - at));
        if (utilz::EqualFoldASCII(option, "close")) r.keepAlive = false;
        at = comma + 1;
      }
    }
  }
  // Applied after the loop, so an HTTP/1.0 request closes whatever its Connection header says.
  if (http10) r.keepAlive = false;
  return r;
}

// Every status this file sends has a case; any other status gets "Error".
std::string_view reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// An answer with `body` (left out for HEAD, its length announced all the same).
std::string answer(int status, std::string_view contentType, std::string_view body, bool withBody,
                   bool close) {
  // Content-Length is the body's size even when withBody is false, as HEAD requires. A 404 with
  // body "Not Found\n" announces 10.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                status, reasonOf(status), contentType, body.size());
  if (status == 405) out += "Allow: GET, HEAD\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (withBody) out += body;
  return out;
}

// Always sends the body and always closes, HEAD or not; a 431 sends "Request Header Fields Too
// Large\n".
std::string refusalAnswer(int status) {
  return answer(status, "text/plain; charset=utf-8", fmt::format("{}\n", reasonOf(status)), true,
                true);
}

}  // namespace

struct MetricsServer::Impl {
  // One client connection; touched on the server's thread only. Between two requests it
  // holds its head buffer and what a pipelining client sent ahead.
  struct Connection {
    explicit Connection(asio::ip::tcp::socket s)
        : socket(std::move(s)), deadline(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    // Bumped by every arm(); a timer handler acts only if its arming is still the latest.
    uint64_t armed = 0;  // which arming of `deadline` is in force
    // A head that does not end within this buffer is answered 431.
    std::array<char, kMetricsMaxRequestHead> in;
    size_t have = 0;     // bytes of `in` read
    // The offset in `in` where headEnd resumes, so bytes already checked are not searched again.
    size_t scanned = 0;  // where the look for the end of the head goes on
    // Holds the answer until async_write completes, because the write buffer points into it.
    std::string out;
    // The number of requests answered, compared with kMetricsRequestsPerConnection.
    size_t served = 0;
    // Set by close(); handlers that run afterwards return at once.
    bool closed = false;
    // Lets close() erase the entry from `open` without a search.
    std::list<std::shared_ptr<Connection>>::iterator at;  // in `open`
  };
  using Ptr = std::shared_ptr<Connection>;

  explicit Impl(std::function<transport::Refusals()> r) : refusals(std::move(r)) {}

  void accept() {
    // One accept is pending at a time; onAccepted starts the next.
    acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      onAccepted(ec, std::move(socket));
    });
  }

  void onAccepted(std::error_code ec, asio::ip::tcp::socket socket) {
    // operation_aborted comes from closing the acceptor; no further accept is started then.
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, mostly: accepting again at once would only spin, so it
      // pauses, and always resumes.
      const auto now = std::chrono::steady_clock::now();
      // Logged at most once per kAcceptLogInterval, while the pause and retry follow every
      // failure.
      if (now - lastAcceptLog >= kAcceptLogInterval) {
        lastAcceptLog = now;
        utilz::Loge(kTag, fmt::format("accept failed: {}; pausing accepts for {} ms", ec.message(),
                                      kAcceptPause.count()));
      }
      pause.expires_after(kAcceptPause);
      pause.async_wait([this](std::error_code e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    // At the cap, the oldest connection at the front of `open` is closed before the new one is
    // added, so at most kMetricsConnections stay open.
    if (open.size() >= kMetricsConnections) {
      const Ptr oldest = open.front();
      utilz::Logd(kTag, "{} connections open: closing the oldest", open.size());
      close(oldest);
    }
    std::error_code ignored;
    // A failure to set TCP_NODELAY is ignored; the connection works without it.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket));
    c->at = open.insert(open.end(), c);
    // Arming before the first read gives an idle client kMetricsIOTimeout to send its head.
    arm(c);
    read(c);
    accept();
  }

  // From now on the connection has kMetricsIOTimeout for its next request or its write.
  void arm(const Ptr& c) {
    // expires_after cancels the earlier wait, but a handler of that wait may already be queued
    // with success, and the arming number turns it into a no-op. For example, if arming 1 fires
    // just as write() makes arming 2, then 1 != 2 and the connection stays open.
    const uint64_t arming = ++c->armed;
    c->deadline.expires_after(kMetricsIOTimeout);
    c->deadline.async_wait([this, c, arming](std::error_code ec) {
      if (!ec && arming == c->armed) close(c);
    });
  }

  void read(const Ptr& c) {
    // Reads only into the free tail of `in`. serveNext calls read only while have < in.size(), so
    // this buffer is never empty.
    const auto room = asio::buffer(c->in.data() + c->have, c->in.size() - c->have);
    c->socket.async_read_some(room, [this, c](std::error_code ec, size_t n) {
      // A connection closed by timeout or eviction still gets this handler, with an error;
      // `closed` makes it return first.
      if (c->closed) return;
      if (ec) {
        close(c);
        return;
      }
      c->have += n;
      serveNext(c);
    });
  }

  // Answers the request whose head is in `in` whole, or reads on.
  void serveNext(const Ptr& c) {
    // Empty lines before a request line are dropped and the scan restarts from 0, because the
    // offsets have shifted.
    if (const size_t empty = leadingEmptyLines({c->in.data(), c->have}); empty > 0) {
      std::memmove(c->in.data(), c->in.data() + empty, c->have - empty);
      c->have -= empty;
      c->scanned = 0;
    }
    const std::string_view in(c->in.data(), c->have);
    const size_t end = headEnd(in, c->scanned);
    if (end == std::string_view::npos) {
      // A line break before the last two bytes ends no head: not looked at again.
      c->scanned = c->have > 2 ? c->have - 2 : 0;
      if (c->have < c->in.size()) {
        read(c);
      } else {
        // Nothing past the bound is read: the answer, and the close.
        write(c, refusalAnswer(431), true);
      }
      return;
    }
    const Request r = parseHead(in.substr(0, end));
    // What a pipelining client sent past this head is its next request.
    std::memmove(c->in.data(), c->in.data() + end, c->have - end);
    c->have -= end;
    c->scanned = 0;
    // A refused head is answered and the connection closed, so nothing after it is parsed.
    if (r.refusal != 0) {
      write(c, refusalAnswer(r.refusal), true);
      return;
    }
    ++c->served;
    // The last allowed request, or one asking to close, gets Connection: close, and the connection
    // closes after the write.
    const bool last = !r.keepAlive || c->served >= kMetricsRequestsPerConnection;
    if (!r.metrics) {
      // Any path other than /metrics gets 404 whatever the method, and HEAD drops the body.
      write(c, answer(404, "text/plain; charset=utf-8", "Not Found\n", !r.head, last), last);
    } else if (!r.get) {
      write(c, answer(405, "text/plain; charset=utf-8", "Method Not Allowed\n", true, last), last);
    } else {
      // The refusals callback runs on every scrape, so each answer carries fresh figures.
      std::optional<transport::Refusals> refused;
      if (refusals) refused = refusals();
      write(c,
            answer(200, kContentType, RenderMetrics(refused ? &*refused : nullptr), !r.head, last),
            last);
    }
  }

  void write(const Ptr& c, std::string out, bool last) {
    // Reading stops while an answer is written, so at most one write is in flight and replacing
    // `out` never touches a live buffer.
    c->out = std::move(out);
    // The write gets its own kMetricsIOTimeout, and a client that does not read its answer is
    // closed when that runs out.
    arm(c);
    asio::async_write(c->socket, asio::buffer(c->out), [this, c, last](std::error_code ec, size_t) {
      if (c->closed) return;
      if (ec || last) {
        close(c);
        return;
      }
      // Swapping with an empty string frees the answer's memory between requests.
      std::string().swap(c->out);
      arm(c);
      // Pipelined bytes already in `in` are answered before any further read.
      serveNext(c);
    });
  }

  // Closes at once: what the client sent and nobody read stays unread.
  void close(const Ptr& c) {
    // Repeat calls return here, because timers, reads, writes, eviction and shutdown can each
    // reach close for the same connection.
    if (c->closed) return;
    c->closed = true;
    std::error_code ignored;
    // Closing the socket completes its pending read or write with an error, and those handlers
    // find `closed` set.
    c->socket.close(ignored);
    c->deadline.cancel();
    // The Connection object lives on while queued handlers still hold a Ptr to it.
    open.erase(c->at);
  }

  void shutdown() {
    // Set first, so accept and pause handlers that are already queued start nothing new.
    stopping = true;
    std::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    while (!open.empty()) {
      // Copies the Ptr before close erases the list entry that holds it.
      const Ptr c = open.front();
      close(c);
    }
  }

  // Concurrency hint 1, matching the single thread that runs it.
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  const std::function<transport::Refusals()> refusals;
  // New connections are inserted at the back, so the front is the eviction candidate.
  std::list<Ptr> open;  // oldest first
  bool stopping = false;
  std::chrono::steady_clock::time_point lastAcceptLog{};
  std::thread thread;
};

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() { Stop(); }

utilz::Error MetricsServer::Start(const std::string& address,
                                  std::function<transport::Refusals()> refusals) {
  // After Stop, impl_ is empty again, so Start may run once more.
  if (impl_) return utilz::Error::New("metrics server already started");
  // The last colon splits host from port, so "[::1]:9100" gives the host "[::1]", which loses its
  // brackets below.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return utilz::Error::New(fmt::format("metrics address {} is not HOST:PORT", address));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "*") host.clear();  // every address, as for no host
  char* end = nullptr;
  const std::string portText = address.substr(colon + 1);
  // "9100" passes; "", "91x", "-1" and "70000" fail. "0" passes and lets the system pick the port,
  // which is read back below.
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    return utilz::Error::New(fmt::format("metrics address {} has no valid port", address));
  }
  auto impl = std::make_unique<Impl>(std::move(refusals));
  std::error_code ec;
  asio::ip::tcp::resolver resolver(impl->io);
  // Passive resolution gives addresses meant for listening, and numeric_service keeps the port
  // from being looked up as a service name.
  const auto results = resolver.resolve(
      host, std::to_string(port),
      asio::ip::resolver_base::passive | asio::ip::resolver_base::numeric_service, ec);
  if (ec) return utilz::Error::New(fmt::format("cannot listen on {}", address));
  // The first of the host's addresses that takes a listener.
  bool listening = false;
  // Each resolved endpoint is tried in turn. A failed open, bind or listen moves on to the next,
  // and the acceptor is closed first so the next open starts fresh.
  for (const auto& result : results) {
    asio::ip::tcp::acceptor& a = impl->acceptor;
    if (a.open(result.endpoint().protocol(), ec)) continue;
    // Its result is left aside: the next call on `ec` replaces it, and listening does not depend
    // on it.
    a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (a.bind(result.endpoint(), ec) || a.listen(asio::socket_base::max_listen_connections, ec)) {
      a.close(ec);
      continue;
    }
    listening = true;
    break;
  }
  // port_ reports the bound port, so with port 0 it is the one the system chose.
  const int bound = listening ? impl->acceptor.local_endpoint(ec).port() : 0;
  if (!listening || ec) return utilz::Error::New(fmt::format("cannot listen on {}", address));
  port_ = bound;
  // The first async_accept is queued before the thread starts, so io.run() has work and does not
  // return at once.
  impl->accept();
  // The thread holds a raw Impl pointer; Stop joins the thread before impl_ is reset, so the
  // pointer outlives the thread.
  impl->thread = std::thread([i = impl.get()] { i->io.run(); });
  impl_ = std::move(impl);
  return {};
}

void MetricsServer::Stop() {
  // Stop without a successful Start, or a second Stop, returns here, which the destructor relies
  // on.
  if (!impl_) return;
  // Closing the listener, the pause and every connection leaves the loop no work: its
  // run() returns once the cancelled handlers have run.
  asio::post(impl_->io, [i = impl_.get()] { i->shutdown(); });
  // shutdown runs on the loop's own thread, so Impl state is never touched from two threads.
  impl_->thread.join();
  impl_.reset();
}

}  // namespace service
