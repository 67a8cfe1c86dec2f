// The gRPC layer's own parsing on top of HTTP/2 (transport/grpc_wire.h): message
// deframing, grpc-timeout, percent-encoding both ways, base64 of binary values, the
// wire form of metadata and the content type. The first byte picks the part (its value
// modulo 6, in that order); each is checked against a plain reference or by a round
// trip. The deframing part takes its maximum and piece sizes from the input's last ten
// bytes (FuzzedDataProvider's integers come from the end).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/grpc_wire.h"

namespace {

using transport::Message;
using transport::MessageReader;

void check(bool ok) {
  if (!ok) std::abort();
}

// Deframing: whatever the pieces, the messages and the outcome are those of a plain
// walk over the whole input, and each message framed again gives back its bytes.
void messages(FuzzedDataProvider& in) {
  const uint32_t max = in.ConsumeIntegralInRange<uint32_t>(0, 1 << 12);
  std::vector<size_t> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const std::string wire = in.ConsumeRemainingBytesAsString();

  // The reference.
  std::vector<Message> want;
  bool tooLarge = false;
  uint32_t refused = 0;
  size_t whole = 0;  // bytes of the complete messages
  bool inMessage = false;
  for (size_t at = 0; at < wire.size();) {
    if (wire.size() - at < transport::kMessagePrefixBytes) {
      inMessage = true;
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(wire.data() + at);
    const uint32_t length = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
    if (length > max) {
      tooLarge = true;
      refused = length;
      break;
    }
    if (wire.size() - at - transport::kMessagePrefixBytes < length) {
      inMessage = true;
      break;
    }
    want.push_back({.compressed = p[0] != 0,
                    .bytes = wire.substr(at + transport::kMessagePrefixBytes, length)});
    at += transport::kMessagePrefixBytes + length;
    whole = at;
  }

  MessageReader reader(max);
  std::vector<Message> got;
  MessageReader::Outcome outcome = MessageReader::Outcome::kOk;
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); ++i) {
    const size_t piece = std::min(wire.size() - at, pieces[i % pieces.size()]);
    outcome = reader.Feed(std::string_view(wire).substr(at, piece), &got);
    at += piece;
    if (outcome == MessageReader::Outcome::kTooLarge) break;
  }
  check((outcome == MessageReader::Outcome::kTooLarge) == tooLarge);
  if (tooLarge) {
    check(reader.announcedBytes() == refused);
    std::vector<Message> none;
    check(reader.Feed("\0\0\0\0\0", &none) == MessageReader::Outcome::kTooLarge && none.empty());
  } else {
    check(reader.InMessage() == inMessage);
  }
  check(got.size() == want.size());
  std::string again;
  for (size_t i = 0; i < got.size(); ++i) {
    check(got[i].compressed == want[i].compressed && got[i].bytes == want[i].bytes);
    const auto prefix = transport::MessagePrefix(static_cast<uint32_t>(got[i].bytes.size()));
    again.push_back(wire[again.size()]);  // the flag byte as it came
    again.append(prefix.begin() + 1, prefix.end());
    again += got[i].bytes;
  }
  check(again == wire.substr(0, whole));
}

// grpc-timeout: 1 to 8 digits and a unit, the value saturated at the range of
// nanoseconds; the deadline after it never overflows.
void timeout(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::optional<std::chrono::nanoseconds> got = transport::ParseTimeout(text);
  std::optional<__int128> want;
  if (text.size() >= 2 && text.size() <= 9 &&
      std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    const __int128 value = std::stoll(text.substr(0, text.size() - 1));
    const std::string_view units = "HMSmun";
    const int64_t nanos[] = {3600'000'000'000, 60'000'000'000, 1'000'000'000, 1'000'000, 1'000, 1};
    if (const size_t u = units.find(text.back()); u != std::string_view::npos) {
      want = std::min<__int128>(value * nanos[u], std::numeric_limits<int64_t>::max());
    }
  }
  check(got.has_value() == want.has_value());
  if (!got) return;
  check(got->count() == want);
  using Clock = std::chrono::steady_clock;
  for (const Clock::time_point now :
       {Clock::now(), Clock::time_point(), Clock::time_point::max() - std::chrono::hours(1)}) {
    const Clock::time_point deadline = transport::DeadlineAfter(now, *got);
    check(deadline >= now);
    if (deadline != Clock::time_point::max()) check(deadline - now == *got);
  }
}

// Percent-encoding: only printable ASCII goes out, every escape is "%" and two
// upper-case hex digits, and decoding gives back the text; decoding never grows.
void percent(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::string wire = transport::PercentEncode(text);
  for (size_t i = 0; i < wire.size(); ++i) {
    check(wire[i] >= 0x20 && wire[i] <= 0x7E);
    if (wire[i] == '%') {
      check(i + 2 < wire.size());
      for (char c : wire.substr(i + 1, 2)) check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
  }
  check(transport::PercentDecode(wire) == text);
  check(transport::PercentDecode(text).size() <= text.size());
}

// Base64: a round trip, and a text that decodes is the one unpadded encoding of its
// bytes (with padding only to a multiple of four).
void base64(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::string wire = transport::Base64Encode(text);
  check(wire.size() == (text.size() * 4 + 2) / 3);
  check(transport::Base64Decode(wire) == text);
  if (std::optional<std::string> bytes = transport::Base64Decode(text)) {
    std::string_view unpadded = text;
    if (unpadded.size() % 4 == 0) {
      while (unpadded.ends_with('=') && text.size() - unpadded.size() < 2) unpadded.remove_suffix(1);
    }
    check(transport::Base64Encode(*bytes) == unpadded);
  }
}

// Metadata: what goes on the wire is lower case, legal and unreserved, in order, and a
// receiver reading it gets the handler's values back.
void metadata(FuzzedDataProvider& in) {
  transport::Metadata md;
  while (in.remaining_bytes() > 0 && md.size() < 16) {
    std::string key = in.ConsumeRandomLengthString(24);
    if (in.ConsumeBool()) key += "-bin";
    md.emplace_back(std::move(key), in.ConsumeRandomLengthString(64));
  }
  std::vector<std::string> fields;
  transport::AppendWireMetadata(md, &fields);
  check(fields.size() % 2 == 0);
  size_t next = 0;
  for (size_t i = 0; i < fields.size(); i += 2) {
    const std::string& key = fields[i];
    const std::string& value = fields[i + 1];
    check(!transport::IsReservedKey(key));
    for (char c : key) {
      check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.');
    }
    for (char c : value) check(c >= 0x20 && c <= 0x7E);
    // The field came from a later entry of `md` than the one before it.
    bool found = false;
    for (; next < md.size() && !found; ++next) {
      std::string lower = md[next].first;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      found = lower == key && transport::MetadataValue(key, value) == md[next].second;
    }
    check(found);
  }
}

void contentType(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::string_view type = "application/grpc";
  const bool want = text == type || (text.starts_with(type) && (text[type.size()] == '+' ||
                                                                text[type.size()] == ';'));
  check(transport::IsGrpcContentType(text) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      messages(in);
      break;
    case 1:
      timeout(in);
      break;
    case 2:
      percent(in);
      break;
    case 3:
      base64(in);
      break;
    case 4:
      metadata(in);
      break;
    default:
      contentType(in);
      break;
  }
  return 0;
}
