/*
 * Checks the grpc_wire functions against hand-built inputs, mostly as tables of cases run under
 * SCOPED_TRACE so a failure names its case. The framed helper builds wire messages from
 * MessagePrefix and then sets the flag byte, letting the reader tests mix compressed and
 * uncompressed messages; those tests feed the same bytes in pieces of many sizes to show that
 * chunking never changes the result.
 */
#include "transport/grpc_wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace transport {
namespace {

using namespace std::chrono_literals;

// MessagePrefix always writes a zero flag, so byte 0 is overwritten with flag afterwards.
std::string framed(std::string_view body, char flag = 0) {
  const auto prefix = MessagePrefix(static_cast<uint32_t>(body.size()));
  std::string out(prefix.begin(), prefix.end());
  out[0] = flag;
  out.append(body);
  return out;
}

TEST(MessagePrefixTest, BigEndianLengthAfterAZeroFlag) {
  const auto p = MessagePrefix(0x01020304);
  // Distinct bytes in each position expose any byte-order mistake; 0xFFFFFFFF checks that the top
  // byte survives the char casts.
  EXPECT_EQ(std::string(p.begin(), p.end()), std::string("\x00\x01\x02\x03\x04", 5));
  const auto max = MessagePrefix(0xFFFFFFFF);
  EXPECT_EQ(std::string(max.begin(), max.end()), std::string("\x00\xFF\xFF\xFF\xFF", 5));
}

// Whatever the pieces, the same messages come out, in order.
TEST(MessageReaderTest, SplitsAnyChunkingIntoTheSameMessages) {
  // Includes an empty body, which the reader must emit as soon as its prefix is whole, a 300-byte
  // body longer than most pieces and a body of one NUL byte.
  const std::vector<std::string> bodies = {"", "a", std::string(300, 'x'), std::string(1, '\0'),
                                           "last"};
  std::string wire;
  for (const auto& b : bodies) wire += framed(b);
  wire += framed("zipped", 1);

  // Pieces of 1, 2, 4 and 6 bytes split prefixes at different points, 5 matches the prefix length,
  // 7 and 64 span messages, and wire.size() feeds everything at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{64},
                       wire.size()}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    MessageReader reader(1024);
    std::vector<Message> out;
    for (size_t at = 0; at < wire.size(); at += piece) {
      ASSERT_EQ(reader.Feed(std::string_view(wire).substr(at, piece), &out),
                MessageReader::Outcome::kOk);
    }
    ASSERT_EQ(out.size(), bodies.size() + 1);
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(out[i].bytes, bodies[i]);
      EXPECT_FALSE(out[i].compressed);
    }
    EXPECT_TRUE(out.back().compressed);
    EXPECT_EQ(out.back().bytes, "zipped");
    EXPECT_FALSE(reader.InMessage());
  }
}

TEST(MessageReaderTest, PartialMessagesWaitForTheirRest) {
  struct Case {
    const char* name;
    std::string input;
    bool inMessage;
  };
  // The prefix "\x00\x00\x00\x00\x03" announces a 3-byte body, so two body bytes leave the reader
  // waiting; InMessage is already true after part of a prefix.
  const Case cases[] = {
      {"nothing", "", false},
      {"part of a prefix", std::string("\x00\x00", 2), true},
      {"a whole prefix", std::string("\x00\x00\x00\x00\x03", 5), true},
      {"a prefix and part of the body", std::string("\x00\x00\x00\x00\x03xy", 7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader(1024);
    std::vector<Message> out;
    EXPECT_EQ(reader.Feed(c.input, &out), MessageReader::Outcome::kOk);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(reader.InMessage(), c.inMessage);
  }
}

TEST(MessageReaderTest, RefusesAMessageOverTheMaximumFromItsPrefix) {
  struct Case {
    uint32_t max;
    uint32_t length;
    MessageReader::Outcome want;
  };
  // 4 << 20 is 4194304: a length equal to the maximum passes and one more byte fails; a maximum of
  // 0 still admits empty messages, and 0xFFFFFFFF is the largest announceable length.
  const Case cases[] = {
      {4 << 20, 4 << 20, MessageReader::Outcome::kOk},
      {4 << 20, (4 << 20) + 1, MessageReader::Outcome::kTooLarge},
      {0, 0, MessageReader::Outcome::kOk},
      {0, 1, MessageReader::Outcome::kTooLarge},
      {16, 0xFFFFFFFF, MessageReader::Outcome::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " against " + std::to_string(c.max));
    MessageReader reader(c.max);
    std::vector<Message> out;
    const auto prefix = MessagePrefix(c.length);
    // The prefix alone decides; no body byte has to arrive.
    EXPECT_EQ(reader.Feed(std::string_view(prefix.data(), prefix.size()), &out), c.want);
    if (c.want == MessageReader::Outcome::kTooLarge) {
      EXPECT_EQ(reader.announcedBytes(), c.length);
      // Even a well-formed empty message is refused after a refusal and adds nothing to out.
      EXPECT_EQ(reader.Feed(framed(""), &out), MessageReader::Outcome::kTooLarge);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(ParseTimeoutTest, DigitsAndUnit) {
  constexpr auto kMaxNanos = std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // 2562047 hours is the largest whole number of hours within int64_t nanoseconds, so it must
  // parse exactly while "99999999H" saturates; units are case-sensitive, hence "10s" and "10h"
  // fail.
  const Case cases[] = {
      {"1H", 1h},
      {"2M", 2min},
      {"30S", 30s},
      {"250m", 250ms},
      {"7u", 7us},
      {"99n", 99ns},
      {"0S", 0s},
      {"00000001m", 1ms},
      {"99999999S", 99999999s},
      {"99999999H", kMaxNanos},  // past the range of nanoseconds
      {"2562047H", 2562047h},
      {"", std::nullopt},
      {"S", std::nullopt},
      {"10", std::nullopt},
      {"123456789S", std::nullopt},  // nine digits
      {"10s", std::nullopt},
      {"10h", std::nullopt},
      {"-1S", std::nullopt},
      {"1 S", std::nullopt},
      {" 1S", std::nullopt},
      {"1.5S", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTimeout(c.text), c.want);
  }
}

TEST(DeadlineAfterTest, SaturatesInsteadOfOverflowing) {
  const auto now = std::chrono::steady_clock::now();
  // Five seconds fits after now, so the plain sum is expected; nanoseconds::max() does not fit and
  // saturates to time_point::max().
  EXPECT_EQ(DeadlineAfter(now, 5s), now + 5s);
  EXPECT_EQ(DeadlineAfter(now, std::chrono::nanoseconds::max()),
            std::chrono::steady_clock::time_point::max());
}

TEST(PercentEncodingTest, EncodesWhatIsNotPrintableAsciiAndThePercentSign) {
  struct Case {
    std::string text;
    std::string wire;
  };
  // Each case is checked both ways, so decoding must undo encoding, including UTF-8 bytes and an
  // embedded NUL built with an explicit length of 8.
  const Case cases[] = {
      {"plain text, with: punctuation!", "plain text, with: punctuation!"},
      {"100%", "100%25"},
      {"line\nbreak\ttab", "line%0Abreak%09tab"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"\x7F\x1F ~", "%7F%1F ~"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(PercentEncode(c.text), c.wire);
    EXPECT_EQ(PercentDecode(c.wire), c.text);
  }
}

TEST(PercentEncodingTest, DecodingLeavesBrokenEscapesAlone) {
  struct Case {
    const char* wire;
    const char* text;
  };
  // "%4" lacks its second digit and "%zz" has no hex digits, so both stay literal; "%41%4a%4A"
  // shows decoding takes lower-case hex although encoding writes upper case.
  const Case cases[] = {
      {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"50%!", "50%!"}, {"%41%4a%4A", "AJJ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(PercentDecode(c.wire), c.text);
  }
}

TEST(Base64Test, UnpaddedOutAnyPaddingIn) {
  struct Case {
    std::string bytes;
    std::string unpadded;
    std::string padded;
  };
  // Encoding never pads but decoding must accept both forms; "\xFF\xFE\x00" reaches the last
  // alphabet entry '/' and ends in a zero byte.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg=="},
      {std::string("\xFF\xFE\x00", 3), "//4A", "//4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(Base64Encode(c.bytes), c.unpadded);
    EXPECT_EQ(Base64Decode(c.unpadded), c.bytes);
    EXPECT_EQ(Base64Decode(c.padded), c.bytes);
  }
}

TEST(Base64Test, RefusesWhatNoEncodingProduces) {
  // "Z" has length 1 mod 4, "Zg=" keeps its '=' because 3 is not a multiple of four, "Z===" leaves
  // "Z=", "Zh" leaves nonzero bits, "Zg==Zg==" and "=Zg" put '=' inside the text, and the rest
  // hold bytes outside the alphabet.
  for (const char* text : {"Z", "Zg=", "Z===", "Zh", "Zm9v!", "Zg==Zg==", "=Zg", "Zm 9v"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Decode(text), std::nullopt);
  }
}

TEST(WireMetadataTest, LowerCaseKeysBase64ValuesAndNothingAPeerWouldRefuse) {
  // "Raw-BIN" becomes the binary key "raw-bin", so its newline travels as base64, while the CR LF
  // value under "line" and the UTF-8 value under "utf8" are dropped as text.
  const Metadata metadata = {
      {"X-Total-Count", "3"},
      {"trace-bin", std::string("\x00\xFF\x01", 3)},
      {"Raw-BIN", "\n"},
      {"empty", ""},
      {"content-type", "application/json"},
      {"grpc-status", "0"},
      {":status", "500"},
      {"connection", "close"},
      {"", "no key"},
      {"bad key", "space"},
      {"caf\xC3\xA9", "non-ASCII key"},
      {"line", "a\r\nx-injected: 1"},
      {"utf8", "caf\xC3\xA9"},
      {"x.ok_1-2", " ~"},
  };
  std::vector<std::string> fields = {"kept", "before"};
  AppendWireMetadata(metadata, &fields);
  const std::vector<std::string> want = {
      "kept", "before", "x-total-count", "3", "trace-bin", "AP8B", "raw-bin", "Cg",
      "empty", "",      "x.ok_1-2",      " ~"};
  EXPECT_EQ(fields, want);
}

TEST(WireMetadataTest, ReservedKeys) {
  for (const char* key : {"", ":path", ":status", "content-type", "te", "grpc-status",
                          "grpc-message", "grpc-encoding", "grpc-accept-encoding", "grpc-timeout",
                          "connection", "keep-alive", "proxy-connection", "transfer-encoding",
                          "upgrade"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsReservedKey(key));
  }
  // "grpc-trace-bin" starts with "grpc-" but is not on the exact list, so handlers may still send
  // it.
  for (const char* key : {"authorization", "x-admin-token", "grpc-trace-bin", "total-count"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(IsReservedKey(key));
  }
}

TEST(MetadataValueTest, BinaryValuesDecodedTextAsItCame) {
  struct Case {
    const char* key;
    std::string value;
    std::string want;
  };
  // A "-bin" value that fails to decode comes back as received, and the key "binary" has no "-bin"
  // suffix, so its base64-looking value stays text.
  const Case cases[] = {
      {"trace-bin", "AP8B", std::string("\x00\xFF\x01", 3)},
      {"trace-bin", "AP8=", std::string("\x00\xFF", 2)},
      {"trace-bin", "not base64!", "not base64!"},
      {"trace-bin", "", ""},
      {"authorization", "Bearer AP8B", "Bearer AP8B"},
      {"binary", "AP8B", "AP8B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    EXPECT_EQ(MetadataValue(c.key, c.value), c.want);
  }
}

TEST(ContentTypeTest, TheGrpcTypeWithAnyFormatOrParameters) {
  struct Case {
    const char* type;
    bool grpc;
  };
  // The byte after "application/grpc" must be '+', ';' or the end, so "grpcx" and "grpc-web" fail;
  // the match is case-sensitive and anchored at the start.
  const Case cases[] = {
      {"application/grpc", true},      {"application/grpc+proto", true},
      {"application/grpc+json", true}, {"application/grpc;charset=utf-8", true},
      {"application/grpcx", false},    {"application/grpc-web", false},
      {"application/json", false},     {"", false},
      {"application/GRPC", false},     {"text/application/grpc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(IsGrpcContentType(c.type), c.grpc);
  }
}

}  // namespace
}  // namespace transport
