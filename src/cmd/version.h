// The version text and the `version` command.
#pragma once

#include <string_view>

namespace cmd {

// The version text fixed at build time (for example "2026.03.31+6").
std::string_view Version();

}  // namespace cmd
