#include "auth/base64url.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace auth {
namespace {

// The two alphabets differ in their last two characters only.
struct Alphabet {
  char c62, c63;
  // The characters in value order.
  char at(uint32_t v) const {
    constexpr char kFirst62[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return v < 62 ? kFirst62[v] : v == 62 ? c62 : c63;
  }
  // The 6-bit value of `c`, or -1 outside the alphabet.
  int value(char c) const {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
  }
};
constexpr Alphabet kURL{'-', '_'};
constexpr Alphabet kStd{'+', '/'};

utilz::Error corrupt(size_t at) {
  return utilz::Error::New(fmt::format("illegal base64 data at input byte {}", at));
}

std::string encode(std::string_view data, const Alphabet& a, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<uint8_t>(data[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(data[i + 1])} << 8) |
                 uint32_t{static_cast<uint8_t>(data[i + 2])};
    out.push_back(a.at((v >> 18) & 63));
    out.push_back(a.at((v >> 12) & 63));
    out.push_back(a.at((v >> 6) & 63));
    out.push_back(a.at(v & 63));
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
    out.push_back(a.at((v >> 18) & 63));
    out.push_back(a.at((v >> 12) & 63));
    if (rest == 2) out.push_back(a.at((v >> 6) & 63));
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }

std::string Base64StdEncode(std::string_view data) { return encode(data, kStd, true); }

utilz::Result<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = kURL.value(text[i]);
    if (v < 0) return corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone trailing character carries fewer than 8 bits: no byte ends there.
  if (text.size() % 4 == 1) return corrupt(text.size() - 1);
  // Leftover bits (2 or 4) must be zero for the encoding to be the canonical
  // one.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return corrupt(text.size() - 1);
  return out;
}

utilz::Result<std::string> Base64StdDecode(std::string_view text) {
  // The characters that count, with their offsets in `text`.
  std::string chars;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    chars.push_back(text[i]);
    at.push_back(i);
  }
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    if (q + 4 > chars.size()) return corrupt(at[q]);  // an incomplete group
    int v[4] = {0, 0, 0, 0};
    size_t data = 4;  // characters before the padding
    for (size_t j = 0; j < 4; j++) {
      const char c = chars[q + j];
      if (c == '=') {
        // Padding fills the end of the last group after at least two characters.
        if (j < 2 || q + 4 != chars.size()) return corrupt(at[q + j]);
        if (j == 2 && chars[q + 3] != '=') return corrupt(at[q + 3]);
        data = j;
        break;
      }
      v[j] = kStd.value(c);
      if (v[j] < 0) return corrupt(at[q + j]);
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (data > 2) out.push_back(static_cast<char>(((v[1] & 0xf) << 4) | (v[2] >> 2)));
    if (data > 3) out.push_back(static_cast<char>(((v[2] & 0x3) << 6) | v[3]));
  }
  return out;
}

}  // namespace auth
