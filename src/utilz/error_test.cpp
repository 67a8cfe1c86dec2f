/*
 * Checks the empty error, wrapping, sentinel identity and Result against the rules of error.h.
 */
#include "utilz/error.h"

#include <gtest/gtest.h>

namespace utilz {
namespace {

const Error ErrFixed = Error::Sentinel("fixed failure");

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Error::Wrap("context", e)) << "wrapping no error stays no error";
}

TEST(ErrorTest, WrapAppendsCauseAndKeepsItReachable) {
  Error root = Error::New("disk full");
  Error mid = Error::Wrap("failed to write x.pb", root);
  // Each Wrap prefixes its context and ": ", so the top message has all three parts. Is finds both
  // inner errors, but an inner error never finds an outer one.
  Error top = Error::Wrap("failed to write state files", mid);
  EXPECT_EQ(top.message(), "failed to write state files: failed to write x.pb: disk full");
  EXPECT_EQ(top.cause().message(), "failed to write x.pb: disk full");
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_FALSE(root.Is(top));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  Error copy = ErrFixed;
  // Same text, but New makes a new Rep, so Is does not take it for ErrFixed.
  Error sameText = Error::New("fixed failure");
  EXPECT_TRUE(copy.Is(ErrFixed));
  EXPECT_TRUE(Error::Wrap("upload", ErrFixed).Is(ErrFixed));
  EXPECT_FALSE(sameText.Is(ErrFixed));
  EXPECT_FALSE(Error().Is(ErrFixed));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace utilz
