/*
 * Resolves a command's settings from its flag set and the environment. Keys are matched by folding
 * both sides to lower case, in the flag set and in the bound variables. Variables are read with
 * getenv, and an empty value counts as absent. Each getter applies the precedence itself, and the
 * typed getters parse environment text on their own.
 */
#include "cmd/settings.h"

#include <cctype>
#include <cstdlib>

#include "cmd/values.h"

namespace cmd {
namespace {

std::string caseFolded(std::string_view s, int (*fold)(int)) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> nonEmptyEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

void Settings::BindEnv(std::string key, std::string env) {
  // Stored folded so fromEnv can compare it with the folded key; a key bound twice keeps both
  // variables, tried in binding order.
  bound_.emplace_back(caseFolded(key, ::tolower), std::move(env));
}

const Flag* Settings::flag(std::string_view key) const {
  const std::string folded = caseFolded(key, ::tolower);
  // A linear scan on every lookup; "ADMINTOKEN" finds adminToken.
  for (const Flag* f : flags_.Sorted()) {
    if (caseFolded(f->name(), ::tolower) == folded) return f;
  }
  return nullptr;
}

std::optional<std::string> Settings::fromEnv(std::string_view key) const {
  // For "jwt-secret" the first variable tried is "JWT-SECRET", hyphen kept; the bound "JWT_SECRET"
  // comes after it.
  if (auto v = nonEmptyEnv(caseFolded(key, ::toupper))) return v;
  const std::string folded = caseFolded(key, ::tolower);
  for (const auto& [k, env] : bound_) {
    if (k != folded) continue;
    if (auto v = nonEmptyEnv(env)) return v;
  }
  return std::nullopt;
}

std::string Settings::GetString(std::string_view key) const {
  const Flag* f = flag(key);
  if (f && f->changed()) return f->stringValue();
  if (auto v = fromEnv(key)) return *v;
  return f ? f->stringValue() : std::string();
}

bool Settings::GetBool(std::string_view key) const {
  const Flag* f = flag(key);
  if (f && f->changed()) return f->boolValue();
  if (auto v = fromEnv(key)) {
    auto r = parseBoolText(*v);
    // Unparsable text yields false, not the flag's default.
    return r.ok() && r.value();
  }
  return f && f->boolValue();
}

int64_t Settings::GetInt(std::string_view key) const {
  const Flag* f = flag(key);
  if (f && f->changed()) return f->intValue();
  if (auto v = fromEnv(key)) {
    auto r = parseIntText(*v);
    // Likewise, "ten" in the environment yields 0.
    return r.ok() ? r.value() : 0;
  }
  return f ? f->intValue() : 0;
}

bool Settings::IsSet(std::string_view key) const {
  const Flag* f = flag(key);
  return (f && f->changed()) || fromEnv(key).has_value();
}

}  // namespace cmd
