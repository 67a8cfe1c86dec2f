#include "cmd/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmd {
namespace {

// The shape of start's flags: strings with and without shorthands, grouped booleans.
void defineFlags(FlagSet& f) {
  f.String("adminToken", 't', "", "admin token");
  f.String("jwt-secret", 0, "", "JWT secret key");
  f.String("host", 's', "localhost", "host");
  f.Bool("debug", 'd', false, "debug");
  f.Bool("verbose", 'v', false, "verbose");
}

// Every form the parser accepts loses the secret value, and nothing else changes.
TEST(BlankFlagValuesTest, EveryFormOfTheSecretFlags) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"start", "-t", "tok", "-v"}, {"start", "-t", "", "-v"}},
      {{"-ttok"}, {"-t"}},
      {{"-t=tok"}, {"-t="}},
      {{"-dvt", "tok", "-s", "h"}, {"-dvt", "", "-s", "h"}},
      {{"-dvttok"}, {"-dvt"}},
      {{"--adminToken", "tok"}, {"--adminToken", ""}},
      {{"--adminToken=tok"}, {"--adminToken="}},
      {{"--jwt-secret", "tok", "--jwt-secret=tok"}, {"--jwt-secret", "", "--jwt-secret="}},
      // Values of other flags are values, even when they look like a secret flag.
      {{"-s", "-t", "tok"}, {"-s", "-t", "tok"}},
      {{"--host", "--adminToken", "-t", "tok"}, {"--host", "--adminToken", "-t", ""}},
      {{"-st", "tok"}, {"-st", "tok"}},
      {{"--", "-t", "tok"}, {"--", "-t", "tok"}},
      {{"-t"}, {"-t"}},
  };
  FlagSet flags;
  defineFlags(flags);
  const std::string_view names[] = {"adminToken", "jwt-secret"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> store = c.args;
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    BlankFlagValues(flags, argv, names);
    std::vector<std::string> got;
    for (size_t i = 0; i < store.size(); i++) {
      // What the kernel shows: each argument up to its first NUL; the length stays.
      EXPECT_EQ(store[i].size(), c.args[i].size());
      got.emplace_back(store[i].c_str());
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace cmd
