/*
 * Declares, parses and reads a command's flags. A Flag stores one typed value: the constructor
 * parses the text default into it, and set replaces it from command-line text and marks it
 * changed. FlagSet owns its flags in registration order and aborts on a duplicate name or
 * shorthand. Parse walks the argument list once, routing "--" words to parseLong and other dash
 * words to parseShort, and keeps everything else as positional arguments. Values read before
 * Parse, or for flags absent from the command line, are the defaults.
 */
#include "cmd/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cmd/values.h"

namespace cmd {
namespace {

// Duplicate registrations and lookups of unknown or mistyped flags are bugs in the program rather
// than bad user input, so they print a message and abort instead of returning an error.
[[noreturn]] void programmingError(const std::string& what) {
  std::fputs(("orv-relay: " + what + "\n").c_str(), stderr);
  std::abort();
}

}  // namespace

Flag::Flag(std::string name, char shorthand, FlagType type, std::string defValue, std::string usage)
    : name_(std::move(name)),
      shorthand_(shorthand),
      type_(type),
      defValue_(std::move(defValue)),
      usage_(std::move(usage)) {
  // The typed value starts from the text default, so it matches defValue() until set runs. A
  // boolean is true only for the exact text "true". The Int registrar builds the text with
  // std::to_string, so it parses back to the same number.
  switch (type_) {
    case FlagType::kBool: boolValue_ = defValue_ == "true"; break;
    case FlagType::kString: stringValue_ = defValue_; break;
    case FlagType::kInt: intValue_ = parseIntText(defValue_).value(); break;
  }
}

std::string_view Flag::typeName() const {
  switch (type_) {
    // Booleans show no type name because they never take a separate argument.
    case FlagType::kBool: return "";
    case FlagType::kString: return "string";
    case FlagType::kInt: return "int";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// Compares the text default, not the current value. An Int registered with 0 stores "0" and
// returns true; a String registered with "19760" returns false.
bool Flag::defaultIsZero() const {
  switch (type_) {
    case FlagType::kBool: return defValue_ == "false";
    case FlagType::kString: return defValue_.empty();
    case FlagType::kInt: return defValue_ == "0";
  }
  return false;
}

// On a parse error the value and changed_ are left as they were. String text never fails, so
// "--port=" stores an empty string and still marks the flag changed.
utilz::Error Flag::set(std::string_view text) {
  switch (type_) {
    case FlagType::kBool: {
      auto r = parseBoolText(text);
      if (!r.ok()) return r.error();
      boolValue_ = r.value();
      break;
    }
    case FlagType::kString: stringValue_ = std::string(text); break;
    case FlagType::kInt: {
      auto r = parseIntText(text);
      if (!r.ok()) return r.error();
      intValue_ = r.value();
      break;
    }
  }
  changed_ = true;
  return {};
}

// Both checks run against every flag registered so far. A shorthand of 0 is skipped, so any number
// of flags may have none. The returned reference stays valid as flags_ grows because each Flag
// lives in its own unique_ptr.
Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
  if (Lookup(flag->name())) programmingError("flag redefined: " + flag->name());
  if (flag->shorthand() != 0 && LookupShorthand(flag->shorthand())) {
    programmingError(
        fmt::format("shorthand {:c} of --{} already used", flag->shorthand(), flag->name()));
  }
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), shorthand, FlagType::kBool,
                                    def ? "true" : "false", std::move(usage)));
}

Flag& FlagSet::String(std::string name, char shorthand, std::string def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), shorthand, FlagType::kString, std::move(def),
                                    std::move(usage)));
}

Flag& FlagSet::Int(std::string name, char shorthand, int64_t def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), shorthand, FlagType::kInt, std::to_string(def),
                                    std::move(usage)));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& f : flags_) {
    // Requiring a nonzero shorthand keeps LookupShorthand(0) from matching a flag that has no
    // shorthand.
    if (f->shorthand() != 0 && f->shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  // std::string's operator< compares bytes, so "Alpha" sorts before "beta" ('A' is 65, 'b' is 98).
  // Names are unique, so the order is fully determined.
  std::sort(out.begin(), out.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return out;
}

const Flag& FlagSet::must(std::string_view name, FlagType type) const {
  const Flag* f = Lookup(name);
  if (!f || f->type() != type) programmingError(fmt::format("no flag --{} of that type", name));
  return *f;
}

bool FlagSet::GetBool(std::string_view name) const {
  return must(name, FlagType::kBool).boolValue();
}

const std::string& FlagSet::GetString(std::string_view name) const {
  return must(name, FlagType::kString).stringValue();
}

int64_t FlagSet::GetInt(std::string_view name) const {
  return must(name, FlagType::kInt).intValue();
}

// Unlike the getters, an unknown name gives false here instead of aborting.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->changed();
}

utilz::Error FlagSet::setFlag(Flag& flag, std::string_view value) {
  utilz::Error err = flag.set(value);
  if (!err) return {};
  // The flag is shown as the user could have typed it, for example "-d, --debug" or "--count".
  // Both this text and the rejected value are quoted in the message.
  std::string shown = flag.shorthand() != 0
                          ? fmt::format("-{:c}, --{}", flag.shorthand(), flag.name())
                          : fmt::format("--{}", flag.name());
  return utilz::Error::New(fmt::format("invalid argument {} for {} flag: {}", quoteText(value),
                                       quoteText(shown), err.message()));
}

utilz::Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional list is reset. Flag values and changed marks from an earlier Parse stay.
  args_.clear();
  auto it = args.begin();
  while (it != args.end()) {
    const std::string& s = *it++;
    // A bare "-" and the empty string are positional, not flags.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        // Everything after "--" is kept verbatim, even words that look like flags.
        args_.insert(args_.end(), it, args.end());
        break;
      }
      // parseLong and parseShort may advance `it` past the next argument when they use it as a
      // flag value.
      if (utilz::Error err = parseLong(s, it, args.end())) return err;
    } else {
      if (utilz::Error err = parseShort(s, it, args.end())) return err;
    }
  }
  return {};
}

utilz::Error FlagSet::parseLong(const std::string& arg,
                                std::vector<std::string>::const_iterator& next,
                                std::vector<std::string>::const_iterator end) {
  std::string_view name = std::string_view(arg).substr(2);
  // Rejects "---x" and "--=x", whose name would be empty or start with a dash or '='.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return utilz::Error::New(fmt::format("bad flag syntax: {}", arg));
  }
  std::string_view value;
  bool hasValue = false;
  // The split is at the first '=', so "--port=a=b" gives the value "a=b". "--port=" has an empty
  // value that still counts as given.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  Flag* flag = Lookup(name);
  if (!flag) return utilz::Error::New(fmt::format("unknown flag: --{}", name));
  if (!hasValue) {
    // A boolean never takes the next argument: in "--debug false", "false" stays positional. Any
    // other type takes the next argument even if it starts with a dash, so "--port -d" sets the
    // port to "-d".
    if (flag->type() == FlagType::kBool) {
      value = "true";
    } else if (next != end) {
      value = *next++;
    } else {
      return utilz::Error::New(fmt::format("flag needs an argument: {}", arg));
    }
  }
  return setFlag(*flag, value);
}

utilz::Error FlagSet::parseShort(const std::string& arg,
                                 std::vector<std::string>::const_iterator& next,
                                 std::vector<std::string>::const_iterator end) {
  // Each character is a shorthand, consumed from the left. "-dvp82" sets d and v to true, then
  // gives p the remaining "82".
  std::string_view shorthands = std::string_view(arg).substr(1);
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    Flag* flag = LookupShorthand(c);
    if (!flag) {
      return utilz::Error::New(fmt::format("unknown shorthand flag: {} in -{}",
                                           quoteChar(static_cast<unsigned char>(c)), shorthands));
    }
    std::string_view value;
    std::string_view rest = shorthands.substr(1);
    // The size check needs at least one character after '=', so "-p=80" gives "80".
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);  // -f=value
      rest = {};
    } else if (flag->type() == FlagType::kBool) {
      // A boolean consumes only its own character, and the loop continues with the rest of the
      // group.
      value = "true";
    } else if (shorthands.size() > 1) {
      // Any other type takes the rest of the group as its value, which ends the group.
      value = shorthands.substr(1);  // -fvalue
      rest = {};
    } else if (next != end) {
      value = *next++;
    } else {
      // The message shows the part of the group not yet consumed: "-dp" reports "'p' in -p".
      return utilz::Error::New(fmt::format("flag needs an argument: {} in -{}",
                                           quoteChar(static_cast<unsigned char>(c)), shorthands));
    }
    if (utilz::Error err = setFlag(*flag, value)) return err;
    shorthands = rest;
  }
  return {};
}

}  // namespace cmd
