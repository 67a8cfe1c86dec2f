/*
 * Implements the command tree: each Command owns its subcommands, flags and actions, and children
 * point back to their parent, so paths and the output stream are found by walking up to the root.
 * Find walks down, at each level taking the first positional word (skipping flags and their
 * values) as a subcommand name and removing it from the arguments. Execute then parses flags and
 * runs the checks and action of the command found. Definers are kept in a function-local list that
 * RegisteredCommands exposes.
 */
#include "cmd/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/values.h"

namespace cmd {

const utilz::Error ErrHelp = utilz::Error::Sentinel("pflag: help requested");
const utilz::Error ErrReported = utilz::Error::Sentinel("failure already reported");

namespace {

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance between `a` and `b`, letter case ignored.
size_t editDistance(std::string_view aIn, std::string_view bIn) {
  // Two-row Levenshtein: prev is the finished row, cur the one being built, swapped after each
  // letter of a. "strat" against "start" gives 2, two substitutions.
  const std::string a = toLower(aIn), b = toLower(bIn);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      cur[j] =
          a[i - 1] == b[j - 1] ? prev[j - 1] : 1 + std::min({prev[j], cur[j - 1], prev[j - 1]});
    }
    std::swap(prev, cur);
  }
  // After the last swap prev holds the final row.
  return prev[b.size()];
}

bool hasEquals(std::string_view s) { return s.find('=') != std::string_view::npos; }

// A function-local static is built on first use, so it exists before any other file's
// namespace-scope initialiser calls RegisterCommand, whatever order those initialisers run in.
std::vector<CommandDefiner>& definers() {
  static std::vector<CommandDefiner> list;
  return list;
}

}  // namespace

Command::Command(CommandTexts texts) : texts_(std::move(texts)) {
  flags_.Bool("help", 'h', false, "help for " + Name());
}

Command& Command::AddCommand(CommandTexts texts) {
  // Children are held by unique_ptr so their addresses stay fixed as the vector grows; parent_ and
  // the returned reference stay valid.
  commands_.push_back(std::make_unique<Command>(std::move(texts)));
  commands_.back()->parent_ = this;
  return *commands_.back();
}

void Command::MarkFlagRequired(std::string_view name) {
  Flag* f = flags_.Lookup(name);
  if (!f) {
    std::fputs(fmt::format("orv-relay: no flag --{} to mark required\n", name).c_str(), stderr);
    std::abort();
  }
  f->setRequired();
}

std::string Command::Name() const {
  const std::string& use = texts_.use;
  // With no space, find gives npos and the whole use is the name: "help [command]" gives "help",
  // "init" gives "init".
  return use.substr(0, use.find(' '));
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  // Prefixes the parent's path rather than this command's, because use already begins with the
  // name: "help [command]" under "orv-relay" gives "orv-relay help [command] [flags]".
  std::string line = parent_ ? parent_->CommandPath() + " " + texts_.use : texts_.use;
  return line + " [flags]";
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : commands_) out.push_back(c.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::IsAvailableCommand() const {
  if (texts_.hidden) return false;
  if (parent_ && parent_->helpCommand_ == this) return false;
  if (Runnable()) return true;
  // A command with no action is listed when any subcommand is.
  for (const auto& c : commands_) {
    if (c->IsAvailableCommand()) return true;
  }
  return false;
}

std::ostream& Command::Out() {
  Command& root = Root();
  return root.out_ ? *root.out_ : std::cout;
}

bool Command::consumesNextArgument(const std::string& s) const {
  // "--mode=ca" carries its own value, so nothing is consumed.
  if (hasEquals(s)) return false;
  const Flag* f = nullptr;
  if (s.starts_with("--")) {
    f = flags_.Lookup(std::string_view(s).substr(2));
  } else if (s.size() == 2 && s[0] == '-') {
    f = flags_.LookupShorthand(s[1]);
  } else {
    return false;
  }
  // Unknown flags count as consuming, since their type is unknown; "-abc", "-" and plain words
  // never consume.
  return !(f && f->type() == FlagType::kBool);
}

// The words of `args` that are not flags or flag values, up to "--". A long flag
// without "=" that is not boolean (unknown ones included) and a lone shorthand that is
// not boolean are taken to consume the next argument.
std::vector<std::string> Command::stripFlags(const std::vector<std::string>& args) const {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (consumesNextArgument(s)) {
      // When the flag's value would be the last argument, or is missing, no word can follow, so
      // the scan stops: {"--mode","ca"} yields no words.
      if (args.size() - i <= 2) break;  // the value is the last argument
      i++;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

std::vector<std::string> Command::argsMinusFirst(const std::vector<std::string>& args,
                                                 std::string_view word) const {
  for (size_t pos = 0; pos < args.size(); pos++) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (consumesNextArgument(s)) {
      pos++;
      continue;
    }
    // Only a positional occurrence matches; a flag value equal to the word is skipped.
    // {"--mode","init","init","x"} with word "init" gives {"--mode","init","x"}.
    if (!s.starts_with("-") && s == word) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* Command::findNext(std::string_view word) const {
  for (const auto& c : commands_) {
    if (c->Name() == word) return c.get();
  }
  return nullptr;
}

std::string Command::suggestionsFor(std::string_view word) const {
  std::string out;
  for (const Command* c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    const std::string name = c->Name();
    // Case is ignored both ways: "STA" matches "start" by prefix, "strat" by distance 2.
    if (editDistance(word, name) <= 2 || toLower(name).starts_with(toLower(word))) {
      out += "\t" + name + "\n";
    }
  }
  // Empty when nothing matches, so the error then carries no suggestion block.
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

Command::Found Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  for (;;) {
    // Each level strips flags with its own flag set, since which flags take values differs per
    // command; the flags stay in rest for the command finally found.
    std::vector<std::string> words = c->stripFlags(rest);
    if (words.empty()) break;
    Command* next = c->findNext(words[0]);
    if (!next) break;
    rest = c->argsMinusFirst(rest, words[0]);
    c = next;
  }
  Found found{c, rest, {}};
  // Only the root reports an unknown word; a deeper command receives leftover words as positional
  // arguments. "orv-relay strat" fails and suggests start.
  if (!c->parent_ && c->HasSubCommands()) {
    std::vector<std::string> words = c->stripFlags(rest);
    if (!words.empty()) {
      found.err =
          utilz::Error::New(fmt::format("unknown command {} for {}{}", quoteText(words[0]),
                                        quoteText(c->CommandPath()), c->suggestionsFor(words[0])));
    }
  }
  return found;
}

utilz::Error Command::Execute(const std::vector<std::string>& args) {
  if (utilz::Error err = flags_.Parse(args)) return err;
  // Help and grouping commands return before the pre-run check and the required-flag test.
  if (flags_.GetBool("help") || !Runnable()) return ErrHelp;
  if (preRun_) {
    if (utilz::Error err = preRun_(*this)) return err;
  }
  std::vector<std::string> missing;
  for (const Flag* f : flags_.Sorted()) {
    // A required flag counts as missing unless changed() reports it; names are joined, so mode and
    // out give: required flag(s) "mode", "out" not set.
    if (f->required() && !f->changed()) missing.push_back(f->name());
  }
  if (!missing.empty()) {
    return utilz::Error::New(
        fmt::format("required flag(s) \"{}\" not set", fmt::join(missing, "\", \"")));
  }
  return run_(*this);
}

bool RegisterCommand(CommandDefiner definer) {
  // Returns true so the call can initialise a namespace-scope constant; definers are kept in
  // registration order.
  definers().push_back(definer);
  return true;
}

const std::vector<CommandDefiner>& RegisteredCommands() { return definers(); }

}  // namespace cmd
