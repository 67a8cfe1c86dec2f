// What a client's push notifications have done so far: for each kind (generic, or one
// channel's), when the last one went out, how many messages were waiting then, and the
// timer set to send the next. It decides nothing on its own clock and takes no lock:
// its owner (Somebody) holds it under the client's lock and passes the time in.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "utilz/timer.h"

namespace bloc {

class NotificationBook {
 public:
  enum class Kind { kGeneric, kChannel };
  // A kind of notification: the generic one (channelID unused) or one channel's.
  struct Key {
    Kind kind = Kind::kGeneric;
    uint32_t channelID = 0;
  };

  enum class Step { kSendNow, kSetTimer, kWait };
  struct Decision {
    Step step = Step::kWait;
    std::chrono::nanoseconds delay{0};  // for kSetTimer
  };

  NotificationBook() = default;
  NotificationBook(const NotificationBook&) = delete;
  NotificationBook& operator=(const NotificationBook&) = delete;
  ~NotificationBook() { StopTimers(); }

  // The rate limit of `key` at `now`: send now when the last send of that kind is at
  // least `interval` old or there was none since the last reset; wait when its timer is
  // pending; otherwise set a timer for the rest of the interval (a whole interval when
  // the clock went back).
  Decision Decide(Key key, std::chrono::system_clock::time_point now,
                  std::chrono::nanoseconds interval) const;

  // Messages waiting when the last notification of `key` went out (0: none since the
  // last reset).
  int64_t LastCount(Key key) const;

  // A notification of `key` goes out at `now` with `count` messages waiting.
  void Record(Key key, std::chrono::system_clock::time_point now, int64_t count);

  // `timer` is the pending timer of `key`; one still set there is stopped.
  void SetTimer(Key key, utilz::TimerHandle timer);
  // Forgets the timer of `key` if it is still `timer` (a reset or a newer timer may
  // have taken its place).
  void ClearTimerIf(Key key, const utilz::TimerHandle& timer);
  bool TimerPending(Key key) const;

  struct Stopped {
    int generic = 0;
    int channel = 0;
  };
  // Stops and forgets every pending timer; what was sent stays recorded.
  Stopped StopTimers();

  // Forgets everything: the next message of any kind notifies at once.
  void Reset();

 private:
  std::chrono::system_clock::time_point lastTime_{};
  int64_t lastCount_ = 0;
  utilz::TimerHandle timer_;
  std::unordered_map<uint32_t, std::chrono::system_clock::time_point> channelLastTime_;
  std::unordered_map<uint32_t, int64_t> channelLastCount_;
  std::unordered_map<uint32_t, utilz::TimerHandle> channelTimers_;
};

}  // namespace bloc
