// A delivery stream for core tests: records what is sent, can fail a chosen send,
// can hold completions until the test releases them, and remembers how the core
// closed it.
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
    kInline,  // each send completes inside the call
    kManual,  // completions wait for Release()
  };

  struct Written {
    bool header = false;
    bloc::CallMetadata metadata;
    bloc::Envelope env;     // a message's record and number
    bool accepted = false;  // the send completed successfully
  };

  explicit FakeStream(Completion mode = Completion::kInline) : mode_(mode) {}

  // The send with this index (0 is the header, then each message in order) fails.
  void FailWrite(int index) {
    std::lock_guard lock(mu_);
    failAt_ = index;
  }

  void SendHeader(const bloc::CallMetadata& header, Done done) override {
    send({.header = true, .metadata = header}, std::move(done));
  }
  void SendMessage(bloc::Envelope msg, Done done) override {
    send({.env = std::move(msg)}, std::move(done));
  }
  void Close(bloc::StreamClose why) override {
    std::lock_guard lock(mu_);
    if (!closed_) closed_ = why;
    ended_ = true;
  }

  // Completes up to `n` held sends, oldest first (failing them when `fail`); returns
  // how many it completed.
  int Release(int n = 1, bool fail = false) {
    int done = 0;
    for (; done < n; ++done) {
      Pending next;
      {
        std::lock_guard lock(mu_);
        if (held_.empty()) break;
        next = std::move(held_.front());
        held_.pop_front();
        if (fail) next.err = utilz::Error::New("stream broken");
        if (!next.err) written_[next.index].accepted = true;
      }
      next.done(next.err);
    }
    return done;
  }
  // Ends the stream as a broken transport does: every held send and every later one
  // fails. (The core learns of an end without a failed send from EndMsgStream.)
  void Abort() {
    std::deque<Pending> held;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      held.swap(held_);
    }
    for (Pending& h : held) h.done(utilz::Error::New("stream aborted"));
  }
  size_t Held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::optional<bloc::StreamClose> Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::vector<Written> Writes() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Sequence numbers of the messages accepted so far (header left out).
  std::vector<uint64_t> Seqs() const {
    std::vector<uint64_t> out;
    for (const Written& w : Writes()) {
      if (!w.header && w.accepted) out.push_back(w.env.Seq);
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
  struct Pending {
    Done done;
    utilz::Error err;
    size_t index = 0;
  };

  void send(Written w, Done done) {
    utilz::Error err;
    {
      std::lock_guard lock(mu_);
      if (ended_) {
        err = utilz::Error::New("stream closed");
      } else {
        if (writes_++ == failAt_) err = utilz::Error::New("stream broken");
        w.accepted = !err && mode_ == Completion::kInline;
        written_.push_back(std::move(w));
        if (mode_ == Completion::kManual) {
          held_.push_back({std::move(done), err, written_.size() - 1});
          return;
        }
      }
    }
    done(err);
  }

  const Completion mode_;
  mutable std::mutex mu_;
  int failAt_ = -1;
  int writes_ = 0;
  bool ended_ = false;
  std::optional<bloc::StreamClose> closed_;
  std::vector<Written> written_;
  std::deque<Pending> held_;
};

}  // namespace testsupport
