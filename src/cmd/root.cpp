#include "cmd/root.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "cmd/version.h"

namespace cmd {

int Execute(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "version" || command == "-v" || command == "--version") {
    fmt::print("orv-relay version {}\n", Version());
    return 0;
  }
  fmt::print(stderr, "\n\x1b[31m[Error]\x1b[0m unknown command \"{}\" for \"orv-relay\"\r\n\r\n",
             command);
  return 1;
}

}  // namespace cmd
