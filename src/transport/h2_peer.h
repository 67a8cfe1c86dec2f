// An HTTP/2 client for the transport's tests that shows the frames themselves: a
// plaintext socket with libnghttp2's client session, driven step by step, recording
// every frame and header block the server sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/call.h"
#include "transport/grpc_wire.h"

namespace transport::testing {

class H2Peer {
 public:
  struct Frame {
    uint8_t type;
    uint8_t flags;
    int32_t stream;
    int32_t goawayLastStream = 0;
    uint32_t errorCode = 0;  // GOAWAY and RST_STREAM
    std::string goawayDebug;
    std::string pingData;  // PING: the 8 opaque bytes
  };
  struct Stream {
    std::vector<Metadata> headerBlocks;  // every header block, in order
    std::string data;                    // the DATA bytes, in order
    bool closed = false;
    std::optional<uint32_t> resetCode;  // from the server's RST_STREAM
    // The first value of `key` in header block `block`; empty when absent.
    std::string field(size_t block, const std::string& key) const {
      if (block >= headerBlocks.size()) return "";
      for (const auto& [k, v] : headerBlocks[block]) {
        if (k == key) return v;
      }
      return "";
    }
  };

  explicit H2Peer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The peer writes frame by frame; without this each small write waits for an ACK.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~H2Peer() {
    if (session_) nghttp2_session_del(session_);
    ::close(fd_);
  }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  bool connected() const { return connected_; }
  // Without Open (a peer that writes frames itself with SendRaw): the bytes the server
  // sent that the test has not taken yet.
  std::string& raw() { return raw_; }
  bool closedByServer() const { return eof_; }
  const std::vector<Frame>& frames() const { return frames_; }
  Stream& stream(int32_t id) { return streams_[id]; }
  nghttp2_session* session() { return session_; }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The connection preface and an empty SETTINGS frame.
  void Open() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    Flush();
  }

  // The header fields of a gRPC call of `path`; `changes` replace fields of the same
  // name or are added.
  static Metadata GrpcRequest(const std::string& path, const Metadata& changes = {}) {
    Metadata fields = {{":method", "POST"},
                       {":scheme", "http"},
                       {":path", path},
                       {":authority", "localhost"},
                       {"content-type", "application/grpc"},
                       {"te", "trailers"}};
    for (const auto& [k, v] : changes) {
      bool replaced = false;
      for (auto& f : fields) {
        if (f.first == k) {
          f.second = v;
          replaced = true;
        }
      }
      if (!replaced) fields.emplace_back(k, v);
    }
    return fields;
  }

  // A message as it travels, with the compressed flag `flag`.
  static std::string Framed(std::string_view body, char flag = 0) {
    const auto prefix = MessagePrefix(static_cast<uint32_t>(body.size()));
    std::string out(prefix.begin(), prefix.end());
    out[0] = flag;
    out.append(body);
    return out;
  }

  // Submits a request with `body` (more may follow with Send); ends the stream when
  // `end`. Returns the stream ID (negative: nghttp2 refused it).
  int32_t Request(const Metadata& fields, std::string body = "", bool end = true) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields) {
      nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                     const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto out = std::make_unique<Outgoing>();
    out->data = std::move(body);
    out->end = end;
    nghttp2_data_provider provider{};
    provider.source.ptr = out.get();
    provider.read_callback = readBody;
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id > 0) outgoing_[id] = std::move(out);
    Flush();
    return id;
  }

  // More body for stream `id`.
  void Send(int32_t id, const std::string& bytes, bool end) {
    Outgoing& out = *outgoing_.at(id);
    out.data += bytes;
    out.end = end;
    nghttp2_session_resume_data(session_, id);
    Flush();
  }

  // A PING with `opaque8` (8 bytes).
  void Ping(std::string_view opaque8 = "peerping") {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE,
                        reinterpret_cast<const uint8_t*>(opaque8.data()));
    Flush();
  }

  // The PING frames received so far that are not ACKs.
  size_t PingsReceived() const {
    size_t n = 0;
    for (const Frame& f : frames_) {
      if (f.type == NGHTTP2_PING && !(f.flags & NGHTTP2_FLAG_ACK)) ++n;
    }
    return n;
  }

  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    Flush();
  }

  // Sends whatever the session has queued.
  void Flush() {
    if (!session_) return;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      SendRaw(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    }
  }

  // Reads and handles what the server sends until `done()` holds, the server closes
  // the connection or `timeout` passes. Returns done().
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
      if (done()) return true;
      if (eof_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // Short slices: `done` may turn true on the server's threads without a byte.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10))) <= 0) {
        if (left.count() <= 0) return done();
        continue;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      if (session_) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf),
                                 static_cast<size_t>(n));
        Flush();
      } else {
        raw_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  bool PumpUntilClosed(std::chrono::milliseconds timeout) {
    return PumpUntil([this] { return eof_; }, timeout);
  }

  // The GOAWAY frames received so far.
  std::vector<Frame> Goaways() const {
    std::vector<Frame> out;
    for (const Frame& f : frames_) {
      if (f.type == NGHTTP2_GOAWAY) out.push_back(f);
    }
    return out;
  }

 private:
  struct Outgoing {
    std::string data;
    bool end = true;
  };

  static H2Peer* self(void* user) { return static_cast<H2Peer*>(user); }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* out = static_cast<Outgoing*>(source->ptr);
    const size_t n = std::min(length, out->data.size());
    std::copy_n(out->data.data(), n, buf);
    out->data.erase(0, n);
    if (out->data.empty()) {
      if (out->end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Frame f{frame->hd.type, frame->hd.flags, frame->hd.stream_id};
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      f.goawayLastStream = frame->goaway.last_stream_id;
      f.errorCode = frame->goaway.error_code;
      f.goawayDebug.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                           frame->goaway.opaque_data_len);
    } else if (frame->hd.type == NGHTTP2_PING) {
      f.pingData.assign(reinterpret_cast<const char*>(frame->ping.opaque_data), 8);
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      f.errorCode = frame->rst_stream.error_code;
      self(user)->streams_[frame->hd.stream_id].resetCode = frame->rst_stream.error_code;
    }
    self(user)->frames_.push_back(f);
    return 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    self(user)->streams_[frame->hd.stream_id].headerBlocks.emplace_back();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t, void* user) {
    self(user)->streams_[frame->hd.stream_id].headerBlocks.back().emplace_back(
        std::string(reinterpret_cast<const char*>(name), nameLen),
        std::string(reinterpret_cast<const char*>(value), valueLen));
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    self(user)->streams_[id].data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    self(user)->streams_[id].closed = true;
    return 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string raw_;
  bool eof_ = false;
  nghttp2_session* session_ = nullptr;
  std::vector<Frame> frames_;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, std::unique_ptr<Outgoing>> outgoing_;
};

}  // namespace transport::testing
