// The command line: command look-up, the GNU-style flag parser, suggestions, usage and
// error output. The input is split at NUL bytes into arguments. The actions of
// `start`, `init` and `export` are replaced with ones that do nothing, so only parsing
// and the output around it run.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "cmd/root.h"
#include "utilz/logz.h"

namespace {

void disarm(cmd::Command& c) {
  const std::string name = c.Name();
  if (name == "start" || name == "init" || name == "export") {
    c.SetPreRun([](cmd::Command&) { return utilz::Error{}; });
    c.SetRun([](cmd::Command&) { return utilz::Error{}; });
  }
  for (cmd::Command* sub : c.Commands()) disarm(*sub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  utilz::LogLevel = utilz::kLogNone;
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  auto root = cmd::NewRootCommand();
  disarm(*root);
  std::ostringstream out, err;
  (void)cmd::Run(*root, args, out, err);
  return 0;
}
