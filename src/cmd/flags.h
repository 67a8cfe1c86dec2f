// Flags of one command and the GNU-style parser that fills them.
//
// Long flags are written "--name value" or "--name=value"; shorthands "-n value" or
// "-nvalue" (or "-n=value"); boolean flags take no value ("--name=false" is allowed)
// and their shorthands group ("-dv"). Flags and positional arguments mix freely; "--"
// ends flag parsing. Error texts are fixed: "unknown flag: --%s", "unknown shorthand
// flag: %q in -%s", "flag needs an argument: --%s", "flag needs an argument: %q in -%s",
// "invalid argument %q for %q flag: %v", "bad flag syntax: %s".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace cmd {

enum class FlagType { kBool, kString, kInt };

class Flag {
 public:
  Flag(std::string name, char shorthand, FlagType type, std::string defValue, std::string usage);
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  const std::string& name() const { return name_; }
  // 0 when the flag has no shorthand.
  char shorthand() const { return shorthand_; }
  FlagType type() const { return type_; }
  const std::string& usage() const { return usage_; }
  // The default in its text form ("false", "0", "19760").
  const std::string& defValue() const { return defValue_; }
  // Type name shown after a flag that takes a value ("string", "int"); empty for booleans.
  std::string_view typeName() const;
  // True when the default is the zero value of the type (false, 0, empty text).
  bool defaultIsZero() const;

  // True once the command line set the flag.
  bool changed() const { return changed_; }
  bool required() const { return required_; }
  bool hidden() const { return hidden_; }
  void setRequired() { required_ = true; }
  void setHidden() { hidden_ = true; }

  bool boolValue() const { return boolValue_; }
  const std::string& stringValue() const { return stringValue_; }
  int64_t intValue() const { return intValue_; }

  // Parses `text` into the value and marks the flag changed. The error is the parser's
  // cause (for example `strconv.ParseBool: parsing "x": invalid syntax`).
  utilz::Error set(std::string_view text);

 private:
  std::string name_;
  char shorthand_;
  FlagType type_;
  std::string defValue_;
  std::string usage_;
  bool changed_ = false;
  bool required_ = false;
  bool hidden_ = false;
  bool boolValue_ = false;
  std::string stringValue_;
  int64_t intValue_ = 0;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. A name or shorthand defined twice is a programming error and aborts.
  // `shorthand` 0 means none.
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage);
  Flag& String(std::string name, char shorthand, std::string def, std::string usage);
  Flag& Int(std::string name, char shorthand, int64_t def, std::string usage);

  // The flag of that name or shorthand, or null.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;

  // Every flag in byte order of the names (capitals before lower case).
  std::vector<const Flag*> Sorted() const;

  // Values of registered flags; asking for an unregistered name or the wrong type is a
  // programming error and aborts.
  bool GetBool(std::string_view name) const;
  const std::string& GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Parses `args`; the first error ends parsing. Positional arguments are kept in Args().
  utilz::Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

 private:
  Flag& add(std::unique_ptr<Flag> flag);
  const Flag& must(std::string_view name, FlagType type) const;
  utilz::Error setFlag(Flag& flag, std::string_view value);
  utilz::Error parseLong(const std::string& arg, std::vector<std::string>::const_iterator& next,
                         std::vector<std::string>::const_iterator end);
  utilz::Error parseShort(const std::string& arg, std::vector<std::string>::const_iterator& next,
                          std::vector<std::string>::const_iterator end);

  std::vector<std::unique_ptr<Flag>> flags_;  // registration order
  std::vector<std::string> args_;
};

}  // namespace cmd
