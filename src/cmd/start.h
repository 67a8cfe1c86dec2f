// The `start` command: runs the relay from its encrypted configuration file (TLS) or,
// in legacy mode, from flags and environment variables with a static admin token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/server.h"
#include "utilz/error.h"

namespace cmd {

// A Go-style duration: an optional sign, then numbers with optional fractions, each with
// a unit among ns, us, µs, ms, s, m, h ("168h", "1h30m", "-1.5s"); a lone "0" needs no
// unit. Fails with "duration is empty" for an empty text.
utilz::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A byte count: a decimal integer with an optional unit KB (1024), MB (1048576), GB
// (1073741824) or B, letter case and surrounding blanks ignored. Fails with "size is
// empty", "invalid integer %q", "size must be non-negative", or "size %q is too large"
// when the product leaves the signed 64-bit range.
utilz::Result<int64_t> parseByteSize(std::string_view text);

// A base-10 signed 64-bit integer, surrounding blanks ignored; fails with
// "invalid integer %q" quoting the text as given.
utilz::Result<int64_t> parseInt64(std::string_view text);

// True when `host` names only this machine: "localhost", an IPv4 address in
// 127.0.0.0/8 or the IPv6 address ::1 (bracketed or not). Anything else, the
// wildcard addresses and an empty host included, is reachable from elsewhere.
bool IsLoopbackHost(std::string_view host);

// The start-up steps that belong to other subsystems, run by `start` in this order after
// the core is initialised. An unset step is skipped.
struct StartSteps {
  // Imports the state snapshot at the base path (--import-state).
  std::function<utilz::Error(const std::string& basePath)> importState;
  // Imports the snapshot at the base path when it exists (--ie).
  std::function<utilz::Error(const std::string& basePath)> importStateIfExists;
  std::function<void()> startSharedChannelCleanup;
  std::function<void()> startAttachmentCleanup;
  std::function<void()> connectNotificationService;
  // Listens, runs `prepare` (the steps above and the store's load), and serves until
  // shutdown; service::StartService unless replaced. Returns prepare's error.
  std::function<utilz::Error(const std::string& host, const std::string& port,
                             const std::optional<service::TLSConfig>& tls,
                             const service::ServeOptions& options,
                             const std::function<utilz::Error()>& prepare)>
      serve;
};

// The steps `start` uses; replaceable so that tests can observe them.
StartSteps DefaultStartSteps();
void SetStartSteps(StartSteps steps);

}  // namespace cmd
