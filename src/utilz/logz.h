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
//
// In the journal format (for a relay whose standard output is systemd's journal) each
// line starts with its syslog priority, which journald takes off and records:
//   [E] "<3>" err, [P] "<5>" notice, [D] and [V] "<7>" debug
// so `journalctl -p err` shows the errors and `-p notice` hides the debug lines. [P]
// is notice, not info, because those lines print at every level, None included: they
// are what the relay always wants seen, and notice sets them apart from text that
// reaches the journal without a priority (info, unless the unit says otherwise).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utilz/error.h"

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

enum class LogFormat : uint8_t {
  kText,     // "[X][tag] message"
  kJournal,  // "<priority>[X][tag] message"
};

// The process-wide format; text at program start. Settled during start-up.
void SetLogFormat(LogFormat format);

// "text" or "journal"; fails with `want "text" or "journal", got "<text>"`.
Result<LogFormat> ParseLogFormat(std::string_view text);

// True when `fd` is the stream systemd connected to the journal for this service:
// JOURNAL_STREAM holds "<device>:<inode>" (decimal) of that stream, and they are the
// device and inode fstat(2) gives for `fd`. A stream handed on to something else (a
// pipe, a file) no longer matches.
bool IsJournalStream(int fd);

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
// that print at every level). In the journal format each of its lines is marked debug.
void WriteStdout(std::string_view text);

}  // namespace utilz
