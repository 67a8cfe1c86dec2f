#include "utilz/logz.h"

#include <unistd.h>

#include <cerrno>

namespace utilz {

namespace {

void writeAll(int fd, std::string_view text) {
  // One write call normally takes the whole line; loop only for a short write.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void logLine(std::string_view prefix, std::string_view tag, std::string_view msg) {
  std::string line;
  line.reserve(prefix.size() + tag.size() + msg.size() + 4);
  line.append(prefix).append("[").append(tag).append("] ").append(msg).append("\n");
  writeAll(STDOUT_FILENO, line);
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

void Loge(std::string_view tag, std::string_view msg) {
  LogLevelType l = LogLevel.load(std::memory_order_relaxed);
  if (l == kLogDebug || l == kLogVerbose || l == kLogProduction) logLine("[E]", tag, msg);
}

void Logd(std::string_view tag, std::string_view msg) {
  LogLevelType l = LogLevel.load(std::memory_order_relaxed);
  if (l == kLogDebug || l == kLogVerbose) logLine("[D]", tag, msg);
}

void Logv(std::string_view tag, std::string_view msg) {
  if (LogLevel.load(std::memory_order_relaxed) == kLogVerbose) logLine("[V]", tag, msg);
}

void Logp(std::string_view tag, std::string_view msg) { logLine("[P]", tag, msg); }

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

}  // namespace utilz
