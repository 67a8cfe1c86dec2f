// The methods the transport's tests serve, and what their handlers report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/timing.h"
#include "transport/server.h"

namespace transport::testing {

using namespace std::chrono_literals;

// What the handlers saw, for the tests to wait on.
struct Probe {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int cancels = 0;
  int refusedWrites = 0;
  size_t acceptedBytes = 0;
  std::chrono::steady_clock::time_point deadline{};
  std::string peerCertificate;
  std::string peerAddress;
  std::vector<std::shared_ptr<Call>> parked;  // calls of /test.Test/Park

  template <typename F>
  void update(F f) {
    std::lock_guard<std::mutex> lock(mu);
    f();
    changed.notify_all();
  }
  // Waits until `pred` holds (under the lock) or `timeout` passes; the result of `pred`.
  template <typename P>
  bool waitFor(P pred, std::chrono::milliseconds timeout = 10s * testsupport::kSlowdown) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, timeout, pred);
  }
};

// Writes `count` messages one after the other, each once the previous one is in the
// transport's buffer, then finishes.
inline void writeMessages(std::shared_ptr<Call> call, int next, int count) {
  if (next == count) {
    call->Finish({kOk, ""});
    return;
  }
  call->Write("message " + std::to_string(next), [call, next, count](bool ok) {
    if (ok) writeMessages(call, next + 1, count);
  });
}

// Writes messages for as long as they go out, each once the previous one has.
inline void flood(std::shared_ptr<Call> call, std::shared_ptr<const std::string> chunk,
                  Probe* probe) {
  call->Write(chunk, [call, chunk, probe](bool ok) {
    if (!ok) {
      probe->update([&] { ++probe->refusedWrites; });
      return;
    }
    probe->update([&] { probe->acceptedBytes += chunk->size(); });
    flood(call, chunk, probe);
  });
}

// Queues `count` 64 KiB messages at once, without waiting for any to go out.
inline void floodAhead(const std::shared_ptr<Call>& call, int count, Probe* probe) {
  auto chunk = std::make_shared<const std::string>(64 * 1024, 'f');
  for (int i = 0; i < count; ++i) {
    call->Write(chunk, [chunk, probe](bool ok) {
      probe->update([&] { ok ? probe->acceptedBytes += chunk->size() : ++probe->refusedWrites; });
    });
  }
}

inline void registerTestMethods(Server& server, Probe* probe) {
  // Answers with the request; "x-initial" comes back as a header field, and a binary
  // trailer follows.
  server.Register("/test.Test/Echo", [probe](std::shared_ptr<Call> call, std::string request) {
    probe->update([&] {
      probe->peerCertificate = call->PeerCertificatePEM();
      probe->peerAddress = call->PeerAddress();
    });
    for (const auto& [k, v] : call->RequestMetadata()) {
      if (k == "x-initial") call->SendInitialMetadata({{"x-initial", v}});
    }
    call->Write(std::move(request), [](bool) {});
    call->Finish({kOk, ""}, {{"x-trailer-bin", std::string("\x00\xFF\x01", 3)}});
  });
  // The request is the number of messages to send.
  server.Register("/test.Test/Count", [](std::shared_ptr<Call> call, std::string request) {
    writeMessages(call, 0, std::stoi(request));
  });
  // The request is "<code> <message>"; the call ends with that status.
  server.Register("/test.Test/Fail", [](std::shared_ptr<Call> call, std::string request) {
    const size_t space = request.find(' ');
    call->Finish({std::stoi(request.substr(0, space)), request.substr(space + 1)});
  });
  // Never finishes; counts its cancels.
  server.Register("/test.Test/Hang", [probe](std::shared_ptr<Call> call, std::string) {
    probe->update([&] {
      ++probe->started;
      probe->deadline = call->Deadline();
    });
    call->OnCancel([probe, call] {
      probe->update([&] { ++probe->cancels; });
      // A Finish after the cancel is harmless.
      call->Finish({kOk, ""});
    });
  });
  server.Register("/test.Test/Flood", [probe](std::shared_ptr<Call> call, std::string) {
    call->OnCancel([probe] { probe->update([&] { ++probe->cancels; }); });
    flood(call, std::make_shared<const std::string>(16 * 1024, 'f'), probe);
  });
  // 4 MiB queued at once, then the end of the answer.
  server.Register("/test.Test/FloodAhead", [probe](std::shared_ptr<Call> call, std::string) {
    probe->update([&] { ++probe->started; });
    call->OnCancel([probe] { probe->update([&] { ++probe->cancels; }); });
    floodAhead(call, 64, probe);
    call->Finish({kOk, ""});
  });
  server.Register("/test.Test/Huge", [probe](std::shared_ptr<Call> call, std::string) {
    call->OnCancel([probe] { probe->update([&] { ++probe->cancels; }); });
    call->Write(std::string(4 * 1024 * 1024 + 1, 'h'), [probe](bool ok) {
      if (!ok) probe->update([&] { ++probe->refusedWrites; });
    });
  });
  // Reads every request message and answers with their number and their bytes.
  server.Register(
      "/test.Test/Collect",
      [](std::shared_ptr<Call> call, std::string) {
        auto collected = std::make_shared<std::pair<int, std::string>>();
        auto step = std::make_shared<std::function<void(std::optional<std::string>)>>();
        *step = [call, collected, step](std::optional<std::string> message) {
          if (!message) {
            call->Write(std::to_string(collected->first) + ":" + collected->second, [](bool) {});
            call->Finish({kOk, ""});
            *step = nullptr;  // ends the cycle of references
            return;
          }
          ++collected->first;
          collected->second += *message;
          call->Read(*step);
        };
        call->Read(*step);
      },
      Requests::kStream);
  // Takes its stream and leaves it to the test: reads nothing, finishes never.
  server.Register(
      "/test.Test/Park",
      [probe](std::shared_ptr<Call> call, std::string) {
        call->OnCancel([probe] { probe->update([&] { ++probe->cancels; }); });
        probe->update([&] {
          ++probe->started;
          probe->parked.push_back(call);
        });
      },
      Requests::kStream);
}

}  // namespace transport::testing
