// The pieces of gRPC's HTTP/2 mapping that are plain text and bytes: message framing,
// grpc-timeout, the percent-encoding of grpc-message, base64 of binary metadata, the
// wire form of metadata and the content type. No state; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/call.h"

namespace transport {

// Every message travels as a 1-byte compressed flag, a 4-byte big-endian length and the
// message bytes.
inline constexpr size_t kMessagePrefixBytes = 5;

// The prefix of an uncompressed message of `length` bytes.
std::array<char, kMessagePrefixBytes> MessagePrefix(uint32_t length);

struct Message {
  bool compressed = false;
  std::string bytes;
};

// Splits a stream's body into messages, whatever pieces its bytes arrive in.
class MessageReader {
 public:
  enum class Outcome {
    kOk,
    kTooLarge,  // a message announced more than the maximum; the reader takes no more
  };

  explicit MessageReader(uint32_t maxMessageBytes) : max_(maxMessageBytes) {}

  // Reads `bytes`, appending every message they complete to `out`. After kTooLarge,
  // announcedBytes() is the refused message's length and every later Feed answers
  // kTooLarge without reading.
  Outcome Feed(std::string_view bytes, std::vector<Message>* out);

  // True between the first and the last byte of a message.
  bool InMessage() const { return prefixHave_ > 0; }
  // The length announced by the last prefix read.
  uint32_t announcedBytes() const { return length_; }

 private:
  const uint32_t max_;
  std::array<unsigned char, kMessagePrefixBytes> prefix_{};
  size_t prefixHave_ = 0;  // bytes of the current prefix; kMessagePrefixBytes in the body
  uint32_t length_ = 0;
  std::string body_;
  bool spent_ = false;
};

// The value of a grpc-timeout field: 1 to 8 ASCII digits and a unit, H (hours), M
// (minutes), S (seconds), m (milliseconds), u (microseconds) or n (nanoseconds).
// nullopt for anything else. Values past the range of nanoseconds are that maximum.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

// `now + timeout`, time_point::max() when that does not fit.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds timeout);

// grpc-message as it travels: every byte outside 0x20-0x7E, and '%', as "%XX" with
// upper-case hex digits.
std::string PercentEncode(std::string_view text);
// The inverse of PercentEncode; a '%' that does not start two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

// Standard base64 without padding, the form gRPC sends binary ("-bin") values in.
std::string Base64Encode(std::string_view bytes);
// Standard base64 with or without padding; nullopt for other characters, misplaced
// padding or an impossible length.
std::optional<std::string> Base64Decode(std::string_view text);

// True for the fields that handler metadata never carries: pseudo-headers (":..."), the
// connection-specific fields HTTP/2 forbids and those of the gRPC protocol itself
// (content-type, te, grpc-status, grpc-message, grpc-encoding, grpc-accept-encoding,
// grpc-timeout). `key` is lower case; the empty key is reserved too.
bool IsReservedKey(std::string_view key);

// Appends the wire form of handler metadata to `fields` as key, value, key, value...:
// keys in lower case, the values of "-bin" keys in base64. Left out: reserved keys
// (IsReservedKey), keys with a byte outside 0-9 a-z _ - . once lower-cased, and text
// values with a byte outside 0x20-0x7E, which no gRPC peer takes.
void AppendWireMetadata(const Metadata& metadata, std::vector<std::string>* fields);

// A received field's value as a handler sees it: the decoded bytes for a "-bin" key
// (the text as it came when it is not base64), the text otherwise.
std::string MetadataValue(std::string_view key, std::string_view value);

// True for "application/grpc", optionally followed by "+<format>" or ";<parameters>".
bool IsGrpcContentType(std::string_view contentType);

}  // namespace transport
