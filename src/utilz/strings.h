// Small text helpers shared by the tree.
#pragma once

#include <string_view>

namespace utilz {

// `s` without leading and trailing white space (the ASCII blanks, tabs, line breaks,
// vertical tab and form feed).
std::string_view TrimSpace(std::string_view s);

}  // namespace utilz
