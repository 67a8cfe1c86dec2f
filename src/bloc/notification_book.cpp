/*
 * Keeps the rate-limit ledger of one client's notifications. Decide compares a key's last send
 * time, held in the generic fields or the per-channel maps, with an interval. Record stores each
 * send's time and count. The timer methods keep at most one timer per key, and StopTimers and
 * Reset stop and drop those timers.
 */
#include "bloc/notification_book.h"

#include <algorithm>

namespace bloc {

NotificationBook::Decision NotificationBook::Decide(Key key,
                                                    std::chrono::system_clock::time_point now,
                                                    std::chrono::nanoseconds interval) const {
  std::chrono::nanoseconds elapsed;
  if (key.kind == Kind::kChannel) {
    auto it = channelLastTime_.find(key.channelID);
    if (it == channelLastTime_.end()) return {Step::kSendNow};
    elapsed = now - it->second;
  } else {
    // A default time point marks that nothing was sent since construction or Reset, which restores
    // it.
    if (lastTime_ == std::chrono::system_clock::time_point{}) return {Step::kSendNow};
    elapsed = now - lastTime_;
  }
  // With a 30s interval and 10s elapsed, this falls through to a 20s timer; with -2s elapsed, 32s
  // is clamped to 30s.
  if (elapsed >= interval) return {Step::kSendNow};
  if (TimerPending(key)) return {Step::kWait};
  // A clock that went back gives a negative elapsed time: wait one interval.
  return {Step::kSetTimer, std::min(interval - elapsed, interval)};
}

int64_t NotificationBook::LastCount(Key key) const {
  if (key.kind == Kind::kGeneric) return lastCount_;
  auto it = channelLastCount_.find(key.channelID);
  return it == channelLastCount_.end() ? 0 : it->second;
}

void NotificationBook::Record(Key key, std::chrono::system_clock::time_point now, int64_t count) {
  if (key.kind == Kind::kGeneric) {
    lastTime_ = now;
    lastCount_ = count;
  } else {
    channelLastTime_[key.channelID] = now;
    channelLastCount_[key.channelID] = count;
  }
}

void NotificationBook::SetTimer(Key key, utilz::TimerHandle timer) {
  utilz::TimerHandle& slot = key.kind == Kind::kGeneric ? timer_ : channelTimers_[key.channelID];
  // Stopping the replaced timer keeps only one live timer per key.
  if (slot) slot->Stop();
  slot = std::move(timer);
}

void NotificationBook::ClearTimerIf(Key key, const utilz::TimerHandle& timer) {
  if (!timer) return;
  if (key.kind == Kind::kGeneric) {
    if (timer_ == timer) timer_.reset();
    return;
  }
  auto it = channelTimers_.find(key.channelID);
  // Comparing handles lets a timer that fires after being replaced leave its successor in place.
  if (it != channelTimers_.end() && it->second == timer) channelTimers_.erase(it);
}

bool NotificationBook::TimerPending(Key key) const {
  return key.kind == Kind::kGeneric ? timer_ != nullptr : channelTimers_.contains(key.channelID);
}

NotificationBook::Stopped NotificationBook::StopTimers() {
  Stopped s;
  if (timer_) {
    timer_->Stop();
    timer_.reset();
    ++s.generic;
  }
  for (auto& [id, t] : channelTimers_) {
    if (t) t->Stop();
    ++s.channel;
  }
  channelTimers_.clear();
  return s;
}

void NotificationBook::Reset() {
  // Timers stop first, so none can send after the times and counts are cleared.
  StopTimers();
  lastTime_ = {};
  lastCount_ = 0;
  channelLastTime_.clear();
  channelLastCount_.clear();
}

}  // namespace bloc
