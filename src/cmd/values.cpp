/*
 * Reads boolean and integer texts and quotes values for messages. Failures are reported with
 * messages of the form strconv.<func>: parsing "<quoted text>": <reason>. Integer parsing first
 * collects digits while skipping underscores and checking for overflow in unsigned 64-bit. Only
 * afterwards does it check where the underscores sit and apply the signed range. Quoting decodes
 * the text one UTF-8 sequence at a time: each valid code point is escaped or re-encoded by
 * appendEscaped, and each invalid byte becomes \xHH.
 */
#include "cmd/values.h"

#include <fmt/format.h>

#include <array>

namespace cmd {
namespace {

// Handles ASCII letters only, so results do not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

utilz::Error numError(std::string_view func, std::string_view text, std::string_view what) {
  return utilz::Error::New(fmt::format("strconv.{}: parsing {}: {}", func, quoteText(text), what));
}

// Underscores must separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw tracks the previous character: '^' at the start, '0' after a digit or base prefix, '_'
  // after an underscore, '!' after anything else. So "1__0", "_1" and "1_" fail, while "0x_1"
  // passes.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Appends the escape of one code point (or invalid byte) as %q writes it.
void appendEscaped(std::string& out, uint32_t r, char quote) {
  // Only the active quote gets a backslash, so quoteText leaves ' as is and quoteChar leaves " as
  // is.
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7f) {
    out += fmt::format("\\x{:02x}", r);
  } else if ((r >= 0x80 && r < 0xa0) || r == 0xad) {
    out += fmt::format("\\u{:04x}", r);
  } else if (r < 0x80) {
    out += static_cast<char>(r);
  } else {
    // Printable code point: written as UTF-8.
    if (r < 0x800) {
      out += static_cast<char>(0xc0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xe0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    }
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is treated as invalid, so the caller escapes just
  // its lead byte and moves on by one.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms (for example C0 80 decodes to 0, below min 0x80), surrogates, and
  // values above 0x10ffff.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

}  // namespace

// Matching is exact and case-sensitive, so "tRUE", " true" and "" all fail.
utilz::Result<bool> parseBoolText(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return numError("ParseBool", text, "invalid syntax");
}

utilz::Result<int64_t> parseIntText(std::string_view text) {
  const std::string_view original = text;
  // Error messages quote the full original text, including any sign.
  auto syntax = [&] { return numError("ParseInt", original, "invalid syntax"); };
  auto range = [&] { return numError("ParseInt", original, "value out of range"); };
  if (text.empty()) return syntax();
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return syntax();
  int base = 10;
  // A prefix needs at least one character after it. "0x" alone therefore takes the bare-0 octal
  // path, and 'x' then fails as a digit ≥ 8. "0" alone leaves nothing to read and returns 0.
  if (text[0] == '0') {
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : text) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    char l = lower(c);
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (l >= 'a' && l <= 'z') {
      // Every letter gets a value from 10 to 35, so a letter beyond the base, such as 'g' in hex
      // (16), fails the next check as syntax rather than being cut off.
      d = l - 'a' + 10;
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    // Rejects n*base+d before it would wrap past UINT64_MAX. Overflow is reported here, ahead of
    // any underscore check.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return range();
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // underscoreOK gets the original text; it strips the sign itself and then sees the base prefix.
  if (underscores && !underscoreOK(original)) return syntax();
  const uint64_t cutoff = uint64_t{1} << 63;
  // The magnitude may reach 2^63 only when negative: "-9223372036854775808" gives INT64_MIN, while
  // "9223372036854775808" is out of range.
  if ((!neg && n >= cutoff) || (neg && n > cutoff)) return range();
  // 2^63 is handled separately because negating it as int64_t would overflow.
  if (neg) return n == cutoff ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t r;
    size_t n = decodeRune(text, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i++;
      continue;
    }
    appendEscaped(out, r, '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string quoteChar(unsigned char c) {
  std::string out = "'";
  appendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace cmd
