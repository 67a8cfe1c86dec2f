// Texts of command-line and environment values: reading booleans and integers the way
// the flag parser does, and quoting values for messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace cmd {

// Reads 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False. Any other text fails
// with `strconv.ParseBool: parsing "<text>": invalid syntax`.
utilz::Result<bool> parseBoolText(std::string_view text);

// Reads a signed 64-bit integer with an optional sign, in base 10, or in base 16, 8 or
// 2 after the prefix 0x, 0o (or a bare leading 0) or 0b, underscores allowed between
// digits. Fails with `strconv.ParseInt: parsing "<text>": invalid syntax` or
// `... value out of range`.
utilz::Result<int64_t> parseIntText(std::string_view text);

// `text` in double quotes with the escapes of the message format's %q: \" \\ \a \b \f
// \n \r \t \v, \xHH for other control bytes and invalid UTF-8, \uHHHH for C1 controls.
std::string quoteText(std::string_view text);

// One byte as a character literal in single quotes, escaped like quoteText ('x', '\n').
std::string quoteChar(unsigned char c);

}  // namespace cmd
