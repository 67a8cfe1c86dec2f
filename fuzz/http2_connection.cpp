// A whole HTTP/2 server connection fed as bytes: a plaintext transport::Connection
// without a socket, its nghttp2 session and the gRPC layer on it, serving a few test
// methods; what the server sends is dropped. Frames, HPACK, CONTINUATION, resets,
// SETTINGS, WINDOW_UPDATE and GOAWAY all come from the input. Each input is a fresh
// connection on a fresh event loop, run on the fuzzer's thread; at its end the
// connection is aborted: the close must have been reported once and every call the
// handlers saw must be gone (and nothing leaked, LeakSanitizer).
//
// Input: one control byte, then the bytes of the peer. The control byte's low six bits
// times 16 are the size of the pieces the bytes arrive in (0: all at once), and the
// loop runs what is ready between two pieces; bit 6 starts the graceful stop (Drain)
// after the first piece; bit 7 gives the connection timers of a millisecond or two
// (idle close, keepalive PING and its timeout, the stop's PING) and lets the loop run
// for a millisecond of real time after each of the first four pieces and for five at
// the end, so that they fire between and after the peer's frames.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/connection.h"
#include "transport/event_loop.h"
#include "utilz/logz.h"

namespace {

using transport::Call;
using transport::Requests;

transport::MethodTable* methods = nullptr;
transport::RefusalCounters* refusals = nullptr;
transport::ListenerContext* listener = nullptr;
transport::ListenerContext* shortTimers = nullptr;
// The calls the handlers were given during the current input.
std::vector<std::weak_ptr<Call>>* seen = nullptr;

void check(bool ok) {
  if (!ok) std::abort();
}

// Writes `left` messages of `size` bytes, each once the previous one is taken, then
// finishes.
void writeMessages(std::shared_ptr<Call> call, int left, size_t size) {
  if (left == 0) {
    call->Finish({transport::kOk, ""}, {{"x-count", "done"}});
    return;
  }
  call->Write(std::string(size, 's'), [call, left, size](bool ok) {
    if (ok) writeMessages(call, left - 1, size);
  });
}

void registerMethods(transport::MethodTable& m) {
  // The request back, with header metadata and a binary trailer.
  m["/test.Test/Echo"] = {[](std::shared_ptr<Call> call, std::string request) {
                            call->SendInitialMetadata({{"x-initial", "1"}});
                            call->Write(std::move(request), [](bool) {});
                            call->Finish({transport::kOk, ""}, {{"x-trailer-bin", std::string("\x00\xFF", 2)}});
                          },
                          Requests::kOne};
  // The request's first byte is the number of messages (up to 63), its second their
  // size in units of 256 bytes.
  m["/test.Test/Stream"] = {[](std::shared_ptr<Call> call, std::string request) {
                              const int count = request.empty() ? 1 : request[0] & 0x3F;
                              const size_t size =
                                  request.size() < 2 ? 16 : static_cast<uint8_t>(request[1]) * 256;
                              writeMessages(std::move(call), count, size);
                            },
                            Requests::kOne};
  // Ends with the status code of the request's first byte and the rest as message.
  m["/test.Test/Fail"] = {[](std::shared_ptr<Call> call, std::string request) {
                            const int code = request.empty() ? 2 : request[0] % 17;
                            call->Finish({code, request.empty() ? "" : request.substr(1)});
                          },
                          Requests::kOne};
  // Answers every request message as it reads it; finishes at the end of input.
  m["/test.Test/Bidi"] = {[](std::shared_ptr<Call> call, std::string) {
                            auto step =
                                std::make_shared<std::function<void(std::optional<std::string>)>>();
                            *step = [call, step](std::optional<std::string> message) {
                              if (!message) {
                                call->Finish({transport::kOk, ""});
                                *step = nullptr;  // ends the cycle of references
                                return;
                              }
                              call->Write(std::move(*message), [](bool) {});
                              call->Read(*step);
                            };
                            call->Read(*step);
                          },
                          Requests::kStream};
  // Never finishes by itself: only its deadline, a reset or the close end it.
  m["/test.Test/Hang"] = {[](std::shared_ptr<Call> call, std::string) {
                            call->OnCancel([call] { call->Finish({transport::kOk, ""}); });
                          },
                          Requests::kOne};
}

// Every handler records its call first.
void recordCalls(transport::MethodTable& m) {
  for (auto& [path, entry] : m) {
    entry.handler = [inner = std::move(entry.handler)](std::shared_ptr<Call> call,
                                                        std::string request) {
      seen->push_back(call);
      inner(std::move(call), std::move(request));
    };
  }
}

void runReady(transport::EventLoop& loop) {
  loop.Context().restart();
  loop.Context().poll();
}

void runFor(transport::EventLoop& loop, std::chrono::milliseconds time) {
  loop.Context().restart();
  loop.Context().run_for(time);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  utilz::LogLevel = utilz::kLogNone;
  methods = new transport::MethodTable;
  registerMethods(*methods);
  recordCalls(*methods);
  seen = new std::vector<std::weak_ptr<Call>>;
  refusals = new transport::RefusalCounters;
  // Small bounds, so that inputs of a few KiB reach every limit.
  transport::ListenOptions options;
  options.maxConcurrentStreams = 16;
  options.maxHeaderListBytes = 4096;
  options.maxMessageBytes = 16 * 1024;
  options.streamBufferBytes = 32 * 1024;
  options.resetBurst = 16;
  options.resetRatePerSecond = 4;
  listener = new transport::ListenerContext{
      .options = options, .tls = nullptr, .methods = methods, .refusals = refusals};
  using std::chrono::milliseconds;
  options.idleTimeout = milliseconds(2);
  options.keepaliveTime = milliseconds(1);
  options.keepaliveTimeout = milliseconds(1);
  options.drainPingTimeout = milliseconds(1);
  shortTimers = new transport::ListenerContext{
      .options = options, .tls = nullptr, .methods = methods, .refusals = refusals};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0] & 0x3Fu} * 16;
  const bool drain = data[0] & 0x40;
  const bool timers = data[0] & 0x80;
  std::string_view peer(reinterpret_cast<const char*>(data + 1), size - 1);

  auto loop = std::make_shared<transport::EventLoop>();
  seen->clear();
  int closed = 0;
  auto conn = std::make_shared<transport::Connection>(loop, timers ? *shortTimers : *listener,
                                                      nullptr,
                                                      [&closed](transport::Connection*) {
                                                        ++closed;
                                                      });
  conn->Start();
  runReady(*loop);
  for (int fed = 0; !peer.empty() && !closed; ++fed) {
    const size_t n = piece == 0 ? peer.size() : std::min(piece, peer.size());
    conn->Feed(peer.substr(0, n));
    peer.remove_prefix(n);
    runReady(*loop);
    if (fed == 0 && drain) {
      conn->Drain();
      runReady(*loop);
    }
    if (timers && fed < 4) runFor(*loop, std::chrono::milliseconds(1));
  }
  if (timers && !closed) runFor(*loop, std::chrono::milliseconds(5));
  conn->Abort();
  runReady(*loop);
  check(closed == 1);
  conn.reset();
  loop->Stop();
  for (const auto& call : *seen) check(call.expired());
  return 0;
}
