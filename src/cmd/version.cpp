#include "cmd/version.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/command.h"

namespace cmd {

std::string_view Version() { return ORV_VERSION; }

namespace {

void defineVersion(Command& root) {
  Command& version = root.AddCommand({.use = "version", .shortDesc = "show version information"});
  version.SetRun([](Command& self) -> utilz::Error {
    self.Out() << fmt::format("orv-relay version {}\n", Version());
    return {};
  });
}

const bool kVersionRegistered = RegisterCommand(defineVersion);

}  // namespace
}  // namespace cmd
