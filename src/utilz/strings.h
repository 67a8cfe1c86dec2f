// Small text helpers shared by the tree.
#pragma once

#include <string_view>

namespace utilz {

// `s` without leading and trailing white space (the ASCII blanks, tabs, line breaks,
// vertical tab and form feed).
std::string_view TrimSpace(std::string_view s);

// True when `a` and `b` are the same but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace utilz
