/*
 * Produces JSON text by hand instead of with the library's dump, so that strings and keys pass
 * through QuoteJSON's escaping in both layouts. write recurses over an ordered_json value and
 * emits members in their stored order. The Layout flag decides whether a line break and two spaces
 * per level come before each element and before each closing bracket. QuoteJSON decodes its input
 * one UTF-8 sequence at a time with decodeUTF8, then escapes or copies each sequence.
 * JSONParseErrorText turns a parser exception into a line and column without quoting the input.
 */
#include "utilz/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace utilz {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// the leading bytes are not valid UTF-8 (overlong forms, surrogates and values
// above U+10FFFF are invalid). `*cp` receives the code point.
std::size_t decodeUTF8(std::string_view s, uint32_t* cp) {
  // Reads s[0], so callers must pass a non-empty view; QuoteJSON calls it only while its input is
  // non-empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the input is invalid: "\xe2\x82" needs 3 bytes but has only
  // 2.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: "\xc0\xaf" decodes to 0x2F, which is below 0x80. The bytes
  // "\xed\xa0\x80" decode to 0xD800, a surrogate.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

enum class Layout { kIndented, kCompact };

void write(std::string& out, const nlohmann::ordered_json& v, int depth, Layout layout) {
  using Type = nlohmann::ordered_json::value_t;
  // Emits nothing in compact layout; in indented layout it emits a line break and two spaces per
  // level, so level 2 gives four spaces.
  const auto newline = [&](int level) {
    if (layout == Layout::kCompact) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Type::string:
      out += QuoteJSON(v.get_ref<const std::string&>());
      return;
    case Type::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& elem : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, elem, depth + 1, layout);
      }
      // The closing bracket goes on its own line at the parent's level, so a top-level array ends
      // with "\n]".
      newline(depth);
      out.push_back(']');
      return;
    }
    case Type::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        out += QuoteJSON(key);
        out += layout == Layout::kCompact ? ":" : ": ";
        write(out, member, depth + 1, layout);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    default:  // floating point and binary values: the library's own compact form
      out += v.dump();
      return;
  }
}

}  // namespace

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    uint32_t cp = 0;
    const std::size_t len = decodeUTF8(s, &cp);
    if (len == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendUnicodeEscape(out, cp);
        break;
      default:
        if (cp < 0x20) {
          appendUnicodeEscape(out, cp);
        } else {
          // Copies the original bytes of the sequence, so valid non-ASCII text and DEL (0x7F) pass
          // through unescaped.
          out.append(s.substr(0, len));
        }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string IndentedJSON(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, 0, Layout::kIndented);
  return out;
}

std::string CompactJSON(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, 0, Layout::kCompact);
  return out;
}

std::string JSONParseErrorText(const std::exception& e, std::string_view text) {
  const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
  if (parse == nullptr) return "invalid JSON";
  // `byte` counts the characters read, the failing one included.
  const size_t end = std::min<size_t>(parse->byte, text.size());
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; i++) {
    if (text[i] == '\n') {
      line++;
      column = 0;
    } else {
      column++;
    }
  }
  // When the parser counted more bytes than the text holds, the column points one past the last
  // character. For an empty text, any nonzero count leaves column 0 after the loop, and this step
  // makes it 1.
  if (parse->byte > text.size()) column++;  // the end of the input
  return fmt::format("invalid JSON at line {}, column {}", line, column);
}

}  // namespace utilz
