/*
 * Overwrites secret flag values in the process's own argument memory. RememberProcessArguments
 * stores a view of main's argv under a mutex. BlankProcessFlagValues passes that view, without the
 * program name, to BlankFlagValues. BlankFlagValues walks the words the way the flag parser does
 * and zeroes only values that belong to the named flags.
 */
#include "cmd/secrets.h"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "utilz/files.h"
#include "utilz/logz.h"
#include "utilz/mutex.h"

namespace cmd {
namespace {

utilz::Mutex argsMu;
// A view into main's argv, not a copy; it stays empty until RememberProcessArguments runs.
std::span<char*> processArgs ABSL_GUARDED_BY(argsMu);

bool named(const Flag* flag, std::span<const std::string_view> names) {
  return flag != nullptr &&
         std::find(names.begin(), names.end(), std::string_view(flag->name())) != names.end();
}

// Zeroes only up to the string's own length, so the word keeps its size and its place among the
// arguments.
void blank(char* s) { std::memset(s, 0, std::strlen(s)); }

}  // namespace

void RememberProcessArguments(int argc, char** argv) {
  utilz::MutexLock lock(argsMu);
  processArgs = argc > 0 ? std::span<char*>(argv, static_cast<size_t>(argc)) : std::span<char*>();
}

void BlankFlagValues(const FlagSet& flags, std::span<char*> args,
                     std::span<const std::string_view> names) {
  for (size_t i = 0; i < args.size(); i++) {
    char* arg = args[i];
    if (arg == nullptr) continue;
    const std::string_view s(arg);
    if (s == "--") return;
    if (s.size() < 2 || s[0] != '-') continue;
    if (s[1] == '-') {
      std::string_view name = s.substr(2);
      const size_t eq = name.find('=');
      const Flag* flag = flags.Lookup(name.substr(0, eq));
      if (eq != std::string_view::npos) {
        if (named(flag, names)) blank(arg + 2 + eq + 1);
      } else if (flag != nullptr && flag->type() != FlagType::kBool && i + 1 < args.size()) {
        if (named(flag, names) && args[i + 1] != nullptr) blank(args[i + 1]);
        i++;
      }
      continue;
    }
    // Shorthands: booleans group; the first one that takes a value takes the rest of
    // the word ("-tVALUE", "-t=VALUE") or, when the word ends, the next argument.
    for (size_t j = 1; j < s.size(); j++) {
      const Flag* flag = flags.LookupShorthand(s[j]);
      if (flag == nullptr) break;
      const bool hasEquals = j + 2 < s.size() && s[j + 1] == '=';
      // Booleans may come first in a group: in "-dvttok", d and v are passed over and t takes
      // "tok" from the rest of the word.
      if (!hasEquals && flag->type() == FlagType::kBool) continue;
      if (j + 1 < s.size()) {
        if (named(flag, names)) blank(arg + j + 1 + (hasEquals ? 1 : 0));
      } else if (i + 1 < args.size()) {
        if (named(flag, names) && args[i + 1] != nullptr) blank(args[i + 1]);
        i++;
      }
      break;
    }
  }
}

void BlankProcessFlagValues(const FlagSet& flags, std::span<const std::string_view> names) {
  utilz::MutexLock lock(argsMu);
  // A size of 0 or 1 means there is no argument after the program name.
  if (processArgs.size() > 1) BlankFlagValues(flags, processArgs.subspan(1), names);
}

void MakeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    utilz::Loge("CMD",
                fmt::format("Cannot make the process non-dumpable: {}", utilz::ErrnoText(errno)));
  }
}

}  // namespace cmd
