// JSON text in the exact form of the relay's files and tokens.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace utilz {

// `value` as JSON text indented by two spaces per level, "key": value pairs in
// the object's own member order, empty arrays and objects as [] and {}, and no
// trailing newline. Strings are quoted by QuoteJSON.
std::string IndentedJSON(const nlohmann::ordered_json& value);

// `value` as JSON text without any white space between tokens, members in the
// object's own order, strings quoted by QuoteJSON.
std::string CompactJSON(const nlohmann::ordered_json& value);

// `s` as a JSON string literal: ", \, \b, \f, \n, \r and \t as two-character
// escapes, other control characters as \u00xx, <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not
// part of valid UTF-8 as \ufffd.
std::string QuoteJSON(std::string_view s);

// Describes a failure of nlohmann's parser on `text` by position only: "invalid
// JSON at line %d, column %d", both counted from 1 (the column in bytes). None of
// the text is quoted, so documents holding keys can be reported safely. `e` is
// what the parser threw; anything but a parse error gives "invalid JSON".
std::string JSONParseErrorText(const std::exception& e, std::string_view text);

}  // namespace utilz
