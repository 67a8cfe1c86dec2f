/*
 * Tests the GNU-style flag parser, its exact error texts, changed tracking, name sorting, and the
 * integer, boolean and quoting helpers it depends on. Each table case builds a fresh FlagSet with
 * the same four flags and parses one argument list. It then compares every value and the
 * positional arguments, or compares the whole error message.
 */
#include "cmd/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/values.h"

namespace cmd {
namespace {

using ::testing::ElementsAreArray;

// The expected state after one parse: the three flag values and the positional arguments in order.
struct Parsed {
  std::string port;
  int64_t count;
  bool debug, verbose;
  std::vector<std::string> args;
};

// port has a shorthand and a text default. count has no shorthand, so it can only be reached as
// "--count". debug and verbose are booleans that can be grouped as "-dv".
void define(FlagSet& f) {
  f.String("port", 'p', "19760", "port");
  f.Int("count", 0, 10, "count");
  f.Bool("debug", 'd', false, "debug");
  f.Bool("verbose", 'v', false, "verbose");
}

TEST(FlagSetTest, AcceptsTheGnuForms) {
  struct Case {
    std::vector<std::string> args;
    Parsed want;
  };
  // Notable cases: "--debug false" leaves "false" positional because booleans take no separate
  // argument. "-" and "" stay positional. "0x1f" reads as hex 31 and "010" as octal 8. "--port -d"
  // takes "-d" as the port, not as a flag.
  const Case cases[] = {
      {{}, {"19760", 10, false, false, {}}},
      {{"--port", "80"}, {"80", 10, false, false, {}}},
      {{"--port=80"}, {"80", 10, false, false, {}}},
      {{"--port="}, {"", 10, false, false, {}}},
      {{"-p", "80"}, {"80", 10, false, false, {}}},
      {{"-p80"}, {"80", 10, false, false, {}}},
      {{"-p=80"}, {"80", 10, false, false, {}}},
      {{"-dv"}, {"19760", 10, true, true, {}}},
      {{"-dvp", "81"}, {"81", 10, true, true, {}}},
      {{"-dvp82"}, {"82", 10, true, true, {}}},
      {{"--debug=false", "-v"}, {"19760", 10, false, true, {}}},
      {{"--debug", "false"}, {"19760", 10, true, false, {"false"}}},
      {{"a", "--port", "1", "b", "-", ""}, {"1", 10, false, false, {"a", "b", "-", ""}}},
      {{"-d", "--", "--port", "1"}, {"19760", 10, true, false, {"--port", "1"}}},
      {{"--count", "0x1f"}, {"19760", 31, false, false, {}}},
      {{"--count=010"}, {"19760", 8, false, false, {}}},
      {{"--count", "-5"}, {"19760", -5, false, false, {}}},
      {{"--port", "-d"}, {"-d", 10, false, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet f;
    define(f);
    // The message in the failure output comes from a second Parse call on the same set. It runs
    // only when the assertion fails.
    ASSERT_FALSE(f.Parse(c.args)) << f.Parse(c.args).message();
    EXPECT_EQ(f.GetString("port"), c.want.port);
    EXPECT_EQ(f.GetInt("count"), c.want.count);
    EXPECT_EQ(f.GetBool("debug"), c.want.debug);
    EXPECT_EQ(f.GetBool("verbose"), c.want.verbose);
    EXPECT_THAT(f.Args(), ElementsAreArray(c.want.args));
  }
}

TEST(FlagSetTest, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // In "-dxv", d is consumed first, so the message names the remaining group "xv". In "-dp", p is
  // last with no further argument, so it reports "-p". The value-error cases check that the
  // parser's own cause is appended unchanged.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-dxv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-dp"}, "flag needs an argument: 'p' in -p"},
      {{"--count", "abc"},
       "invalid argument \"abc\" for \"--count\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"--count=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--count\" flag: strconv.ParseInt: "
       "parsing \"99999999999999999999\": value out of range"},
      {{"-d=yes"},
       "invalid argument \"yes\" for \"-d, --debug\" flag: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
      {{"--debug="},
       "invalid argument \"\" for \"-d, --debug\" flag: strconv.ParseBool: parsing \"\": "
       "invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet f;
    define(f);
    EXPECT_EQ(f.Parse(c.args).message(), c.want);
  }
}

TEST(FlagSetTest, ChangedAndSortedByName) {
  FlagSet f;
  // Registered out of byte order on purpose, so that Sorted has to reorder them.
  f.Bool("zeta", 0, false, "");
  f.String("Alpha", 0, "", "");
  f.Int("beta", 0, 0, "");
  ASSERT_FALSE(f.Parse({"--beta", "0"}));
  // beta is set to its own default 0 and still counts as changed, because Changed tracks whether
  // the flag was set, not whether the value differs.
  EXPECT_TRUE(f.Changed("beta"));
  EXPECT_FALSE(f.Changed("zeta"));
  std::vector<std::string> names;
  for (const Flag* fl : f.Sorted()) names.push_back(fl->name());
  EXPECT_THAT(names, ElementsAreArray({"Alpha", "beta", "zeta"}));
}

TEST(ValuesTest, IntegerTexts) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  };
  // Covers signs, 0x, 0o, 0b and leading-zero octal prefixes, underscores between digits, and the
  // exact int64 limits. Rejected forms include "08", which is not valid octal, a bare prefix,
  // leading or doubled underscores, and leading space. One past INT64_MAX reports out of range,
  // not invalid syntax.
  const Case cases[] = {
      {"42", 42, nullptr},
      {"-42", -42, nullptr},
      {"+7", 7, nullptr},
      {"0x1F", 31, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0", 0, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_ff", 255, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"08", 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1__0", 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseIntText(c.text);
    if (c.err) {
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

TEST(ValuesTest, BooleanTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(parseBoolText(t).value());
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(parseBoolText(f).value());
  }
  // Only the listed spellings are accepted. Mixed case like "tRUE", the empty string and leading
  // space are rejected.
  for (const char* bad : {"yes", "tRUE", "", " true"}) EXPECT_FALSE(parseBoolText(bad).ok());
}

TEST(ValuesTest, Quoting) {
  // Quotes, backslashes and common controls get short escapes. Other control bytes and bytes that
  // are not valid UTF-8 become \x escapes. A valid multi-byte UTF-8 sequence passes through
  // unchanged.
  EXPECT_EQ(quoteText("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(quoteText("\x01\x7f"), R"("\x01\x7f")");
  EXPECT_EQ(quoteText("h\xc3\xa9"), "\"h\xc3\xa9\"");
  EXPECT_EQ(quoteText("\xff"), R"("\xff")");
  EXPECT_EQ(quoteChar('x'), "'x'");
  EXPECT_EQ(quoteChar('\''), R"('\'')");
  EXPECT_EQ(quoteChar('\n'), R"('\n')");
}

}  // namespace
}  // namespace cmd
