/*
 * Trims ASCII white space from both ends of a view without copying, and compares views ignoring
 * only the case of A to Z.
 */
#include "utilz/strings.h"

namespace utilz {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  // For " ab " b is 1 and e is 2, giving substr(1, 2), which is "ab".
  return s.substr(b, e - b + 1);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace utilz
