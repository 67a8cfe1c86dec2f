/*
 * Implements GuessLimiter's per-address failure windows and two helpers that take the host out of
 * peer texts. Blocked and RecordFailure share windows_ under mu_: RecordFailure opens or restarts
 * an address's window and counts in it. Blocked reads the window and drops it once it has expired.
 */
#include "service/guess_limiter.h"

#include <fmt/format.h>

#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"

namespace service {

GuessLimiter::GuessLimiter(Clock clock) : clock_(std::move(clock)) {}

bool GuessLimiter::Blocked(const std::string& address) {
  const auto now = clock_();
  int failures = 0;
  {
    utilz::MutexLock lock(mu_);
    auto it = windows_.find(address);
    if (it == windows_.end()) return false;
    Window& w = it->second;
    // An expired window is erased at once, so the address starts with a fresh count on its next
    // failure.
    if (now - w.start >= kWindow) {
      windows_.erase(it);
      return false;
    }
    if (w.failures < kMaxFailures) return false;
    // reported makes only the first refusal in a window log and count a lockout. With failures at
    // 0, 2, …, 38 s, the call at 40 s logs, and later calls before 60 s only return true.
    if (w.reported) return true;
    w.reported = true;
    failures = w.failures;
  }
  // The metric and the log line run outside the lock, using the count copied inside it.
  utilz::metrics::Get().adminLockouts.Add();
  utilz::Loge("AUTH", fmt::format("Too many failed admin credential checks from {}: {} within a "
                                  "minute; refusing its attempts for the rest of the minute",
                                  address, failures));
  return true;
}

void GuessLimiter::RecordFailure(const std::string& address) {
  const auto now = clock_();
  utilz::MutexLock lock(mu_);
  // Scans every entry, but only while more than kPruneAbove addresses are tracked. This bounds how
  // long expired windows of addresses never checked again can stay.
  if (windows_.size() > kPruneAbove) {
    std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= kWindow; });
  }
  Window& w = windows_[address];
  // A failures count of 0 marks an entry operator[] just made. Either case starts a new window at
  // now with reported cleared.
  if (w.failures == 0 || now - w.start >= kWindow) w = Window{.start = now};
  w.failures++;
}

void GuessLimiter::Reset() {
  utilz::MutexLock lock(mu_);
  windows_.clear();
}

std::string PeerAddress(std::string_view peer) {
  if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:")) return std::string(peer);
  std::string_view rest = peer.substr(5);
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  for (std::string_view open : {"[", "%5B", "%5b"}) {
    if (rest.starts_with(open)) {
      rest.remove_prefix(open.size());
      break;
    }
  }
  for (std::string_view close : {"]", "%5D", "%5d"}) {
    if (rest.ends_with(close)) {
      rest.remove_suffix(close.size());
      break;
    }
  }
  return std::string(rest);
}

std::string HostOfAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  // No colon, or a colon at the very end such as "host:", means there is no port, and the text is
  // returned whole.
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::string(address);
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::string(address);
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  // "::1" reaches here with host ":", which still holds a colon, so the address is an unbracketed
  // IPv6 one and is returned unchanged.
  if (host.find(':') != std::string_view::npos) return std::string(address);  // bare IPv6
  return std::string(host);
}

}  // namespace service
