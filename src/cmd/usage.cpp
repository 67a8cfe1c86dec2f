#include "cmd/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "cmd/values.h"
#include "utilz/strings.h"

namespace cmd {
namespace {

// Splits `s` into a first piece and the rest. `s` stays whole unless it is longer than
// `room` + `slop`; then it is broken at the last blank before `room` - `slop` (a line
// break there wins over a later blank). A text with no such blank stays whole.
std::pair<std::string_view, std::string_view> wrapPiece(size_t room, size_t slop,
                                                        std::string_view s) {
  if (s.size() <= room + slop) return {s, {}};
  std::string_view head = s.substr(0, room - slop);
  size_t w = head.find_last_of(" \t\n");
  if (w == std::string_view::npos || w == 0) return {s, {}};
  size_t nl = head.rfind('\n');
  if (nl != std::string_view::npos && nl > 0 && nl < w) return {s.substr(0, nl), s.substr(nl + 1)};
  return {s.substr(0, w), s.substr(w + 1)};
}

std::string indentNewlines(std::string_view s, const std::string& indent) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// Wraps help text `s` that starts at column `indent` to about `columns`: a piece that
// overruns by at most 5 stays on its line, a longer one is broken 5 short of `columns`
// (wrapPiece). Continuation lines are indented to `indent`. With less than 24 columns of
// room the text starts on the next line at column 16.
std::string wrapHelp(size_t indent, size_t columns, std::string_view s) {
  std::string out;
  size_t room = columns > indent ? columns - indent : 0;
  if (room < 24) {
    indent = 16;
    room = columns - indent;
    out = "\n" + std::string(indent, ' ');
  }
  const std::string pad(indent, ' ');
  constexpr size_t kSlop = 5;
  auto [first, rest] = wrapPiece(room, kSlop, s);
  out += indentNewlines(first, pad);
  while (!rest.empty()) {
    auto [piece, more] = wrapPiece(room, kSlop, rest);
    out += "\n" + pad + indentNewlines(piece, pad);
    rest = more;
  }
  return out;
}

std::string flagPart(const Flag& f) {
  std::string part = f.shorthand() != 0 ? fmt::format("  -{:c}, --{}", f.shorthand(), f.name())
                                        : fmt::format("      --{}", f.name());
  if (!f.typeName().empty()) part += fmt::format(" {}", f.typeName());
  return part;
}

std::string helpText(const Flag& f) {
  std::string text = f.usage();
  if (!f.defaultIsZero()) {
    text += f.type() == FlagType::kString ? fmt::format(" (default {})", quoteText(f.defValue()))
                                          : fmt::format(" (default {})", f.defValue());
  }
  return text;
}

}  // namespace

std::pair<std::vector<const Flag*>, std::vector<const Flag*>> splitFlagsByRequired(
    const Command& command) {
  std::vector<const Flag*> required, optional;
  for (const Flag* f : command.Flags().Sorted()) {
    if (f->hidden()) continue;
    (f->required() ? required : optional).push_back(f);
  }
  return {required, optional};
}

std::string renderFlagSet(const std::vector<const Flag*>& flags) {
  size_t longest = 0;
  for (const Flag* f : flags) longest = std::max(longest, flagPart(*f).size());
  const size_t column = longest + 3;
  std::string out;
  for (const Flag* f : flags) {
    std::string part = flagPart(*f);
    part.resize(column, ' ');
    out += part + wrapHelp(column, kUsageColumns, helpText(*f)) + "\n";
  }
  return out;
}

void renderCommandUsage(const Command& command, std::ostream& out) {
  std::string text;
  std::string_view longDesc = utilz::TrimSpace(command.Texts().longDesc);
  if (!longDesc.empty()) text += fmt::format("{}\n\n", longDesc);
  text += fmt::format("Usage:\n  {}\n", command.UseLine());

  std::vector<const Command*> listed;
  for (const Command* c : command.Commands()) {
    if (c->IsAvailableCommand()) listed.push_back(c);
  }
  if (!listed.empty()) {
    text += "\nAvailable Commands:\n";
    for (const Command* c : listed) {
      text += fmt::format("  {:<12} {}\n", c->Name(), c->Texts().shortDesc);
    }
  }

  auto [required, optional] = splitFlagsByRequired(command);
  if (!required.empty()) text += "\nRequired Flags:\n" + renderFlagSet(required);
  if (!optional.empty()) text += "\nOptional Flags:\n" + renderFlagSet(optional);

  if (!utilz::TrimSpace(command.Texts().example).empty()) {
    text += "\nExamples:\n";
    std::string_view ex = command.Texts().example;
    size_t start = 0;
    for (;;) {
      size_t nl = ex.find('\n', start);
      std::string_view line =
          ex.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      text += utilz::TrimSpace(line).empty() ? std::string("\n") : fmt::format("  {}\n", line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  out << text;
}

void printUsageForCurrentArgs(Command& root, const std::vector<std::string>& args,
                              std::ostream& out) {
  Command::Found found = root.Find(args);
  renderCommandUsage(found.err ? root : *found.command, out);
}

}  // namespace cmd
