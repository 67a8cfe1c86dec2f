/*
 * These tests fix the behaviour of both Base64 codecs. URL-safe encoding is checked against the
 * RFC 4648 vectors and by round trips, and its decoder must reject each non-canonical input at an
 * exact byte offset. Standard encoding must match OpenSSL's EVP_EncodeBlock byte for byte, and its
 * decoder's handling of padding, line breaks and bad groups is pinned case by case.
 */
#include "auth/base64url.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace auth {
namespace {

// The last case works out as 0xfb 0xff 0xbf = 111110 111111 111110 111111, which is the values 62,
// 63, 62, 63, so it uses only the two characters that differ between the alphabets.
TEST(Base64URL, EncodesRFC4648VectorsWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the two URL-safe characters
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Base64URLEncode(c.in), c.out);
    auto back = Base64URLDecode(c.out);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), c.in);
  }
}

// The byte added at each step is i*37+11 mod 256. Because 37 is odd, the first 256 steps give 256
// different bytes, so every byte value appears. Lengths 1 to 300 hit each remainder mod 3, which
// means every tail shape of the encoder.
TEST(Base64URL, RoundTripsEveryByteAtEveryLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<char>(i * 37 + 11));
    auto back = Base64URLDecode(Base64URLEncode(data));
    ASSERT_TRUE(back.ok()) << i;
    ASSERT_EQ(back.value(), data) << i;
  }
}

// As a worked case, "Zh" has 'h' = 33 = 100001. After the one whole byte, the 4 leftover bits are
// 0001, which are not zero, so the decoder fails at the last character, byte 1.
TEST(Base64URL, DecodeIsStrict) {
  struct Case {
    const char *in;
    const char *err;
  } cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},  // padding
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Zm9v+w", "illegal base64 data at input byte 4"},  // standard alphabet
      {"Zm9v/w", "illegal base64 data at input byte 4"},
      {"Zm9 v", "illegal base64 data at input byte 3"},  // white space
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm9vY", "illegal base64 data at input byte 4"},  // 4n+1 characters
      {"Zh", "illegal base64 data at input byte 1"},     // non-zero unused bits
      {"Zm9", "illegal base64 data at input byte 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64URLDecode(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// The configuration file and `export` hold what OpenSSL's encoder wrote before: the
// standard form is the same text, and it decodes back.
TEST(Base64Std, EncodesAsOpenSSLDoesAndRoundTrips) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence
    // the extra byte. Its return value excludes the NUL, so the resize trims it.
    std::string openssl(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(openssl.data()),
                                  reinterpret_cast<const unsigned char *>(data.data()),
                                  static_cast<int>(data.size()));
    openssl.resize(static_cast<size_t>(n));
    ASSERT_EQ(Base64StdEncode(data), openssl) << i;
    auto back = Base64StdDecode(openssl);
    ASSERT_TRUE(back.ok()) << i;
    ASSERT_EQ(back.value(), data) << i;
    // The byte is appended after the checks, so lengths 0 to 299 are covered, including the empty
    // input.
    data.push_back(static_cast<char>(i * 37 + 11));
  }
}

TEST(Base64Std, DecodeTakesPaddingAndLineBreaks) {
  struct Case {
    const char *in;
    const char *want;
    const char *err;
  };
  // "Zh==" decodes as (25<<2)|(33>>4) = 102 = 'f'. The low bits of 'h' are dropped, not checked.
  // In "Zg==Zg==" the padding sits in a group that is not the last, so decoding fails at its first
  // '=', byte 2.
  const Case cases[] = {
      {"", "", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm9v\r\nYmFy", "foobar", nullptr},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      {"Zh==", "f", nullptr},  // unused bits are not checked
      {"Zm9", nullptr, "illegal base64 data at input byte 0"},
      {"Zg=", nullptr, "illegal base64 data at input byte 0"},  // an incomplete group
      {"Zg=a", nullptr, "illegal base64 data at input byte 3"},
      {"Zm9v_A==", nullptr, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 2"},
      {" Zm9v", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9v\n\n!A==", nullptr, "illegal base64 data at input byte 6"},  // offset in the text
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64StdDecode(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

}  // namespace
}  // namespace auth
