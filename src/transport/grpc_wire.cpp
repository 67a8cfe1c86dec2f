/*
 * Converts between gRPC's wire forms and plain values: message framing, grpc-timeout,
 * percent-encoding, base64 and metadata fields. Only MessageReader keeps state, a partial prefix
 * and body that Feed fills across calls until each message is whole; the rest are pure functions.
 * AppendWireMetadata relies on IsReservedKey and Base64Encode, and MetadataValue on Base64Decode,
 * so "-bin" values are encoded going out and decoded coming in.
 */
#include "transport/grpc_wire.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace transport {

// Each shift keeps its low byte through the char cast, so 0x01020304 becomes 00 01 02 03 04 after
// the zero flag.
std::array<char, kMessagePrefixBytes> MessagePrefix(uint32_t length) {
  return {0, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

MessageReader::Outcome MessageReader::Feed(std::string_view bytes, std::vector<Message>* out) {
  if (spent_) return Outcome::kTooLarge;
  while (!bytes.empty()) {
    // A prefix may arrive across several Feed calls; prefixHave_ counts what is buffered, and the
    // length is decoded only once all five bytes are in.
    if (prefixHave_ < kMessagePrefixBytes) {
      const size_t take = std::min(kMessagePrefixBytes - prefixHave_, bytes.size());
      std::copy_n(bytes.data(), take, prefix_.data() + prefixHave_);
      prefixHave_ += take;
      bytes.remove_prefix(take);
      if (prefixHave_ < kMessagePrefixBytes) break;
      length_ = uint32_t{prefix_[1]} << 24 | uint32_t{prefix_[2]} << 16 |
                uint32_t{prefix_[3]} << 8 | uint32_t{prefix_[4]};
      // Decided from the prefix alone, before any body byte is stored, so a huge announced length
      // costs no memory; reserve runs only for lengths within max_.
      if (length_ > max_) {
        spent_ = true;
        return Outcome::kTooLarge;
      }
      body_.reserve(length_);
    }
    // Also reached when the prefix has just completed and bytes is empty: for a length of 0, take
    // is 0, body_.size() equals length_, and the empty message is emitted at once rather than on a
    // later Feed.
    const size_t take = std::min<size_t>(length_ - body_.size(), bytes.size());
    body_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (body_.size() == length_) {
      out->push_back({.compressed = prefix_[0] != 0, .bytes = std::move(body_)});
      body_ = std::string();
      prefixHave_ = 0;
    }
  }
  return Outcome::kOk;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  // At most 8 digits and a unit, so value stays below 10^8 and the accumulation cannot overflow
  // int64_t.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  int64_t nanosPerUnit;
  switch (text.back()) {
    case 'H':
      nanosPerUnit = int64_t{3600} * 1000000000;
      break;
    case 'M':
      nanosPerUnit = int64_t{60} * 1000000000;
      break;
    case 'S':
      nanosPerUnit = 1000000000;
      break;
    case 'm':
      nanosPerUnit = 1000000;
      break;
    case 'u':
      nanosPerUnit = 1000;
      break;
    case 'n':
      nanosPerUnit = 1;
      break;
    default:
      return std::nullopt;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing tests the overflow without causing it: for 'H', kMax / 3600000000000 is 2562047, so
  // "2562047H" fits and "2562048H" saturates.
  if (value > kMax / nanosPerUnit) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(value * nanosPerUnit);
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Comparing the timeout against the room left before adding keeps now + timeout from overflowing
  // the time_point.
  const auto room = Clock::time_point::max() - now;
  if (timeout >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // '%' is escaped too, so a literal percent sign cannot be misread when decoding: "100%"
    // becomes "100%25".
    if (b >= 0x20 && b <= 0x7E && b != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size ensures both digits exist; a short or non-hex escape is copied byte by byte,
    // and either case of hex digit decodes.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                       uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  // One or two leftover bytes give two or three characters and no padding: "f" is 0x660000, whose
  // top 6-bit groups 25 and 32 give "Zg".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Padding is stripped only from lengths that are multiples of four, so "Zg=" keeps its '=' and
  // then fails as a character outside the alphabet.
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.back() == '=') text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted whenever 8 bits are available and is then masked off, so acc never holds
    // more than 13 bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over must be zero, so that every text decodes from one encoding.
  if (acc != 0) return std::nullopt;
  return out;
}

bool IsReservedKey(std::string_view key) {
  static constexpr std::string_view kReserved[] = {
      "content-type",         "te",           "grpc-status", "grpc-message", "grpc-encoding",
      "grpc-accept-encoding", "grpc-timeout", "connection",  "keep-alive",   "proxy-connection",
      "transfer-encoding",    "upgrade"};
  return key.empty() || key.front() == ':' ||
         std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
}

void AppendWireMetadata(const Metadata& metadata, std::vector<std::string>* fields) {
  auto legalKey = [](std::string_view k) {
    return std::all_of(k.begin(), k.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    });
  };
  auto legalText = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  };
  for (const auto& [key, value] : metadata) {
    std::string k = key;
    // Lower-casing comes before the checks, so a key that differs from a reserved one only in case
    // is dropped as well.
    std::transform(k.begin(), k.end(), k.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (IsReservedKey(k) || !legalKey(k)) continue;
    const bool binary = k.ends_with("-bin");
    if (!binary && !legalText(value)) continue;
    fields->push_back(std::move(k));
    fields->push_back(binary ? Base64Encode(value) : value);
  }
}

std::string MetadataValue(std::string_view key, std::string_view value) {
  if (key.ends_with("-bin")) {
    // A "-bin" value that does not decode is handed on as received rather than dropped.
    if (std::optional<std::string> bytes = Base64Decode(value)) return std::move(*bytes);
  }
  return std::string(value);
}

bool IsGrpcContentType(std::string_view contentType) {
  constexpr std::string_view kType = "application/grpc";
  if (!contentType.starts_with(kType)) return false;
  // So "application/grpcx" and "application/grpc-web" are refused; the match is case-sensitive and
  // must start at the first byte.
  return contentType.size() == kType.size() || contentType[kType.size()] == '+' ||
         contentType[kType.size()] == ';';
}

}  // namespace transport
