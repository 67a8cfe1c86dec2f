// Settings of a command, each taken from its flag or from the environment.
//
// A key is a flag's long name (or a name that has no flag, such as ORV_PASSPHRASE) and
// is compared without regard to letter case. Its value comes, in this order, from the
// flag when the command line gave it; from the environment variable named by the key in
// upper case (hyphens kept); from the variable bound to the key; from the flag's
// default. A variable counts only when it holds a non-empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/flags.h"

namespace cmd {

class Settings {
 public:
  explicit Settings(const FlagSet& flags) : flags_(flags) {}

  // Binds `key` to the environment variable `env`, consulted after the upper-case key.
  void BindEnv(std::string key, std::string env);

  // The text of the key; empty when nothing supplies one.
  std::string GetString(std::string_view key) const;
  // From the environment: a boolean text (1, t, true, ...); any other text is false.
  bool GetBool(std::string_view key) const;
  // From the environment: an integer text with an optional base prefix; any other text
  // is 0.
  int64_t GetInt(std::string_view key) const;
  // True when the command line gave the flag (even with an empty value) or one of the
  // key's variables holds a non-empty value.
  bool IsSet(std::string_view key) const;

 private:
  const Flag* flag(std::string_view key) const;
  std::optional<std::string> fromEnv(std::string_view key) const;

  const FlagSet& flags_;
  std::vector<std::pair<std::string, std::string>> bound_;  // lower-case key, variable
};

}  // namespace cmd
