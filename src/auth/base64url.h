// Unpadded base64url (RFC 4648 section 5 without "="), the encoding of every
// JWS segment.
#pragma once

#include <string>
#include <string_view>

#include "utilz/error.h"

namespace auth {

// `data` in the URL-safe alphabet, without padding.
std::string Base64URLEncode(std::string_view data);

// The bytes that `text` encodes. Strict: only the URL-safe alphabet, no "="
// padding, no white space, no length of the form 4n+1, and the unused low bits
// of the last character must be zero, so every byte string has exactly one
// accepted encoding. Fails with "illegal base64 data at input byte %d".
utilz::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace auth
