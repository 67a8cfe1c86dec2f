// HTTP/2 frames built byte by byte, for tests and fuzz seeds that must send what a
// well-behaved client library never would: streams past the announced limit, endless
// CONTINUATION frames, header blocks that expand without bound. Header blocks are
// HPACK without Huffman coding. No dependency beyond the standard library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transport::testing::frames {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum Type : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
enum Flag : uint8_t {
  kNone = 0x0,
  kAck = 0x1,
  kEndStream = 0x1,
  kEndHeaders = 0x4,
};

inline void appendUint32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

// One frame: the 9-byte header and `payload`.
inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  appendUint32(&out, stream & 0x7FFFFFFF);
  out.append(payload);
  return out;
}

// A SETTINGS frame of (identifier, value) pairs.
inline std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    appendUint32(&payload, value);
  }
  return Frame(kSettings, kNone, 0, payload);
}

inline std::string SettingsAck() { return Frame(kSettings, kAck, 0, ""); }

inline std::string Ping(std::string_view opaque8, uint8_t flags = kNone) {
  return Frame(kPing, flags, 0, opaque8.substr(0, 8));
}

inline std::string RstStream(uint32_t stream, uint32_t code) {
  std::string payload;
  appendUint32(&payload, code);
  return Frame(kRstStream, kNone, stream, payload);
}

inline std::string WindowUpdate(uint32_t stream, uint32_t increment) {
  std::string payload;
  appendUint32(&payload, increment);
  return Frame(kWindowUpdate, kNone, stream, payload);
}

inline std::string Goaway(uint32_t lastStream, uint32_t code) {
  std::string payload;
  appendUint32(&payload, lastStream);
  appendUint32(&payload, code);
  return Frame(kGoaway, kNone, 0, payload);
}

// A DATA frame holding one gRPC message (uncompressed).
inline std::string GrpcData(uint32_t stream, std::string_view message, uint8_t flags) {
  std::string payload(1, '\0');
  appendUint32(&payload, static_cast<uint32_t>(message.size()));
  payload.append(message);
  return Frame(kData, flags, stream, payload);
}

// A frame as it was read.
struct ParsedFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  // RST_STREAM and GOAWAY: the error code.
  uint32_t errorCode() const {
    const size_t at = type == kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + at);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
};

// Takes the whole frames off the front of `bytes`; a frame cut short stays there.
inline std::vector<ParsedFrame> TakeFrames(std::string* bytes) {
  std::vector<ParsedFrame> out;
  size_t at = 0;
  while (bytes->size() - at >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    const size_t length = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
    if (bytes->size() - at < 9 + length) break;
    out.push_back({.type = p[3],
                   .flags = p[4],
                   .stream = (uint32_t{p[5]} << 24 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 8 |
                              p[8]) & 0x7FFFFFFF,
                   .payload = bytes->substr(at + 9, length)});
    at += 9 + length;
  }
  bytes->erase(0, at);
  return out;
}

// HPACK, RFC 7541: an integer with an N-bit prefix whose high bits are `first`.
inline void appendInteger(std::string* out, uint8_t first, int prefixBits, uint64_t value) {
  const uint64_t max = (uint64_t{1} << prefixBits) - 1;
  if (value < max) {
    out->push_back(static_cast<char>(first | value));
    return;
  }
  out->push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out->push_back(static_cast<char>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

inline void appendString(std::string* out, std::string_view s) {
  appendInteger(out, 0x00, 7, s.size());
  out->append(s);
}

// A field with a literal name and value, not indexed.
inline std::string Literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  appendString(&out, name);
  appendString(&out, value);
  return out;
}

// A field with a literal name and value that the decoder adds to its dynamic table.
inline std::string Indexing(std::string_view name, std::string_view value) {
  std::string out(1, '\x40');
  appendString(&out, name);
  appendString(&out, value);
  return out;
}

// The field at `index` of the static (1-61) or dynamic (62-) table.
inline std::string Indexed(uint64_t index) {
  std::string out;
  appendInteger(&out, 0x80, 7, index);
  return out;
}

// The header block of a gRPC request for `path`, with `extra` fields after it.
inline std::string RequestBlock(std::string_view path, std::string_view extra = "") {
  return Indexed(3) /* :method POST */ + Indexed(6) /* :scheme http */ + Literal(":path", path) +
         Literal(":authority", "localhost") + Literal("content-type", "application/grpc") +
         Literal("te", "trailers") + std::string(extra);
}

}  // namespace transport::testing::frames
