#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>
#include <variant>

#include "config/duration.h"
#include "crypto/envelope.h"
#include "crypto/wipe.h"
#include "utilz/files.h"
#include "utilz/json_text.h"
#include "utilz/strings.h"

namespace config {
namespace {

using Json = nlohmann::ordered_json;
using utilz::Error;

// The JSON form.

enum class Omit { kNever, kWhenEmpty };

template <typename Rec>
using FieldPtr = std::variant<std::string Rec::*, int64_t Rec::*, bool Rec::*,
                              std::vector<AdminKey> Rec::*, std::vector<std::string> Rec::*>;

template <typename Rec>
struct Member {
  std::string_view key;
  FieldPtr<Rec> field;
  Omit omit;
};

// File order.
const Member<RelayConfig> kConfigMembers[] = {
    {"version", &RelayConfig::version, Omit::kNever},
    {"relay_id", &RelayConfig::relay_id, Omit::kNever},
    {"relay_alias", &RelayConfig::relay_alias, Omit::kWhenEmpty},
    {"mode", &RelayConfig::mode, Omit::kNever},
    {"tls_cert_pem", &RelayConfig::tls_cert_pem, Omit::kNever},
    {"tls_key_pem", &RelayConfig::tls_key_pem, Omit::kNever},
    {"ca_cert_pem", &RelayConfig::ca_cert_pem, Omit::kWhenEmpty},
    {"ca_key_pem", &RelayConfig::ca_key_pem, Omit::kWhenEmpty},
    {"admin_public_keys", &RelayConfig::admin_public_keys, Omit::kNever},
    {"admin_private_key_pem", &RelayConfig::admin_private_key_pem, Omit::kWhenEmpty},
    {"admin_cert_fingerprints", &RelayConfig::admin_cert_fingerprints, Omit::kWhenEmpty},
    {"host", &RelayConfig::host, Omit::kNever},
    {"port", &RelayConfig::port, Omit::kNever},
    {"global_share", &RelayConfig::global_share, Omit::kNever},
    {"global_share_only", &RelayConfig::global_share_only, Omit::kNever},
    {"attachment_ttl", &RelayConfig::attachment_ttl, Omit::kNever},
    {"attachment_max_bytes", &RelayConfig::attachment_max_bytes, Omit::kNever},
    {"attachment_max_total_bytes", &RelayConfig::attachment_max_total_bytes, Omit::kNever},
    {"attachment_max_concurrent", &RelayConfig::attachment_max_concurrent, Omit::kNever},
    {"attachment_chunk_bytes", &RelayConfig::attachment_chunk_bytes, Omit::kNever},
    {"persist_state", &RelayConfig::persist_state, Omit::kWhenEmpty},
    {"notify_host", &RelayConfig::notify_host, Omit::kWhenEmpty},
    {"notify_port", &RelayConfig::notify_port, Omit::kWhenEmpty},
    {"jwt_secret", &RelayConfig::jwt_secret, Omit::kWhenEmpty},
};

const Member<AdminKey> kAdminKeyMembers[] = {
    {"id", &AdminKey::id, Omit::kNever},
    {"public_key_pem", &AdminKey::public_key_pem, Omit::kNever},
    {"created_at", &AdminKey::created_at, Omit::kNever},
};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

template <typename Rec, std::size_t N>
Json toJson(const Rec& rec, const Member<Rec> (&members)[N]);

Json adminKeysToJson(const std::vector<AdminKey>& keys) {
  if (keys.empty()) return nullptr;
  Json arr = Json::array();
  for (const AdminKey& k : keys) arr.push_back(toJson(k, kAdminKeyMembers));
  return arr;
}

template <typename Rec, std::size_t N>
Json toJson(const Rec& rec, const Member<Rec> (&members)[N]) {
  Json obj = Json::object();
  for (const Member<Rec>& m : members) {
    std::visit(
        [&](auto ptr) {
          const auto& value = rec.*ptr;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::vector<AdminKey>>) {
            if (m.omit == Omit::kWhenEmpty && value.empty()) return;
            obj[std::string(m.key)] = adminKeysToJson(value);
          } else if constexpr (std::is_same_v<T, std::string> ||
                               std::is_same_v<T, std::vector<std::string>>) {
            if (m.omit == Omit::kWhenEmpty && value.empty()) return;
            obj[std::string(m.key)] = value;
          } else {
            if (m.omit == Omit::kWhenEmpty && value == T{}) return;
            obj[std::string(m.key)] = value;
          }
        },
        m.field);
  }
  return obj;
}

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return v.type_name();
  }
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return Error::New(
      fmt::format("cannot unmarshal {} into field {} of type {}", jsonTypeName(v), field, want));
}

Error readString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Error readInt(const Json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return typeError(v, field, "int64");
}

Error readBool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

template <typename Rec, std::size_t N>
Error fromJson(const Json& obj, std::string_view what, const Member<Rec> (&members)[N], Rec& rec);

Error readAdminKeys(const Json& v, std::string_view field, std::vector<AdminKey>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, field, "list of admin keys");
  for (const Json& elem : v) {
    AdminKey key;
    if (Error err = fromJson(elem, field, kAdminKeyMembers, key)) return err;
    out.push_back(std::move(key));
  }
  return {};
}

Error readStrings(const Json& v, std::string_view field, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, field, "list of strings");
  for (const Json& elem : v) {
    std::string s;
    if (Error err = readString(elem, field, s)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

// Fills `rec` from the object `obj` (null leaves `rec` as it is). Members are
// matched regardless of ASCII case, in document order, so a later duplicate
// wins.
template <typename Rec, std::size_t N>
Error fromJson(const Json& obj, std::string_view what, const Member<Rec> (&members)[N], Rec& rec) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return typeError(obj, what, "object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    for (const Member<Rec>& m : members) {
      if (!utilz::EqualFoldASCII(key, m.key)) continue;
      Error err = std::visit(
          Overloaded{
              [&](std::string Rec::*p) { return readString(value, m.key, rec.*p); },
              [&](int64_t Rec::*p) { return readInt(value, m.key, rec.*p); },
              [&](bool Rec::*p) { return readBool(value, m.key, rec.*p); },
              [&](std::vector<AdminKey> Rec::*p) { return readAdminKeys(value, m.key, rec.*p); },
              [&](std::vector<std::string> Rec::*p) { return readStrings(value, m.key, rec.*p); },
          },
          m.field);
      if (err) return err;
      break;
    }
  }
  return {};
}

}  // namespace

RelayConfig NewRelayConfig() {
  RelayConfig cfg;
  cfg.version = 1;
  cfg.mode = "self-signed";
  cfg.host = "0.0.0.0";
  cfg.port = "19760";
  cfg.attachment_ttl = FormatDuration(std::chrono::hours(7 * 24));
  cfg.attachment_max_bytes = 25 << 20;
  cfg.attachment_max_total_bytes = 500 << 20;
  cfg.attachment_max_concurrent = 10;
  cfg.attachment_chunk_bytes = 3584 << 10;
  return cfg;
}

std::string MarshalConfig(const RelayConfig& cfg) {
  return utilz::IndentedJSON(toJson(cfg, kConfigMembers));
}

namespace {

// Wipes every string of a parsed document: the copies of the keys it holds. Walks
// the document with a stack of its own, so any nesting the parser accepted is fine.
void wipeStrings(Json& doc) {
  std::vector<Json*> pending{&doc};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      crypto::Wipe(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (Json& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace

utilz::Result<RelayConfig> ParseConfig(std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const std::exception& e) {
    return Error::New(utilz::JSONParseErrorText(e, json));
  }
  RelayConfig cfg;
  Error err = fromJson(doc, "config", kConfigMembers, cfg);
  wipeStrings(doc);
  if (err) return err;
  return cfg;
}

void WipeSecrets(RelayConfig& cfg) {
  crypto::Wipe(cfg.tls_key_pem);
  crypto::Wipe(cfg.ca_key_pem);
  crypto::Wipe(cfg.admin_private_key_pem);
  crypto::Wipe(cfg.jwt_secret);
}

utilz::Error SaveConfig(const RelayConfig& cfg, const std::string& path,
                        std::string_view passphrase) {
  std::string json = MarshalConfig(cfg);
  utilz::Result<std::string> sealed = crypto::Encrypt(json, passphrase);
  crypto::Wipe(json);
  if (!sealed.ok()) return Error::Wrap("failed to encrypt config", sealed.error());
  if (Error err = utilz::ReplaceFile(path, sealed.value())) {
    return Error::Wrap("failed to write config file", err);
  }
  return {};
}

utilz::Result<RelayConfig> LoadConfig(const std::string& path, std::string_view passphrase) {
  utilz::Result<std::string> data = utilz::ReadRegularFile(path, kMaxConfigFileBytes);
  if (!data.ok()) return Error::Wrap("failed to read config file", data.error());
  utilz::Result<std::string> plain = crypto::Decrypt(data.value(), passphrase);
  if (!plain.ok()) return Error::Wrap("failed to decrypt config", plain.error());
  utilz::Result<RelayConfig> cfg = ParseConfig(plain.value());
  crypto::Wipe(plain.value());
  if (!cfg.ok()) return Error::Wrap("failed to parse config JSON", cfg.error());
  if (cfg.value().version < 1) {
    return Error::New(fmt::format("unsupported config version: {}", cfg.value().version));
  }
  return cfg;
}

std::string FindConfigPath(std::string_view flag_path) {
  if (!utilz::TrimSpace(flag_path).empty()) return std::string(flag_path);
  const std::string local(kDefaultConfigFile);
  if (utilz::EntryExists(local)) return local;
  const char* env = std::getenv(std::string(kEnvConfig).c_str());
  if (env != nullptr && *env != '\0') return env;
  return local;
}

ConfigFileLocation ConfigFileExists(std::string_view flag_path) {
  std::string path = FindConfigPath(flag_path);
  const bool exists = utilz::EntryExists(path);
  return {std::move(path), exists};
}

utilz::Error ValidatePassphrase(std::string_view passphrase, PassphraseLength rule) {
  const std::string_view p = utilz::TrimSpace(passphrase);
  if (p.empty()) return Error::New(fmt::format("{} must be set", kEnvPassphrase));
  if (rule == PassphraseLength::kEnforceMinimum && p.size() < kMinPassphraseLength) {
    return Error::New(
        fmt::format("{} must be at least {} characters", kEnvPassphrase, kMinPassphraseLength));
  }
  return {};
}

}  // namespace config
