// Base64 (RFC 4648) in the two forms the relay meets: unpadded base64url, the encoding
// of every JWS segment, and padded standard base64, the form in which the configuration
// file holds PEM texts and `export` writes a package.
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

// `data` in the standard alphabet, padded with "=", on one line.
std::string Base64StdEncode(std::string_view data);

// The bytes that `text` encodes in the standard alphabet. Groups of four characters,
// "=" filling the end of the last one (after at least two characters); line breaks
// (CR, LF) anywhere are skipped; the unused low bits of the last character are not
// checked. Fails with "illegal base64 data at input byte %d" (the offset in `text`).
utilz::Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace auth
