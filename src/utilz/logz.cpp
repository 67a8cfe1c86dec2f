/*
 * Writes log lines to standard output; each line is built whole in one string and passed to a
 * single write loop. The Log functions read the global LogLevel and print only at the levels
 * listed for them. logLine puts a syslog priority in front when the process-wide format, an atomic
 * set by SetLogFormat, is journal. IsJournalStream compares the JOURNAL_STREAM variable with
 * fstat's device and inode for a descriptor. WriteStdout marks every line of a dump as debug in
 * the journal format.
 */
#include "utilz/logz.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace utilz {

namespace {

void writeAll(int fd, std::string_view text) {
  // One write call normally takes the whole line; loop only for a short write.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // On EINTR the same remainder is retried; any other error, or a write of zero bytes, drops the
    // rest of the line without reporting it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Loaded with relaxed ordering on every line; no other data is published through it.
std::atomic<LogFormat> logFormat{LogFormat::kText};

bool journalFormat() { return logFormat.load(std::memory_order_relaxed) == LogFormat::kJournal; }

// `priority` (a syslog "<N>" prefix) leads the line in the journal format only.
void logLine(std::string_view priority, std::string_view prefix, std::string_view tag,
             std::string_view msg) {
  std::string line;
  // The 4 extra bytes cover "[", "] " and "\n".
  line.reserve(priority.size() + prefix.size() + tag.size() + msg.size() + 4);
  if (journalFormat()) line.append(priority);
  line.append(prefix).append("[").append(tag).append("] ").append(msg).append("\n");
  writeAll(STDOUT_FILENO, line);
}

// The decimal number that is the whole of `s`.
std::optional<uint64_t> wholeNumber(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars accepts no sign or space, so "+8" and " 8" fail, and trailing text such as "12x"
  // fails the end check.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string_view LogLevelName(LogLevelType level) {
  switch (level) {
    case kLogDebug:
      return "Debug";
    case kLogVerbose:
      return "Verbose";
    case kLogProduction:
      return "Production";
    case kLogNone:
      return "None";
    default:
      return "Unknown";
  }
}

void SetLogFormat(LogFormat f) { logFormat.store(f, std::memory_order_relaxed); }

Result<LogFormat> ParseLogFormat(std::string_view text) {
  if (text == "text") return LogFormat::kText;
  if (text == "journal") return LogFormat::kJournal;
  return Error::New(fmt::format("want \"text\" or \"journal\", got \"{}\"", text));
}

bool IsJournalStream(int fd) {
  // Expected form is "8:12345": the device, a colon, then the inode, both in decimal.
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view s(env);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<uint64_t> dev = wholeNumber(s.substr(0, colon));
  const std::optional<uint64_t> ino = wholeNumber(s.substr(colon + 1));
  struct stat st {};
  // A bad descriptor such as -1 makes fstat fail, so the result is false.
  if (!dev || !ino || ::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == *dev && static_cast<uint64_t>(st.st_ino) == *ino;
}

void Loge(std::string_view tag, std::string_view msg) {
  // The levels are listed one by one, so out-of-range values such as 7 or -1 print no [E] line.
  LogLevelType l = LogLevel.load(std::memory_order_relaxed);
  if (l == kLogDebug || l == kLogVerbose || l == kLogProduction) logLine("<3>", "[E]", tag, msg);
}

void Logd(std::string_view tag, std::string_view msg) {
  LogLevelType l = LogLevel.load(std::memory_order_relaxed);
  if (l == kLogDebug || l == kLogVerbose) logLine("<7>", "[D]", tag, msg);
}

void Logv(std::string_view tag, std::string_view msg) {
  if (LogLevel.load(std::memory_order_relaxed) == kLogVerbose) logLine("<7>", "[V]", tag, msg);
}

// Prints at every level, including values outside the four constants.
void Logp(std::string_view tag, std::string_view msg) { logLine("<5>", "[P]", tag, msg); }

void WriteStdout(std::string_view text) {
  if (!journalFormat() || text.empty()) {
    writeAll(STDOUT_FILENO, text);
    return;
  }
  // journald reads a priority at the start of every line it receives.
  std::string marked;
  marked.reserve(text.size() + 16);
  bool lineStart = true;
  for (char c : text) {
    // A prefix is added after a newline only when another character follows, so "a\nb\n" becomes
    // "<7>a\n<7>b\n" with no trailing "<7>".
    if (lineStart) marked.append("<7>");
    marked.push_back(c);
    lineStart = c == '\n';
  }
  writeAll(STDOUT_FILENO, marked);
}

}  // namespace utilz
