/*
 * Implements the start command: its flag table, the parsing of durations, integers and byte sizes,
 * and the startup sequence. defineStart turns each row of kSettings into a flag and installs
 * preRun and run. Both read through a Settings that binds each key to its variable. preRun blanks
 * secret values in the process arguments and checks the mode and credentials. run makes the mode
 * choice again, decrypts the config when one exists, validates every limit, initializes the core
 * and hands a prepare callback to the serve step. The replaceable steps sit in a mutex-guarded
 * StartSteps.
 */
#include "cmd/start.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>

#include "bloc/broker.h"
#include "bloc/attachments.h"
#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "bloc/persist.h"
#include "bloc/shared_channels.h"
#include "cmd/command.h"
#include "cmd/secrets.h"
#include "cmd/settings.h"
#include "cmd/start_file_mode.h"
#include "cmd/values.h"
#include "cmd/version.h"
#include "config/config.h"
#include "crypto/wipe.h"
#include "cluster/node.h"
#include "store/sqlite_store.h"
#include "utilz/files.h"
#include "utilz/logz.h"
#include "utilz/strings.h"
#include "utilz/timer.h"
#include "utilz/mutex.h"

namespace cmd {
namespace {

constexpr std::string_view kTag = "CMD";

// Shared by SetStartSteps and run; it starts as the implementations from DefaultStartSteps.
utilz::Mutex stepsMu;
StartSteps steps ABSL_GUARDED_BY(stepsMu) = DefaultStartSteps();

std::string trimmed(std::string_view s) { return std::string(utilz::TrimSpace(s)); }

// --- durations -------------------------------------------------------------------------

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

// Reads leading decimal digits; false when the number passes 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  // With no digits the view is left unchanged and true is returned; parseDuration detects this by
  // comparing sizes.
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Checked before multiplying, so x * 10 cannot wrap. 2^63 itself passes, and only the positive
    // case rejects it later.
    if (x > kDurationLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point; digits past the 64-bit precision are dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // After an overflow the remaining digits are still consumed, so the unit is found, but they no
    // longer change x or scale.
    if (overflow) continue;
    if (x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // scale tracks the kept digits as a power of ten: for ".25", x is 25 and scale is 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit suffix. Matching is exact and case-sensitive, so "S" or "sec" is unknown.
std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The two byte-escaped spellings also count as microseconds.
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

// Parses number-unit pairs and sums them in nanoseconds. For "1h30m": 3,600,000,000,000 plus
// 1,800,000,000,000 gives 5,400,000,000,000. A leading sign applies to the whole sum.
utilz::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  if (text.empty()) return utilz::Error::New("duration is empty");
  const std::string_view orig = text;
  auto invalid = [&] {
    return utilz::Error::New(fmt::format("invalid duration {}", quoteText(orig)));
  };
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit, so "0", "+0" and "-0" pass, while "5" fails for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    // Each pair must start with a digit or a point, so "h1" and "1h m" are invalid.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v, f = 0;
    double scale = 1;
    const size_t before = s.size();
    if (!leadingInt(s, v)) return invalid();
    // pre and post record whether digits came before and after the point: ".5s" and "1.s" are
    // valid, a lone "." is not.
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    // The unit is the run of characters up to the next digit or point. It is empty for "5", where
    // the text ends, and for "1.5.3s", where a second point follows.
    if (i == 0) {
      return utilz::Error::New(fmt::format("missing unit in duration {}", quoteText(orig)));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = unitNanos(u);
    if (!unit) {
      return utilz::Error::New(
          fmt::format("unknown unit {} in duration {}", quoteText(u), quoteText(orig)));
    }
    // Checked before scaling: 3,000,000h would pass 2^63 nanoseconds and is refused.
    if (v > kDurationLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // The fraction is scaled through double: in "1.5s", f is 5 and scale is 10, which adds 5 ×
      // (1,000,000,000 / 10) = 500,000,000 to 1,000,000,000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kDurationLimit) return invalid();
    }
    d += v;
    if (d > kDurationLimit) return invalid();
  }
  // A total of exactly 2^63 is valid only as a negative, where it maps to the smallest int64.
  if (neg) {
    return std::chrono::nanoseconds(d == kDurationLimit ? std::numeric_limits<int64_t>::min()
                                                        : -static_cast<int64_t>(d));
  }
  // Positive totals above 2^63 − 1 do not fit int64 and are refused.
  if (d > kDurationLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Parses a decimal with an optional sign and surrounding white space, with no base prefix; the
// range is exactly that of int64.
utilz::Result<int64_t> parseInt64(std::string_view text) {
  auto fail = [&] { return utilz::Error::New(fmt::format("invalid integer {}", quoteText(text))); };
  std::string_view s = utilz::TrimSpace(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail();
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail();
    // Refuses before the multiplication whenever n * 10 + digit would pass 2^63.
    if (n > (kDurationLimit - static_cast<uint64_t>(c - '0')) / 10) return fail();
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg)
    return n == kDurationLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  // 2^63 fits only as a negative: "-9223372036854775808" is accepted, the same digits without the
  // sign are not.
  if (n >= kDurationLimit) return fail();
  return static_cast<int64_t>(n);
}

// Letter case is ignored and suffixes are binary: "3584KB" is 3584 × 1024 = 3,670,016, and "16mb"
// is 16,777,216. The number must be a whole decimal, so "1.5MB" is refused.
utilz::Result<int64_t> parseByteSize(std::string_view text) {
  if (text.empty()) return utilz::Error::New("size is empty");
  std::string s = trimmed(text);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int64_t multiplier = 1;
  // The two-letter suffixes are tested before the bare "B", which also matches their last letter.
  // "KB" alone leaves an empty number and fails.
  if (s.ends_with("KB")) {
    multiplier = int64_t{1} << 10;
    s.resize(s.size() - 2);
  } else if (s.ends_with("MB")) {
    multiplier = int64_t{1} << 20;
    s.resize(s.size() - 2);
  } else if (s.ends_with("GB")) {
    multiplier = int64_t{1} << 30;
    s.resize(s.size() - 2);
  } else if (s.ends_with("B")) {
    s.resize(s.size() - 1);
  }
  auto n = parseInt64(s);
  if (!n.ok()) return n.error();
  // The sign check comes from parseInt64 accepting negatives: "-1KB" is refused here.
  if (n.value() < 0) return utilz::Error::New("size must be non-negative");
  // Compared by division so the product cannot overflow: 9,000,000,000GB would pass the int64
  // maximum after multiplying by 2^30.
  if (n.value() > std::numeric_limits<int64_t>::max() / multiplier) {
    return utilz::Error::New(fmt::format("size {} is too large", quoteText(trimmed(text))));
  }
  return n.value() * multiplier;
}

// The steps used unless SetStartSteps swaps them; run reads them only through its guarded copy.
StartSteps DefaultStartSteps() {
  StartSteps s;
  s.importState = bloc::ImportStateFromFile;
  s.importStateIfExists = bloc::ImportStateFromFileIfExists;
  s.startSharedChannelCleanup = bloc::StartSharedChannelCleanup;
  s.connectNotificationService = [] { bloc::ConnectNotificationService(); };
  s.startAttachmentCleanup = bloc::StartAttachmentCleanup;
  s.serve = service::StartService;
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  host = utilz::TrimSpace(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost") return true;
  in_addr v4{};
  // ntohl puts the address in host order, so the shift leaves its first octet.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Replaces the whole set under the lock that run copies it with, so a run already past its copy
// keeps the old set.
void SetStartSteps(StartSteps replacement) {
  utilz::MutexLock lock(stepsMu);
  steps = std::move(replacement);
}

namespace {

// One row of the start command's table; the same row defines the flag and binds its environment
// variable.
struct Setting {
  const char* key;
  char shorthand;
  FlagType type;
  // The default is kept as text for every type: booleans compare it with "true", and integers
  // parse it when the flag is defined.
  const char* def;
  const char* help;
  const char* env;  // bound variable; null when only the upper-case key applies
};

// Registration order; listings sort by name.
constexpr Setting kSettings[] = {
    {"port", 'p', FlagType::kString, "19760", "port to listen on", "PORT"},
    {"host", 's', FlagType::kString, "localhost", "host address to listen on", "HOST"},
    {"adminToken", 't', FlagType::kString, "", "admin token", "ADMIN_TOKEN"},
    {"jwt-secret", 0, FlagType::kString, "", "JWT secret key", "JWT_SECRET"},
    {"notify-host", 0, FlagType::kString, "", "notification service host", "NOTIFY_HOST"},
    {"notify-port", 0, FlagType::kString, "", "notification service port", "NOTIFY_PORT"},
    {"debug", 'd', FlagType::kBool, "false", "enable debug logging", "DEBUG"},
    {"verbose", 'v', FlagType::kBool, "false", "enable verbose logging", "VERBOSE"},
    {"log-format", 0, FlagType::kString, "",
     "log format: text or journal (default: journal when stdout is the journal, else text)",
     "LOG_FORMAT"},
    {"global-share", 'g', FlagType::kBool, "false", "enable global share feature for channel data",
     "GLOBAL_SHARE"},
    {"global-share-only", 'n', FlagType::kBool, "false",
     "restrict to only ShareChannel and GetChannel RPC methods", "GLOBAL_SHARE_ONLY"},
    {"attach-ttl", 0, FlagType::kString, "168h", "attachment TTL duration (e.g., 168h)",
     "ATTACH_TTL"},
    {"attach-max-bytes", 0, FlagType::kString, "100MB", "max attachment bytes per transfer",
     "ATTACH_MAX_BYTES"},
    {"attach-max-total-bytes", 0, FlagType::kString, "500MB",
     "max total attachment bytes stored in memory per relay", "ATTACH_MAX_TOTAL_BYTES"},
    {"attach-max-concurrent", 0, FlagType::kInt, "10", "max concurrent attachment uploads per user",
     "ATTACH_MAX_CONCURRENT"},
    {"attach-idle-timeout", 0, FlagType::kString, "60s",
     "end an attachment transfer idle for this long",
     "ATTACH_IDLE_TIMEOUT"},
    {"attach-chunk-bytes", 0, FlagType::kString, "3584KB",
     "attachment chunk size for streaming responses", "ATTACH_CHUNK_BYTES"},
    {"client-buffer-bytes", 0, FlagType::kString, "16MB",
     "bytes one client's streams may hold before they are cut",
     "CLIENT_BUFFER_BYTES"},
    {"no-registry-dump", 0, FlagType::kBool, "false",
     "do not dump the client and channel registries when streams open and end",
     "NO_REGISTRY_DUMP"},
    {"share-max-entries", 0, FlagType::kInt, "100000",
     "max shared channel data entries held at once", "SHARE_MAX_ENTRIES"},
    {"share-max-bytes", 0, FlagType::kString, "256MB",
     "max bytes of shared channel data held at once", "SHARE_MAX_BYTES"},
    {"notify-max-pending", 0, FlagType::kInt, "10000",
     "max push notifications waiting or being sent at once", "NOTIFY_MAX_PENDING"},
    {"persist-state", 0, FlagType::kString, "",
     "base file path for state export on shutdown (e.g., orv-data)", "PERSIST_STATE"},
    {"import-state", 0, FlagType::kString, "",
     "base file path for state import on startup (e.g., orv-data)", "IMPORT_STATE"},
    {"ie", 'i', FlagType::kString, "",
     "import state on startup (if file exists) and export on shutdown (e.g., orv-data)",
     "IE_STATE"},
    {"store", 0, FlagType::kString, "",
     "keep clients, channels and queued messages in this database file",
     "ORV_STORE"},
    {"cluster", 0, FlagType::kString, "",
     "share state with other relays through Redis: redis://HOST:PORT[,...]",
     "ORV_CLUSTER"},
    {"acked-delivery", 0, FlagType::kBool, "false",
     "number every copy and keep it until acknowledged, also for online clients",
     "ORV_ACKED_DELIVERY"},
    {"max-queue-messages", 0, FlagType::kInt, "100000",
     "max messages queued for one client", "MAX_QUEUE_MESSAGES"},
    {"max-queue-bytes", 0, FlagType::kString, "256MB", "max bytes queued for one client",
     "MAX_QUEUE_BYTES"},
    {"drain-time", 0, FlagType::kString, "5s",
     "at a stop, end open delivery streams over this long (at most 9s)", "ORV_DRAIN_TIME"},
    // Settings of the gRPC library the relay once served with, taken and ignored so that
    // command lines that name them still start.
    {"read-chunk-bytes", 0, FlagType::kString, "",
     "ignored (an idle connection holds no read buffer)", "ORV_READ_CHUNK_BYTES"},
    {"tls-frame-bytes", 0, FlagType::kString, "",
     "ignored (an idle connection holds no TLS buffer)", "ORV_TLS_FRAME_BYTES"},
    {"metrics-addr", 0, FlagType::kString, "",
     "serve Prometheus metrics at http://HOST:PORT/metrics", "ORV_METRICS_ADDR"},
    {"no-reflection", 0, FlagType::kBool, "false", "do not offer gRPC server reflection",
     "ORV_NO_REFLECTION"},
    {"max-concurrent-streams", 0, FlagType::kInt, "100",
     "calls one connection may have open at once", "ORV_MAX_CONCURRENT_STREAMS"},
    {"max-stream-resets", 0, FlagType::kInt, "33",
     "stream resets a client may send per second and connection (after a burst of 1000)",
     "ORV_MAX_STREAM_RESETS"},
    {"max-header-list-bytes", 0, FlagType::kString, "16KB",
     "largest header list of one call (1KB to 1MB)", "ORV_MAX_HEADER_LIST_BYTES"},
    {"max-continuations", 0, FlagType::kInt, "8",
     "CONTINUATION frames one header block may take", "ORV_MAX_CONTINUATIONS"},
    {"stream-buffer-bytes", 0, FlagType::kString, "16MB",
     "answer bytes one call may hold while its client does not read", "ORV_STREAM_BUFFER_BYTES"},
    {"connection-buffer-bytes", 0, FlagType::kString, "16MB",
     "answer bytes the calls of one connection may hold together while it does not read",
     "ORV_CONNECTION_BUFFER_BYTES"},
    {"handshake-timeout", 0, FlagType::kString, "10s",
     "time a new connection has for its TLS handshake and for its HTTP/2 preface",
     "ORV_HANDSHAKE_TIMEOUT"},
    {"idle-timeout", 0, FlagType::kString, "5m",
     "close a connection without calls for this long", "ORV_IDLE_TIMEOUT"},
    {"max-connections", 0, FlagType::kInt, "0",
     "connections open at once (0: the descriptor limit less a reserve)", "ORV_MAX_CONNECTIONS"},
    {"max-connections-per-address", 0, FlagType::kInt, "256",
     "connections open at once from one address (0: no limit)",
     "ORV_MAX_CONNECTIONS_PER_ADDRESS"},
    {"config", 0, FlagType::kString, "",
     "encrypted config path (default: ./orv-relay.config or ORV_CONFIG)", "ORV_CONFIG"},
    {"passphrase-file", 0, FlagType::kString, "",
     "read the config passphrase from this file instead of ORV_PASSPHRASE",
     "ORV_PASSPHRASE_FILE"},
    {"insecure", 0, FlagType::kBool, "false", "force legacy non-TLS startup (ignores config file)",
     nullptr},
};

// No flag has this key, so Settings reads it only from the environment variable of the same name.
constexpr const char* kPassphraseKey = "ORV_PASSPHRASE";
// A passphrase file is a line of text, never more.
constexpr size_t kMaxPassphraseFileBytes = 4096;

// Flags whose values are secrets: blanked in the process's command line once parsed.
constexpr std::string_view kSecretFlags[] = {"adminToken", "jwt-secret"};
// Shorter static admin tokens are accepted with a warning.
constexpr size_t kMinAdminTokenLength = 16;

// Rows with a null env, such as insecure, are looked up under their upper-case key alone,
// "INSECURE".
Settings startSettings(const Command& self) {
  Settings s(self.Flags());
  for (const Setting& setting : kSettings) {
    if (setting.env) s.BindEnv(setting.key, setting.env);
  }
  return s;
}

// Settles the format of the log lines before the first one: the one given, else the
// journal's when standard output is the journal. A bad value is refused, with its
// error line in the format detected.
utilz::Error setLogFormat(const Settings& s) {
  // The detected format is set first, so even the error for a bad log-format is printed in it.
  utilz::SetLogFormat(utilz::IsJournalStream(STDOUT_FILENO) ? utilz::LogFormat::kJournal
                                                            : utilz::LogFormat::kText);
  const std::string given = trimmed(s.GetString("log-format"));
  if (given.empty()) return {};
  auto format = utilz::ParseLogFormat(given);
  if (!format.ok()) {
    utilz::Loge(kTag, fmt::format("Invalid log-format: {}", format.error().message()));
    // ErrReported means the message is already logged; the command layer adds nothing and the
    // status is 1.
    return ErrReported;
  }
  utilz::SetLogFormat(format.value());
  return {};
}

// The configuration's passphrase, trimmed: the content of the passphrase file when one
// is named, else ORV_PASSPHRASE. Naming both is refused rather than guessed at.
utilz::Result<std::string> configPassphrase(const Settings& s) {
  const std::string file = trimmed(s.GetString("passphrase-file"));
  if (file.empty()) return trimmed(s.GetString(kPassphraseKey));
  // IsSet counts any non-empty variable, even one that would trim to nothing, as a conflict.
  if (s.IsSet(kPassphraseKey)) {
    return utilz::Error::New("ORV_PASSPHRASE and passphrase-file are both set; use one");
  }
  // The error keeps the reader's message, prefixed with "passphrase-file".
  auto content = utilz::ReadRegularFile(file, kMaxPassphraseFileBytes);
  if (!content.ok()) return utilz::Error::Wrap("passphrase-file", content.error());
  std::string passphrase = trimmed(content.value());
  // Wiped once the trimmed copy exists, which leaves the returned string for the caller to wipe.
  crypto::Wipe(content.value());
  // Measured after trimming, so a file holding only white space is refused with its path named.
  if (passphrase.size() < config::kMinPassphraseLength) {
    crypto::Wipe(passphrase);
    return utilz::Error::New(
        fmt::format("passphrase-file {}: the passphrase must be at least {} characters", file,
                    config::kMinPassphraseLength));
  }
  return passphrase;
}

// Registered as the start command's pre-run step. It makes the checks that can refuse a start
// without loading anything: the log format, a named config that is missing, the passphrase when a
// config exists, and the admin token in legacy mode.
utilz::Error preRun(Command& self) {
  // Done before any check that can return, so a refused start still blanks the secret values.
  BlankProcessFlagValues(self.Flags(), kSecretFlags);
  const Settings s = startSettings(self);
  if (utilz::Error err = setLogFormat(s)) return err;
  // With insecure set, no config file is looked for and only the admin token is required.
  if (!s.GetBool("insecure")) {
    const std::string named = trimmed(s.GetString("config"));
    config::ConfigFileLocation probe = config::ConfigFileExists(named);
    // A path the operator gave (--config, ORV_CONFIG) must be there: a typo would
    // otherwise start the relay in legacy mode, without its identity.
    if (!named.empty() && !probe.exists) {
      utilz::Loge(kTag, fmt::format("Config file not found: {} (named by --config or {})",
                                    probe.path, config::kEnvConfig));
      return ErrReported;
    }
    if (probe.exists) {
      if (!trimmed(s.GetString("adminToken")).empty()) {
        utilz::Logp(kTag, "Config file mode detected; ADMIN_TOKEN is ignored");
      }
      // Here the passphrase is only validated and then wiped; run reads it again to decrypt the
      // config.
      auto passphrase = configPassphrase(s);
      utilz::Error err = passphrase.error();
      if (passphrase.ok()) {
        err = config::ValidatePassphrase(passphrase.value(),
                                         config::PassphraseLength::kEnforceMinimum);
        crypto::Wipe(passphrase.value());
      }
      if (err) return utilz::Error::Wrap("encrypted config mode", err);
      utilz::Logp(kTag, fmt::format("Using encrypted config file: {}", probe.path));
      return {};
    }
  }
  // IsSet counts a flag given with an empty value, as in "--adminToken=", as provided.
  if (!s.IsSet("adminToken")) return utilz::Error::New("adminToken must be provided");
  return {};
}

// The limits of the relay's own gRPC server from the settings, each within what keeps a
// client working. Errors name the setting: "Invalid max-concurrent-streams: ...".
utilz::Error parseConnectionLimits(const Settings& s, transport::ListenOptions* limits,
                                   transport::ServerOptions* server) {
  // Every count is checked before any is stored, so an out-of-range count leaves both option
  // structs untouched.
  struct Count {
    const char* key;
    int64_t min, max;
  };
  // For example, max-concurrent-streams must lie between 1 and 1,048,576 (1 << 20), while
  // max-connections may be 0.
  for (const Count& c : {Count{"max-concurrent-streams", 1, 1 << 20},
                         Count{"max-stream-resets", 1, 1 << 20},
                         Count{"max-continuations", 0, 1024},
                         Count{"max-connections", 0, 1 << 24},
                         Count{"max-connections-per-address", 0, 1 << 24}}) {
    const int64_t v = s.GetInt(c.key);
    if (v < c.min || v > c.max) {
      return utilz::Error::New(
          fmt::format("Invalid {}: must be between {} and {}", c.key, c.min, c.max));
    }
  }
  // Read again after the checks above, which make the narrowing casts fit.
  limits->maxConcurrentStreams = static_cast<uint32_t>(s.GetInt("max-concurrent-streams"));
  limits->resetRatePerSecond = static_cast<uint64_t>(s.GetInt("max-stream-resets"));
  limits->maxContinuations = static_cast<size_t>(s.GetInt("max-continuations"));
  server->maxConnections = static_cast<size_t>(s.GetInt("max-connections"));
  server->maxConnectionsPerAddress = static_cast<size_t>(s.GetInt("max-connections-per-address"));

  // `into` points at the field that receives the parsed size; the header list goes through a
  // size_t local and is narrowed after the loop.
  struct Size {
    const char* key;
    int64_t min, max;
    const char* range;
    size_t* into;
  };
  size_t headerList = 0;
  // The bounds are 1024 to 1,048,576 bytes for the header list and 65,536 (64 << 10) to
  // 4,294,967,296 (1 << 32) bytes for each buffer. Sizes are stored one at a time, so a later
  // error leaves the earlier fields written.
  for (const Size& z :
       {Size{"max-header-list-bytes", 1024, 1 << 20, "1KB and 1MB", &headerList},
        Size{"stream-buffer-bytes", 64 << 10, int64_t{1} << 32, "64KB and 4GB",
             &limits->streamBufferBytes},
        Size{"connection-buffer-bytes", 64 << 10, int64_t{1} << 32, "64KB and 4GB",
             &limits->connectionBufferBytes}}) {
    auto size = parseByteSize(trimmed(s.GetString(z.key)));
    if (!size.ok()) return utilz::Error::Wrap(fmt::format("Invalid {}", z.key), size.error());
    if (size.value() < z.min || size.value() > z.max) {
      return utilz::Error::New(fmt::format("Invalid {}: must be between {}", z.key, z.range));
    }
    *z.into = static_cast<size_t>(size.value());
  }
  // Fits 32 bits, since the check above caps it at 1 << 20.
  limits->maxHeaderListBytes = static_cast<uint32_t>(headerList);

  struct Time {
    const char* key;
    std::chrono::milliseconds* into;
  };
  for (const Time& t : {Time{"handshake-timeout", &limits->handshakeTimeout},
                        Time{"idle-timeout", &limits->idleTimeout}}) {
    auto d = parseDuration(trimmed(s.GetString(t.key)));
    if (!d.ok()) return utilz::Error::Wrap(fmt::format("Invalid {}", t.key), d.error());
    // Zero and negative durations fall under this floor too; "5m" is stored as 300,000 ms.
    if (d.value() < std::chrono::milliseconds(100)) {
      return utilz::Error::New(fmt::format("Invalid {}: must be at least 100ms", t.key));
    }
    *t.into = std::chrono::duration_cast<std::chrono::milliseconds>(d.value());
  }
  return {};
}

// Loads `store` into the empty core and starts the journal's writer on it. Fails (logged
// as "Failed to read <what>", nothing written) when it cannot be read.
utilz::Error startJournal(std::unique_ptr<bloc::Store> store, std::string_view what,
                          bloc::RestoreStats* stats) {
  // Read while this function still owns the store; the Journal takes it over afterwards.
  auto contents = store->Load();
  if (!contents.ok()) {
    utilz::Loge(kTag, fmt::format("Failed to read {}: {}", what, contents.error().message()));
    return ErrReported;
  }
  auto journal = std::make_unique<bloc::Journal>(std::move(store));
  // The journal is started and installed with SetJournal only after the restore succeeds; on
  // failure it is dropped here.
  if (utilz::Error err = bloc::RestoreFromStore(*journal, contents.value(), stats)) {
    utilz::Loge(kTag, fmt::format("Failed to read {}: {}", what, err.message()));
    return ErrReported;
  }
  journal->Start();
  bloc::SetJournal(std::move(journal));
  return {};
}

// Opens the store at `path` and loads it into the empty core, then starts its writer.
// Fails (logged, nothing written to the store) when it cannot be opened or read.
utilz::Error openStore(const std::string& path) {
  // Times the open and the load together for the log line, printed to one decimal as in "in 2.3s".
  const auto started = std::chrono::steady_clock::now();
  auto opened = store::SqliteStore::Open(path);
  if (!opened.ok()) {
    utilz::Loge(kTag, fmt::format("Failed to open store: {}", opened.error().message()));
    return ErrReported;
  }
  bloc::RestoreStats stats;
  // Hands ownership of the opened store to startJournal.
  if (utilz::Error err = startJournal(std::move(opened).value(), "store", &stats)) return err;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  utilz::Logp(kTag, fmt::format("Store {} loaded: {} clients, {} channels, {} queued messages "
                                "in {:.1f}s",
                                path, stats.clients, stats.channels, stats.queued, seconds));
  return {};
}

// Connects to the cluster's Redis servers, loads the shared registry into the empty
// core, and starts the journal on the shared store and this relay's subscriber.
utilz::Error joinCluster(const std::string& addresses) {
  // The address list is parsed before any connection is tried.
  auto servers = cluster::ParseAddresses(addresses);
  if (!servers.ok()) {
    utilz::Loge(kTag, fmt::format("Failed to join the cluster: {}", servers.error().message()));
    return ErrReported;
  }
  auto node = cluster::Node::Connect({.servers = servers.value()});
  if (!node.ok()) {
    utilz::Loge(kTag, fmt::format("Failed to join the cluster: {}", node.error().message()));
    return ErrReported;
  }
  // Shared: the journal's store is made from it, and SetCluster keeps a reference after Start.
  std::shared_ptr<cluster::Node> n = node.value();
  bloc::RestoreStats stats;
  if (utilz::Error err = startJournal(n->MakeStore(), "the cluster's registry", &stats)) {
    return err;
  }
  // Started only after the registry has been loaded into the core.
  n->Start();
  bloc::SetCluster(n);
  utilz::Logp(kTag, fmt::format("Joined the cluster on {} Redis servers as relay {}: {} "
                                "clients, {} channels",
                                servers.value().size(), n->RelayID(), stats.clients,
                                stats.channels));
  return {};
}

// The start command's action. It settles the mode, with the host, port and token the config may
// replace, then runs every parse that can fail. Only after all of them pass does it initialize the
// core and call serve, so an invalid setting returns ErrReported before anything listens.
utilz::Error run(Command& self) {
  StartSteps use;
  {
    // Copied under the lock and used unlocked afterwards, so a concurrent SetStartSteps cannot
    // change the steps mid-run.
    utilz::MutexLock lock(stepsMu);
    use = steps;
  }
  const Settings s = startSettings(self);
  std::string host = s.GetString("host");
  std::string port = s.GetString("port");
  std::string adminToken = s.GetString("adminToken");

  std::optional<FileModeSettings> file;
  if (!s.GetBool("insecure")) {
    const std::string named = trimmed(s.GetString("config"));
    config::ConfigFileLocation probe = config::ConfigFileExists(named);
    // A path the operator gave (--config, ORV_CONFIG) must be there: a typo would
    // otherwise start the relay in legacy mode, without its identity.
    if (!named.empty() && !probe.exists) {
      utilz::Loge(kTag, fmt::format("Config file not found: {} (named by --config or {})",
                                    probe.path, config::kEnvConfig));
      return ErrReported;
    }
    if (probe.exists) {
      // Called before the passphrase is read, so no core file can hold the passphrase or the keys.
      MakeNonDumpable();  // from here on the process holds private keys
      auto passphrase = configPassphrase(s);
      if (!passphrase.ok()) {
        utilz::Loge(kTag, passphrase.error().message());
        return ErrReported;
      }
      auto loaded = loadFileModeSettings(probe.path, passphrase.value());
      // Wiped right after the load, whether or not the load succeeded.
      crypto::Wipe(passphrase.value());
      if (!loaded.ok()) {
        utilz::Loge(kTag, loaded.error().message());
        return ErrReported;
      }
      file = std::move(loaded).value();
      // The config's host and port override flags and environment, and any admin token is dropped.
      host = file->host;
      port = file->port;
      adminToken.clear();
      utilz::Logp(kTag, fmt::format("Secure config mode enabled ({})", file->tlsMode));
    } else {
      utilz::Logp(kTag, "No encrypted config found; using legacy startup mode");
    }
  }

  // Trimmed after the mode choice, so values from the config and from the settings are treated
  // alike.
  host = trimmed(host);
  port = trimmed(port);
  adminToken = trimmed(adminToken);
  const std::string jwtSecret = trimmed(s.GetString("jwt-secret"));
  const std::string notifyHost = trimmed(s.GetString("notify-host"));
  const std::string notifyPort = trimmed(s.GetString("notify-port"));

  auto ttl = parseDuration(trimmed(s.GetString("attach-ttl")));
  if (!ttl.ok()) {
    utilz::Loge(kTag, fmt::format("Invalid attach-ttl: {}", ttl.error().message()));
    return ErrReported;
  }
  auto idleTimeout = parseDuration(trimmed(s.GetString("attach-idle-timeout")));
  // "0s" and "-1s" are refused with "must be positive"; a parse failure keeps its own message.
  if (!idleTimeout.ok() || idleTimeout.value().count() <= 0) {
    utilz::Loge(kTag, fmt::format("Invalid attach-idle-timeout: {}",
                                  idleTimeout.ok() ? "must be positive"
                                                   : idleTimeout.error().message()));
    return ErrReported;
  }
  auto drainTime = parseDuration(trimmed(s.GetString("drain-time")));
  // The bounds are inclusive: "0s" and "9s" pass, "9.5s" and "10s" do not.
  if (!drainTime.ok() || drainTime.value().count() < 0 ||
      drainTime.value() > std::chrono::seconds(9)) {
    utilz::Loge(kTag, fmt::format("Invalid drain-time: {}",
                                  drainTime.ok() ? "must be between 0s and 9s"
                                                 : drainTime.error().message()));
    return ErrReported;
  }
  service::ServeOptions serveOptions{
      .drainTime = std::chrono::duration_cast<std::chrono::milliseconds>(drainTime.value()),
      .reflection = !s.GetBool("no-reflection"),
      .metricsAddress = trimmed(s.GetString("metrics-addr")),
  };
  // sizes[i] belongs to kSizeKeys[i]; the bloc::Init call below indexes sizes by these positions.
  constexpr const char* kSizeKeys[] = {"attach-max-bytes",   "attach-max-total-bytes",
                                       "attach-chunk-bytes", "client-buffer-bytes",
                                       "share-max-bytes",    "max-queue-bytes"};
  int64_t sizes[std::size(kSizeKeys)];
  for (size_t i = 0; i < std::size(kSizeKeys); i++) {
    auto size = parseByteSize(trimmed(s.GetString(kSizeKeys[i])));
    if (!size.ok()) {
      utilz::Loge(kTag, fmt::format("Invalid {}: {}", kSizeKeys[i], size.error().message()));
      return ErrReported;
    }
    sizes[i] = size.value();
  }
  // The error already names its setting, so it is logged unchanged.
  if (utilz::Error err = parseConnectionLimits(s, &serveOptions.limits, &serveOptions.server)) {
    utilz::Loge(kTag, err.message());
    return ErrReported;
  }

  // The token is not printed here; "REDACTED" only shows that one is set.
  utilz::Logp(kTag, fmt::format("ver: |{}|  host: |{}:{}|  adminToken: |{}|", Version(), host, port,
                                adminToken.empty() ? "" : "REDACTED"));
  if (!adminToken.empty() && adminToken.size() < kMinAdminTokenLength) {
    utilz::Logp(kTag, fmt::format("Warning: the admin token is shorter than {} characters and "
                                  "easy to guess; use a longer one",
                                  kMinAdminTokenLength));
  }
  // This warning appears only in legacy mode; file mode skips it whatever its host.
  if (!file && !IsLoopbackHost(host)) {
    utilz::Logp(kTag, fmt::format("Warning: legacy mode listens on {} without TLS and trusts "
                                  "every caller: anyone who reaches it may act for any client ID",
                                  host.empty() ? "every address" : host));
  }
  // Logged only when the notify host, the notify port and the JWT secret are all given.
  if (!notifyHost.empty() && !notifyPort.empty() && !jwtSecret.empty()) {
    utilz::Logp(kTag, fmt::format("Notify service enabled:  jwtSecret: |REDACTED|  "
                                  "notify-service: |{}:{}|",
                                  notifyHost, notifyPort));
  }
  const bool globalShare = s.GetBool("global-share");
  const bool globalShareOnly = s.GetBool("global-share-only");
  if (globalShare) utilz::Logp(kTag, "Global share feature enabled");
  if (s.GetBool("acked-delivery")) {
    utilz::Logp(kTag, "Acknowledged delivery enabled: every copy is kept until acknowledged");
  }
  if (globalShareOnly) {
    utilz::Logp(kTag,
                "Global share only mode: only ShareChannel and GetChannel RPCs are available");
  }

  const std::string ie = trimmed(s.GetString("ie"));
  std::string persistPath, importPath;
  // ie sets both paths to one base and takes precedence over persist-state and import-state.
  if (!ie.empty()) {
    persistPath = importPath = ie;
    utilz::Logp(kTag, "Import/export state enabled: " + ie);
  } else {
    persistPath = trimmed(s.GetString("persist-state"));
    importPath = trimmed(s.GetString("import-state"));
    if (!persistPath.empty()) utilz::Logp(kTag, "Persist state enabled: " + persistPath);
  }

  // From here on the core's global configuration exists; prepare reads bloc::Config rather than
  // these locals.
  bloc::Init(bloc::AppConfig{
      .Host = host,
      .Port = port,
      .AdminToken = adminToken,
      .JwtSecret = jwtSecret,
      .NotifyHost = notifyHost,
      .NotifyPort = notifyPort,
      .Debug = s.GetBool("debug"),
      .Verbose = s.GetBool("verbose"),
      .GlobalShare = globalShare,
      .GlobalShareOnly = globalShareOnly,
      .AttachmentTTL = ttl.value(),
      .AttachmentMaxBytes = sizes[0],
      .AttachmentMaxTotalBytes = sizes[1],
      .AttachmentMaxConcurrentUploads = s.GetInt("attach-max-concurrent"),
      .AttachmentChunkBytes = sizes[2],
      .AttachmentIdleTimeout = idleTimeout.value(),
      .PersistState = persistPath,
      .ImportState = importPath,
      .ClientBufferBytes = sizes[3],
      .NoRegistryDump = s.GetBool("no-registry-dump"),
      .ShareMaxEntries = s.GetInt("share-max-entries"),
      .ShareMaxBytes = sizes[4],
      .NotifyMaxPending = s.GetInt("notify-max-pending"),
      .MaxQueueMessages = s.GetInt("max-queue-messages"),
      .MaxQueueBytes = sizes[5],
      .AckedDelivery = s.GetBool("acked-delivery"),
      .StorePath = trimmed(s.GetString("store")),
      .ClusterAddresses = trimmed(s.GetString("cluster")),
  });
  // The default hooks, with the broker close and the stopping of timers and workers replaced.
  bloc::ShutdownHooks hooks = bloc::DefaultShutdownHooks();
  hooks.closeBroker = bloc::CloseNotificationService;
  hooks.stopWorkers = utilz::StopTimersAndWorkers;
  bloc::SetShutdownHooks(hooks);

  std::optional<service::TLSConfig> tls;
  if (file) {
    // File mode adds the identity, TLS material and admin credentials to bloc::Config after Init.
    bloc::Config.RelayID = file->relayID;
    bloc::Config.RelayAlias = file->relayAlias;
    bloc::Config.TLSMode = file->tlsMode;
    bloc::Config.TLSCert = {file->tls.certChainPEM, file->tls.privateKeyPEM};
    bloc::Config.CACertPool = file->tls.clientCAPEM;
    bloc::Config.AdminPublicKeys = file->adminPublicKeys;
    bloc::Config.AdminCertFingerprints = file->adminCertFingerprints;
    tls = file->tls;
    // Wiped from the loaded settings once bloc::Config and tls have taken their values from it.
    crypto::Wipe(file->tls.privateKeyPEM);
  }

  // What the core loads before it serves; the listener answers "starting" meanwhile.
  auto prepare = [&]() -> utilz::Error {
    // Captures run's locals by reference, so it must be called while run's frame is alive.
    bool storeHasState = false;
    if (!bloc::Config.ClusterAddresses.empty()) {
      if (!bloc::Config.StorePath.empty()) {
        utilz::Loge(kTag, "--store and --cluster exclude each other: a cluster keeps its state "
                          "in Redis");
        return ErrReported;
      }
      if (utilz::Error err = joinCluster(bloc::Config.ClusterAddresses)) return err;
      storeHasState = true;  // a cluster's state is never replaced by a snapshot
    } else if (!bloc::Config.StorePath.empty()) {
      if (utilz::Error err = openStore(bloc::Config.StorePath)) return err;
      // A store counts as holding state when it restored any client or channel; an empty store
      // still takes the snapshot import.
      storeHasState = !bloc::AllSomebodys().empty() || !bloc::AllChannels().empty();
    }
    if (!importPath.empty() && storeHasState) {
      utilz::Logp(kTag, "Store already holds the relay's state; snapshot import skipped");
    } else if (!importPath.empty()) {
      // With ie the importStateIfExists step is used; with import-state alone it is importState.
      const auto& importer = ie.empty() ? use.importState : use.importStateIfExists;
      // A step left empty through SetStartSteps is skipped.
      if (importer) {
        if (utilz::Error err = importer(importPath)) {
          utilz::Loge(kTag, fmt::format("Failed to import state: {}", err.message()));
          // The snapshot stays as it is: the export at shutdown is skipped.
          if (bloc::Config.PersistState == importPath) {
            bloc::Config.PersistState.clear();
            utilz::Loge(kTag, fmt::format("State export to {} disabled: the snapshot there "
                                          "could not be imported and is kept as it is",
                                          importPath));
          }
        } else {
          // Journals the imported state as a whole after a successful import.
          bloc::JournalEverything();
        }
      }
    }
    // Shared-channel cleanup starts only when either global-share mode is on.
    if ((globalShare || globalShareOnly) && use.startSharedChannelCleanup) {
      use.startSharedChannelCleanup();
    }
    if (use.startAttachmentCleanup) use.startAttachmentCleanup();
    if (use.connectNotificationService) use.connectNotificationService();
    return {};
  };
  // Without a serve step, prepare runs directly and its error is the command's result.
  if (!use.serve) return prepare();
  // serve receives the final host and port, the optional TLS config and the parsed options;
  // whatever it returns becomes the command's result.
  return use.serve(host, port, tls, serveOptions, prepare);
}

// Creates the start command with one flag per row of kSettings, in table order, and attaches
// preRun and run.
void defineStart(Command& root) {
  constexpr const char* kShort =
      "start relay service\n"
      "  ex: ADMIN_TOKEN=q7w2e9r4t6y1u8i3o5p0a2s7 ./orv-relay start -s 10.0.5.50 -p 19760 -v";
  Command& start = root.AddCommand({
      .use = "start",
      .shortDesc = kShort,
      .longDesc = kShort,
      .example = "ORV_PASSPHRASE='sample-passphrase-2026' orv-relay start --config "
                 "./orv-relay.config\n"
                 "ADMIN_TOKEN=q7w2e9r4t6y1u8i3o5p0a2s7 orv-relay start --insecure -s 127.0.0.1 "
                 "-p 19760 -v",
  });
  FlagSet& flags = start.Flags();
  for (const Setting& setting : kSettings) {
    switch (setting.type) {
      case FlagType::kBool:
        // A boolean's default is true only for the exact text "true".
        flags.Bool(setting.key, setting.shorthand, std::string_view(setting.def) == "true",
                   setting.help);
        break;
      case FlagType::kString:
        flags.String(setting.key, setting.shorthand, setting.def, setting.help);
        break;
      case FlagType::kInt:
        // Each kInt row's default text must parse, because its value is taken directly.
        flags.Int(setting.key, setting.shorthand, parseIntText(setting.def).value(), setting.help);
        break;
    }
  }
  start.SetPreRun(preRun);
  start.SetRun([](Command& self) -> utilz::Error { return run(self); });
}

// Runs when the program's globals are initialized, which is how start reaches RegisteredCommands()
// for NewRootCommand.
const bool kStartRegistered = RegisterCommand(defineStart);

}  // namespace
}  // namespace cmd
