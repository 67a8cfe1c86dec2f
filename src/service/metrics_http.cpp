#include "service/metrics_http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <string_view>

#include "bloc/attachments.h"
#include "bloc/cluster.h"
#include "bloc/journal.h"
#include "bloc/receiving.h"
#include "bloc/shared_channels.h"
#include "utilz/metrics.h"

namespace service {

namespace {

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

class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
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

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() { Stop(); }

utilz::Error MetricsServer::Start(const std::string& address,
                                 std::function<transport::Refusals()> refusals) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return utilz::Error::New(fmt::format("metrics address {} is not HOST:PORT", address));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const std::string portText = address.substr(colon + 1);
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    return utilz::Error::New(fmt::format("metrics address {} has no valid port", address));
  }
  http_ = std::make_unique<httplib::Server>();
  // A few scrapers at once, each connection given a short time: a client that holds a
  // connection open and says nothing ties up one worker for a few seconds at most.
  http_->new_task_queue = [] { return new httplib::ThreadPool(kMetricsWorkers); };
  http_->set_read_timeout(kMetricsIOTimeout);
  http_->set_write_timeout(kMetricsIOTimeout);
  http_->set_keep_alive_timeout(kMetricsIOTimeout.count());
  http_->set_keep_alive_max_count(kMetricsRequestsPerConnection);
  // A scrape has no body: anything announcing one is refused (413) before it is read.
  http_->set_payload_max_length(0);
  http_->Get("/metrics", [refusals](const httplib::Request&, httplib::Response& res) {
    std::optional<transport::Refusals> refused;
    if (refusals) refused = refusals();
    res.set_content(RenderMetrics(refused ? &*refused : nullptr),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  if (port == 0) {
    port_ = http_->bind_to_any_port(host);
  } else if (http_->bind_to_port(host, static_cast<int>(port))) {
    port_ = static_cast<int>(port);
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    http_.reset();
    port_ = 0;
    return utilz::Error::New(fmt::format("cannot listen on {}", address));
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    http_->listen_after_bind();
    *ended = true;
  });
  // stop() only takes effect once the loop runs.
  while (!http_->is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

void MetricsServer::Stop() {
  if (!http_) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

}  // namespace service
