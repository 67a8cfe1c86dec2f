#pragma once

#include <string_view>

namespace cmd {

// The version text fixed at build time.
std::string_view Version();

}  // namespace cmd
