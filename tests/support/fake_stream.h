// A delivery stream for core tests: records what is written, can fail a chosen
// write, and can hold completions until the test releases them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bloc/stream.h"

namespace testsupport {

class FakeStream : public bloc::MsgStream {
 public:
  enum class Completion {
    kInline,  // each write completes inside the call
    kManual,  // completions wait for Release()
  };

  struct Written {
    bool header = false;
    bool direct = false;
    bloc::CallMetadata metadata;
    bloc::MessagePtr msg;
  };

  explicit FakeStream(Completion mode = Completion::kInline) : mode_(mode) {}

  // The write with this index (0 is the header, then each message in order) fails.
  void FailWrite(int index) {
    std::lock_guard lock(mu_);
    failAt_ = index;
  }
  // From now on TrySend refuses, as a stream that has ended.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

  void SendHeader(const bloc::CallMetadata& header, Done done) override {
    write({.header = true, .metadata = header}, std::move(done));
  }
  void SendMessage(bloc::MessagePtr msg, Done done) override {
    write({.msg = std::move(msg)}, std::move(done));
  }
  bool TrySend(bloc::MessagePtr msg) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    written_.push_back({.direct = true, .msg = std::move(msg)});
    return true;
  }

  // Completes up to `n` held writes, oldest first; returns how many it completed.
  int Release(int n = 1) {
    int done = 0;
    for (; done < n; ++done) {
      std::pair<Done, utilz::Error> next;
      {
        std::lock_guard lock(mu_);
        if (held_.empty()) break;
        next = std::move(held_.front());
        held_.pop_front();
      }
      next.first(next.second);
    }
    return done;
  }
  // Ends the stream as a broken transport does: TrySend refuses and every held write
  // completes with an error.
  void Abort() {
    std::deque<std::pair<Done, utilz::Error>> held;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      held.swap(held_);
    }
    for (auto& [done, err] : held) done(utilz::Error::New("stream aborted"));
  }
  size_t Held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  std::vector<Written> Writes() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Sequence numbers of the messages written so far (header left out).
  std::vector<uint64_t> Seqs() const {
    std::vector<uint64_t> out;
    for (const Written& w : Writes()) {
      if (!w.header) out.push_back(w.msg->Seq);
    }
    return out;
  }
  std::optional<bloc::CallMetadata> Header() const {
    for (const Written& w : Writes()) {
      if (w.header) return w.metadata;
    }
    return std::nullopt;
  }

 private:
  void write(Written w, Done done) {
    utilz::Error err;
    {
      std::lock_guard lock(mu_);
      if (writes_++ == failAt_) {
        err = utilz::Error::New("stream broken");
      } else {
        written_.push_back(std::move(w));
      }
      if (mode_ == Completion::kManual) {
        held_.emplace_back(std::move(done), err);
        return;
      }
    }
    done(err);
  }

  const Completion mode_;
  mutable std::mutex mu_;
  int failAt_ = -1;
  int writes_ = 0;
  bool ended_ = false;
  std::vector<Written> written_;
  std::deque<std::pair<Done, utilz::Error>> held_;
};

}  // namespace testsupport
