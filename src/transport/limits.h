// What a listener's connections may use, and the count of what was refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace transport {

struct TlsOptions {
  // The server's certificate chain, leaf first, and its private key (PEM).
  std::string certChainPEM;
  std::string privateKeyPEM;
  // The CAs a client certificate must chain to (PEM bundle). With them every client
  // must present a certificate that verifies, or the handshake fails; empty: no client
  // certificate is asked for.
  std::string clientCAPEM;
  // Key material for session tickets, 32 bytes or more (and as secret as the private
  // key). The keys that seal the tickets are derived from it per period of
  // kTicketKeyPeriod (tls.h); a ticket is issued with the current period's key and
  // taken with it or the previous period's, so sessions resume across a restart and on
  // every server given the same secret. Empty: OpenSSL's random key of the process.
  std::string ticketSecret;
};

struct ListenOptions {
  // TLS 1.3 with ALPN "h2"; without it, plaintext HTTP/2 with prior knowledge.
  std::optional<TlsOptions> tls;

  // The TLS handshake must be done this long after the accept, and the client's
  // connection preface this long after that.
  std::chrono::milliseconds handshakeTimeout{10000};
  // A connection without a stream for this long is closed (GOAWAY, then the socket).
  std::chrono::milliseconds idleTimeout{300000};
  // At a stop, how long the first GOAWAY's PING may go unanswered before the final
  // GOAWAY goes out anyway (a stream the peer opened meanwhile is refused, and a gRPC
  // client retries it elsewhere). Short, so that a peer that ignores the GOAWAY does not
  // hold the stop.
  std::chrono::milliseconds drainPingTimeout{500};

  // Keepalive: once nothing has come from the peer for keepaliveTime, with or without
  // open streams, the server sends a PING, and it closes the connection (cancelling its
  // calls) when the PING's ACK has not come keepaliveTimeout after it. Zero
  // keepaliveTime: no keepalive PINGs. gRPC's C core answers on a channel without calls
  // only when its backup poller runs (every 5 s by default): keep the timeout above it.
  std::chrono::milliseconds keepaliveTime{60000};
  std::chrono::milliseconds keepaliveTimeout{20000};
  // The peer's PINGs, with or without open streams: one that comes less than
  // minPingInterval after the previous one, with no HEADERS or DATA sent by the server
  // in between, is a strike; the strike after maxPingStrikes ends the connection with
  // GOAWAY ENHANCE_YOUR_CALM and the debug data "too_many_pings". Sending HEADERS or
  // DATA clears the strikes. Zero maxPingStrikes: no limit.
  std::chrono::milliseconds minPingInterval{25000};
  int maxPingStrikes = 2;

  // HTTP/2 settings announced to the peer, and enforced. A stream past
  // maxConcurrentStreams is refused (RST_STREAM REFUSED_STREAM) while the peer has not
  // acknowledged the settings; once it has, libnghttp2 ends the connection instead
  // (GOAWAY PROTOCOL_ERROR).
  uint32_t maxConcurrentStreams = 100;
  uint32_t maxHeaderListBytes = 16 * 1024;  // name + value + 32 per field, as HTTP/2 counts

  // The largest gRPC message taken or sent; past it RESOURCE_EXHAUSTED.
  uint32_t maxMessageBytes = 4 * 1024 * 1024;
  // What one stream's answers, and all the streams of a connection together, may hold
  // while the peer's windows do not take them; a write past either resets its stream.
  size_t streamBufferBytes = 16 * 1024 * 1024;
  size_t connectionBufferBytes = 16 * 1024 * 1024;

  // Defences of libnghttp2, each ending the connection with GOAWAY when passed:
  // RST_STREAM frames from the peer as a token bucket (burst, then per second),
  // CONTINUATION frames after one HEADERS frame, entries of one SETTINGS frame.
  uint64_t resetBurst = 1000;
  uint64_t resetRatePerSecond = 33;
  size_t maxContinuations = 8;
  size_t maxSettings = 32;
};

// What the server refused or ended, by reason, counted since it was built.
struct Refusals {
  uint64_t acceptPauses = 0;        // accept ran out of descriptors; accepting paused
  uint64_t handshakeTimeouts = 0;   // TLS handshake or client preface not done in time
  uint64_t tlsFailures = 0;         // TLS handshakes that failed (protocol, certificate)
  uint64_t protocolErrors = 0;      // connections ended for an HTTP/2 error or a flood
  uint64_t refusedStreams = 0;      // streams refused by HTTP/2 (too many, or at a stop)
  uint64_t headerListTooLarge = 0;  // streams reset for a header list over the limit
  uint64_t badRequests = 0;         // not gRPC: method, content type, grpc-timeout
  uint64_t unknownMethods = 0;
  uint64_t messagesTooLarge = 0;    // request or answer message over the maximum
  uint64_t compressedMessages = 0;  // compressed requests (the server takes none)
  uint64_t streamBuffersFull = 0;   // streams reset: the peer did not take answers (stream's
                                    // or connection's buffer bound)
  uint64_t idleTimeouts = 0;        // connections closed for having no stream
  uint64_t keepaliveTimeouts = 0;   // connections closed: the keepalive PING went unanswered
  uint64_t tooManyPings = 0;        // connections ended for PINGs past the policy
  // Connections refused at the accept: the server had maxConnections open, or their
  // peer address had maxConnectionsPerAddress.
  uint64_t connectionLimit = 0;
  uint64_t addressLimit = 0;
  uint64_t idleEvictions = 0;  // idle connections closed because accept ran out of descriptors
  // The failed TLS handshakes of tlsFailures by reason: the client sent no certificate,
  // its certificate did not verify, no version, ALPN protocol, cipher or group was
  // agreed, anything else (not TLS, closed during the handshake, the client's alert).
  uint64_t tlsNoCertificate = 0;
  uint64_t tlsBadCertificate = 0;
  uint64_t tlsProtocol = 0;
  uint64_t tlsOther = 0;
};

// The live counters behind Refusals. Any thread; relaxed increments.
struct RefusalCounters {
  std::atomic<uint64_t> acceptPauses{0};
  std::atomic<uint64_t> handshakeTimeouts{0};
  std::atomic<uint64_t> tlsFailures{0};
  std::atomic<uint64_t> protocolErrors{0};
  std::atomic<uint64_t> refusedStreams{0};
  std::atomic<uint64_t> headerListTooLarge{0};
  std::atomic<uint64_t> badRequests{0};
  std::atomic<uint64_t> unknownMethods{0};
  std::atomic<uint64_t> messagesTooLarge{0};
  std::atomic<uint64_t> compressedMessages{0};
  std::atomic<uint64_t> streamBuffersFull{0};
  std::atomic<uint64_t> idleTimeouts{0};
  std::atomic<uint64_t> keepaliveTimeouts{0};
  std::atomic<uint64_t> tooManyPings{0};
  std::atomic<uint64_t> connectionLimit{0};
  std::atomic<uint64_t> addressLimit{0};
  std::atomic<uint64_t> idleEvictions{0};
  std::atomic<uint64_t> tlsNoCertificate{0};
  std::atomic<uint64_t> tlsBadCertificate{0};
  std::atomic<uint64_t> tlsProtocol{0};
  std::atomic<uint64_t> tlsOther{0};

  static void Add(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }

  Refusals Snapshot() const {
    auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    return {.acceptPauses = get(acceptPauses),
            .handshakeTimeouts = get(handshakeTimeouts),
            .tlsFailures = get(tlsFailures),
            .protocolErrors = get(protocolErrors),
            .refusedStreams = get(refusedStreams),
            .headerListTooLarge = get(headerListTooLarge),
            .badRequests = get(badRequests),
            .unknownMethods = get(unknownMethods),
            .messagesTooLarge = get(messagesTooLarge),
            .compressedMessages = get(compressedMessages),
            .streamBuffersFull = get(streamBuffersFull),
            .idleTimeouts = get(idleTimeouts),
            .keepaliveTimeouts = get(keepaliveTimeouts),
            .tooManyPings = get(tooManyPings),
            .connectionLimit = get(connectionLimit),
            .addressLimit = get(addressLimit),
            .idleEvictions = get(idleEvictions),
            .tlsNoCertificate = get(tlsNoCertificate),
            .tlsBadCertificate = get(tlsBadCertificate),
            .tlsProtocol = get(tlsProtocol),
            .tlsOther = get(tlsOther)};
  }
};

}  // namespace transport
