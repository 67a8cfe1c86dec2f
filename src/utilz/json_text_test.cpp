/*
 * Checks the JSON text helpers against literal expected output. The tests cover QuoteJSON's
 * escapes for each character class and for invalid UTF-8, and the indented and compact layouts of
 * ordered documents. They also check that parse errors are reported by position and that no part
 * of a sample secret appears in the message. Each table-driven test names its row with
 * SCOPED_TRACE, so a failure shows which case broke.
 */
#include "utilz/json_text.h"

#include <gtest/gtest.h>

namespace utilz {
namespace {

TEST(QuoteJSONTest, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"non-ASCII kept", "gr\u00fc\u00dfe \u20ac \U0001F600",
       "\"gr\u00fc\u00dfe \u20ac \U0001F600\""},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"invalid byte", "a\xff", R"("a\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteJSON(c.in), c.want);
  }
}

TEST(IndentedJSONTest, Layout) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Keys go in with "z" before "a", which shows that output follows insertion order, not sorted
  // order.
  doc["z"] = 1;
  doc["a"] = nlohmann::ordered_json::array({"x", nlohmann::ordered_json::object({{"k", true}})});
  doc["empty_list"] = nlohmann::ordered_json::array();
  doc["empty_object"] = nlohmann::ordered_json::object();
  doc["nothing"] = nullptr;
  doc["negative"] = -5;
  // The inner object's member "k" is at level 3 and is indented six spaces; empty containers stay
  // on one line.
  EXPECT_EQ(IndentedJSON(doc), R"({
  "z": 1,
  "a": [
    "x",
    {
      "k": true
    }
  ],
  "empty_list": [],
  "empty_object": {},
  "nothing": null,
  "negative": -5
})");
}

TEST(CompactJSONTest, NoWhiteSpaceAndTheSameEscaping) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["relay_id"] = "a<b";
  doc["permissions"] = nlohmann::ordered_json::array({"x", "y"});
  // An integer is printed with to_string, digit for digit.
  doc["exp"] = 1700000000;
  doc["empty"] = nlohmann::ordered_json::array();
  EXPECT_EQ(CompactJSON(doc),
            R"({"relay_id":"a\u003cb","permissions":["x","y"],"exp":1700000000,"empty":[]})");
}

}  // namespace
}  // namespace utilz

namespace utilz {
namespace {

// Parse failures are reported by position; nothing of the document (which may hold
// a private key) reaches the text.
TEST(JSONParseErrorTextTest, PositionOnly) {
  // The first six characters of this string are searched for in every message below.
  const std::string secret = "TUdAI6TJN2TVFWkSFP";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"bad escape on line 3", "{\n  \"a\": 1,\n  \"key\": \"" + secret + "\\q\"\n}",
       "invalid JSON at line 3, column 30"},
      {"unclosed string", "{\"key\": \"" + secret, "invalid JSON at line 1, column 28"},
      {"garbage first", secret, "invalid JSON at line 1, column 1"},
      {"empty", "", "invalid JSON at line 1, column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(c.text);
      // A document that parses is itself a failure, because every row is malformed.
      ADD_FAILURE() << "parsed: " << doc.dump();
    } catch (const std::exception& e) {
      const std::string text = JSONParseErrorText(e, c.text);
      EXPECT_EQ(text, c.want);
      EXPECT_EQ(text.find(secret.substr(0, 6)), std::string::npos);
    }
  }
  // An exception that is not a parse error gives the fixed text, even though its own message holds
  // the secret.
  EXPECT_EQ(JSONParseErrorText(std::runtime_error("x " + secret), secret), "invalid JSON");
}

}  // namespace
}  // namespace utilz
