// The relay's line logger.
//
// Each function writes one whole line "[X][tag] message\n" to standard output with a
// single write(2), so lines from concurrent threads never split. Write errors are
// ignored. Which functions print depends on the process-wide LogLevel:
//   Loge  "[E]"  at Debug, Verbose and Production
//   Logd  "[D]"  at Debug and Verbose
//   Logv  "[V]"  at Verbose only
//   Logp  "[P]"  always, None included
// Messages arrive fully formatted; secrets must never be passed in.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace utilz {

using LogLevelType = int;

inline constexpr LogLevelType kLogDebug = 0;
inline constexpr LogLevelType kLogVerbose = 1;
inline constexpr LogLevelType kLogProduction = 2;
inline constexpr LogLevelType kLogNone = 3;

// The process-wide level; Production at program start. Settled during start-up.
inline std::atomic<LogLevelType> LogLevel{kLogProduction};

// "Debug", "Verbose", "Production", "None", or "Unknown" for any other value.
std::string_view LogLevelName(LogLevelType level);

void Loge(std::string_view tag, std::string_view msg);
void Logd(std::string_view tag, std::string_view msg);
void Logv(std::string_view tag, std::string_view msg);
void Logp(std::string_view tag, std::string_view msg);

// Whether Logd and Logv lines print at the current level.
inline bool DebugLinesOn() {
  LogLevelType l = LogLevel.load(std::memory_order_relaxed);
  return l == kLogDebug || l == kLogVerbose;
}
inline bool VerboseLinesOn() { return LogLevel.load(std::memory_order_relaxed) == kLogVerbose; }

// Logd and Logv with a format and its arguments: the line is formatted only when it
// prints, so the calls cost next to nothing on busy paths at the quiet levels.
template <typename A, typename... Args>
void Logd(std::string_view tag, fmt::format_string<A, Args...> format, A&& a, Args&&... args) {
  if (DebugLinesOn()) {
    Logd(tag, fmt::format(format, std::forward<A>(a), std::forward<Args>(args)...));
  }
}
template <typename A, typename... Args>
void Logv(std::string_view tag, fmt::format_string<A, Args...> format, A&& a, Args&&... args) {
  if (VerboseLinesOn()) {
    Logv(tag, fmt::format(format, std::forward<A>(a), std::forward<Args>(args)...));
  }
}

// Writes `text` to standard output with one write(2) (used for the diagnostic dumps
// that print at every level).
void WriteStdout(std::string_view text);

}  // namespace utilz
