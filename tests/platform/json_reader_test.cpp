/*
 * Tests the JSON reader against small record types, each described by a json_record(Tag<T>)
 * overload that lists its name and fields in order. from_text reads text and adds " at line L
 * column C" to an error's message, while from_value reads an already parsed nlohmann::json and
 * leaves the position empty. Parameterised suites pin the exact error texts for wrong types,
 * ranges, lengths and syntax. Single tests cover the object and array forms, ignored members,
 * optionals, raw values, maps, sequences, variant tags, the nesting limit and fmt output.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace velmora::json::test_records {

struct Grant {
  std::string channel;
  std::string token;
};
// The quoted name is what errors print after "expected", as in "expected struct Grant". The field
// order is the element order of the array form, so ["c","t"] reads as channel "c", token "t".
constexpr auto json_record(Tag<Grant>) {
  return record<Grant>("struct Grant", field("channel", &Grant::channel), field("token", &Grant::token));
}

struct Reply {
  Grant grant;
  bool flag = false;
  std::optional<std::string> note;
  // Being 16 bits wide, this member refuses 70000 and -1 with "invalid value … expected u16", a
  // different kind of error from a wrong JSON type.
  std::uint16_t status = 0;
};
constexpr auto json_record(Tag<Reply>) {
  return record<Reply>("struct Reply", field("grant", &Reply::grant), field("flag", &Reply::flag),
                       field("note", &Reply::note), field("status", &Reply::status));
}

struct Envelope {
  std::string kind;
  // Holds whatever JSON value the member has, null included, without checking its kind.
  nlohmann::json data;
  std::map<std::string, std::string> headers;
};
constexpr auto json_record(Tag<Envelope>) {
  return record<Envelope>("struct Envelope", field("kind", &Envelope::kind), field("data", &Envelope::data),
                          field("headers", &Envelope::headers));
}

}  // namespace velmora::json::test_records

namespace velmora::json {
namespace {

using test_records::Envelope;
using test_records::Reply;

struct Case {
  const char* name;
  const char* text;
  const char* from_text;   // the error text when read from the text
  // When null, the test skips the from_value check. Duplicate keys are one such case:
  // nlohmann::json::parse keeps only one value, so the parsed value cannot show the error.
  const char* from_value;  // the error text when read from the parsed value; null: not parseable
};

class ReplyErrors : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyErrors, GiveTheFixedTexts) {
  const Case& c = GetParam();
  auto read = from_text<Reply>(c.text);
  ASSERT_FALSE(read) << c.name;
  EXPECT_EQ(read.error().text(), c.from_text) << c.name;
  if (c.from_value) {
    auto value = from_value<Reply>(nlohmann::json::parse(c.text));
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().text(), c.from_value) << c.name;
    // Errors read from a parsed value never carry a position, even when their message matches the
    // text form.
    EXPECT_FALSE(value.error().position().has_value());
  }
}

// Columns are 1-based and mark where the reader stopped. A missing field points at the object's
// closing brace: in {"flag":true,"status":1} that is column 24. A scalar of the wrong type points
// at its last character, such as the closing quote of "true" at column 14 or the 5 of -5 at column
// 22. A map or sequence of the wrong type points at its opening bracket instead, column 21 for {}
// and []. In the "text order decides" case, the text form fails on status because it comes first
// in the text. The parsed value holds its keys sorted, so flag is checked first there.
INSTANTIATE_TEST_SUITE_P(
    Records, ReplyErrors,
    ::testing::Values(
        Case{"missing required member", R"({"flag":true,"status":1})", "missing field `grant` at line 1 column 24",
             "missing field `grant`"},
        Case{"missing members are named in declared order", R"({"note":null})",
             "missing field `grant` at line 1 column 13", "missing field `grant`"},
        Case{"missing nested member", R"({"grant":{"channel":"c"},"flag":true,"status":1})",
             "missing field `token` at line 1 column 24", "missing field `token`"},
        Case{"member given twice", R"({"flag":true,"flag":false})", "duplicate field `flag` at line 1 column 19",
             nullptr},
        Case{"string for a boolean", R"({"flag":"true"})",
             "invalid type: string \"true\", expected a boolean at line 1 column 14",
             "invalid type: string \"true\", expected a boolean"},
        Case{"null for a string", R"({"grant":{"channel":null}})",
             "invalid type: null, expected a string at line 1 column 24", "invalid type: null, expected a string"},
        Case{"integer for a string", R"({"grant":{"channel":5}})",
             "invalid type: integer `5`, expected a string at line 1 column 21",
             "invalid type: integer `5`, expected a string"},
        Case{"negative integer for a string", R"({"grant":{"channel":-5}})",
             "invalid type: integer `-5`, expected a string at line 1 column 22",
             "invalid type: integer `-5`, expected a string"},
        Case{"float for a string", R"({"grant":{"channel":1.5}})",
             "invalid type: floating point `1.5`, expected a string at line 1 column 23",
             "invalid type: floating point `1.5`, expected a string"},
        Case{"whole float keeps its point", R"({"grant":{"channel":2.0}})",
             "invalid type: floating point `2.0`, expected a string at line 1 column 23",
             "invalid type: floating point `2.0`, expected a string"},
        Case{"object for a string", R"({"grant":{"channel":{}}})",
             "invalid type: map, expected a string at line 1 column 21", "invalid type: map, expected a string"},
        Case{"array for a string", R"({"grant":{"channel":[]}})",
             "invalid type: sequence, expected a string at line 1 column 21",
             "invalid type: sequence, expected a string"},
        Case{"string for a record", R"({"grant":"x"})",
             "invalid type: string \"x\", expected struct Grant at line 1 column 12",
             "invalid type: string \"x\", expected struct Grant"},
        Case{"whole value of the wrong kind", "null", "invalid type: null, expected struct Reply at line 1 column 4",
             "invalid type: null, expected struct Reply"},
        Case{"number out of the member's range", R"({"status":70000})",
             "invalid value: integer `70000`, expected u16 at line 1 column 15",
             "invalid value: integer `70000`, expected u16"},
        Case{"negative number for an unsigned member", R"({"status":-1})",
             "invalid value: integer `-1`, expected u16 at line 1 column 12",
             "invalid value: integer `-1`, expected u16"},
        Case{"string shown with escapes", R"({"flag":"a\"b\\c\n"})",
             R"(invalid type: string "a\"b\\c\n", expected a boolean at line 1 column 19)",
             R"(invalid type: string "a\"b\\c\n", expected a boolean)"},
        Case{"text order decides, key order from a value", R"({"status":"x","flag":"y"})",
             "invalid type: string \"x\", expected u16 at line 1 column 13",
             "invalid type: string \"y\", expected a boolean"},
        Case{"array with too few elements", R"([["c","t"],true,null])",
             "invalid length 3, expected struct Reply with 4 elements at line 1 column 21",
             "invalid length 3, expected struct Reply with 4 elements"},
        Case{"array with too many elements", R"([["c","t"],true,null,1,2])", "trailing characters at line 1 column 23",
             "invalid length 5, expected fewer elements in array"},
        Case{"nested array too short", R"([["c"],true,null,1])",
             "invalid length 1, expected struct Grant with 2 elements at line 1 column 6",
             "invalid length 1, expected struct Grant with 2 elements"},
        Case{"optional member of the wrong kind", R"({"note":false})",
             "invalid type: boolean `false`, expected a string at line 1 column 13",
             "invalid type: boolean `false`, expected a string"},
        Case{"error after ignored nested members", R"({"x":{"a":[1,{"b":"c"}]},"grant":{"skip":[[]],"channel":1}})",
             "invalid type: integer `1`, expected a string at line 1 column 57",
             "invalid type: integer `1`, expected a string"},
        Case{"ignored member holding the nested record's keys", R"({"grant":{"x":{"token":"no"},"channel":"c"}})",
             "missing field `token` at line 1 column 43", "missing field `token`"},
        Case{"too many elements after a nested element", R"([["c","t"],true,null,1,{"a":[1]}])",
             "trailing characters at line 1 column 23", "invalid length 5, expected fewer elements in array"},
        Case{"position counts lines", "{\n  \"grant\": {\n    \"channel\": true\n  }\n}",
             "invalid type: boolean `true`, expected a string at line 3 column 19", nullptr}));

struct Syntax {
  const char* text;
  const char* error;
};

class SyntaxErrors : public ::testing::TestWithParam<Syntax> {};

TEST_P(SyntaxErrors, AreReportedWithThePosition) {
  auto read = from_text<Reply>(GetParam().text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), GetParam().error);
}

// The empty text reports column 0, since no character was read. In the other cases the column is
// that of the last character consumed before the error; with {"flag":true} x, that is the x at
// column 15.
INSTANTIATE_TEST_SUITE_P(Text, SyntaxErrors,
                         ::testing::Values(Syntax{"", "EOF while parsing a value at line 1 column 0"},
                                           Syntax{R"({"flag":true)", "EOF while parsing an object at line 1 column 12"},
                                           Syntax{R"({"grant":[)", "EOF while parsing a list at line 1 column 10"},
                                           Syntax{R"({"no)", "EOF while parsing a string at line 1 column 4"},
                                           Syntax{R"({"flag":tr)", "EOF while parsing a value at line 1 column 10"},
                                           Syntax{R"({"flag":true} x)", "trailing characters at line 1 column 15"},
                                           Syntax{R"({"flag" true})", "expected `:` at line 1 column 12"},
                                           Syntax{R"({"flag":true "x":1})", "expected `,` or `}` at line 1 column 16"},
                                           Syntax{R"({"flag":true,})", "trailing comma at line 1 column 14"},
                                           Syntax{R"({1:2})", "key must be a string at line 1 column 3"},
                                           Syntax{R"({"flag":tx})", "expected ident at line 1 column 10"},
                                           Syntax{R"({"x":[[1,]],"flag":5})", "trailing comma at line 1 column 10"},
                                           Syntax{R"({"flag":5,"x":{"y":"\q"}})",
                                                  "invalid escape at line 1 column 22"}));

TEST(JsonReader, ReadsObjectAndArrayFormsAlike) {
  const char* object = R"({"grant":{"channel":"c","token":"t"},"flag":true,"note":"n","status":200})";
  const char* array = R"([["c","t"],true,"n",200])";
  // The array form can hold a nested record in object form, and that object's keys can come in any
  // order.
  const char* mixed = R"([{"token":"t","channel":"c"},true,"n",200])";
  for (const char* text : {object, array, mixed}) {
    SCOPED_TRACE(text);
    auto read = from_text<Reply>(text);
    // gtest streams the message only when the check fails, so error() is called only on a failed
    // read.
    EXPECT_TRUE(read) << text << ": " << read.error().text();
    if (!read) continue;
    EXPECT_EQ(read->grant.channel, "c");
    EXPECT_EQ(read->grant.token, "t");
    EXPECT_TRUE(read->flag);
    EXPECT_EQ(read->note, "n");
    EXPECT_EQ(read->status, 200);
    auto value = from_value<Reply>(nlohmann::json::parse(text));
    EXPECT_TRUE(value) << text;
    if (!value) continue;
    EXPECT_EQ(value->grant.token, "t");
  }
}

TEST(JsonReader, IgnoresUndeclaredMembersAndTakesAbsentOrNullOptionals) {
  // The first text repeats the undeclared "extra" without a duplicate error, and it leaves out
  // note. The second gives note as null and empty strings for channel and token. Both must read,
  // with no note and a false flag.
  const char* texts[] = {
      R"({"extra":[1,{"deep":null}],"grant":{"channel":"c","token":"t","more":{}},"flag":false,"status":0,)"
      R"("extra":"again"})",
      R"({"grant":{"channel":"","token":""},"flag":false,"note":null,"status":0})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read = from_text<Reply>(text);
    EXPECT_TRUE(read) << read.error().text();
    if (!read) continue;
    EXPECT_FALSE(read->note.has_value());
    EXPECT_FALSE(read->flag);
  }
  // In the array form an optional member still needs its element.
  auto short_array = from_text<Reply>(R"([["c","t"],true])");
  ASSERT_FALSE(short_array);
  // message() is the error without the position suffix that text() adds.
  EXPECT_EQ(short_array.error().message(), "invalid length 2, expected struct Reply with 4 elements");
}

TEST(JsonReader, KeepsRawValuesAndMapsWithTheLastValueOfARepeatedKey) {
  auto read = from_text<Envelope>(
      R"({"kind":"k","data":{"b":1,"a":[true,null],"a":"last"},"headers":{"x":"1","y":"2","x":"3"}})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->data, nlohmann::json::parse(R"({"a":"last","b":1})"));
  EXPECT_EQ(read->headers, (std::map<std::string, std::string>{{"x", "3"}, {"y", "2"}}));

  // A null data is accepted as a raw value. The map's values must still be strings, so the integer
  // 1 is refused.
  auto bad = from_text<Envelope>(R"({"kind":"k","data":null,"headers":{"x":1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string");
  // Read from a parsed value, an empty array where a map is expected fails on its kind alone,
  // before any element is looked at.
  auto not_map = from_value<Envelope>(nlohmann::json::parse(R"({"kind":"k","data":0,"headers":[]})"));
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().text(), "invalid type: sequence, expected a map");
}

TEST(JsonReader, ReadsSequencesOfRecords) {
  // The elements of a sequence can mix the object form and the array form of the same record.
  auto list = from_text<std::vector<test_records::Grant>>(R"([{"channel":"a","token":"1"},["b","2"]])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].channel, "b");
  auto empty = from_text<std::vector<test_records::Grant>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The position is column 1, the opening brace. Nothing inside it is read.
  auto object = from_text<std::vector<test_records::Grant>>("{}");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().text(), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(JsonReader, NamesUnknownVariants) {
  const std::vector<std::string_view> tags{"request", "response"};
  // Runs read_variant on the parsed root and records either the index of the matched tag in tags
  // or the error text. The callback itself always succeeds, so done checks only that the document
  // parsed.
  auto check = [&](const char* text) -> std::string {
    std::string out;
    auto done = parse_document(text, [&](const Node& root) -> Result<void, Error> {
      auto index = read_variant(root, tags);
      out = index ? std::to_string(*index) : index.error().text();
      return {};
    });
    EXPECT_TRUE(done);
    return out;
  };
  EXPECT_EQ(check(R"("response")"), "1");
  // Tags are matched case-sensitively. The column is 9, the closing quote of "Request". With two
  // tags the message reads "`a` or `b`", while with three it reads "one of" followed by the list.
  EXPECT_EQ(check(R"("Request")"), "unknown variant `Request`, expected `request` or `response` at line 1 column 9");
  EXPECT_EQ(check("7"), "invalid type: integer `7`, expected variant identifier at line 1 column 1");
  EXPECT_EQ(Error::unknown_variant("x", {"a", "b", "c"}).message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonReader, FindsAnInternalTagAnywhereInTheObject) {
  const std::vector<std::string_view> tags{"request", "response"};
  auto check = [&](const char* text) -> std::string {
    std::string out;
    auto done = parse_document(text, [&](const Node& root) -> Result<void, Error> {
      // The tag key "type" is searched for among all members, not only the first. The description
      // given here appears in the error when the root is not an object.
      auto index = read_internal_tag(root, "type", "internally tagged enum Msg", tags);
      out = index ? std::to_string(*index) : index.error().message();
      return {};
    });
    EXPECT_TRUE(done);
    return out;
  };
  EXPECT_EQ(check(R"({"type":"request","a":1})"), "0");
  EXPECT_EQ(check(R"({"a":1,"b":[2],"type":"response"})"), "1");
  EXPECT_EQ(check(R"({"a":1})"), "missing field `type`");
  // A repeated tag key is refused even when both values are the same.
  EXPECT_EQ(check(R"({"type":"request","type":"request"})"), "duplicate field `type`");
  EXPECT_EQ(check(R"({"type":null})"), "invalid type: null, expected variant identifier");
  EXPECT_EQ(check(R"(["request"])"), "invalid type: sequence, expected internally tagged enum Msg");
  EXPECT_EQ(check(R"({"type":"Response"})"), "unknown variant `Response`, expected `request` or `response`");
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
  // A hundred thousand open brackets with no closing ones. The error is the nesting limit rather
  // than an EOF, so the reader stops at a fixed depth instead of descending through every level.
  std::string deep(100000, '[');
  auto read = from_text<Reply>(deep);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "recursion limit exceeded");
}

TEST(JsonReader, FormatsThroughFmt) {
  auto read = from_text<Reply>("[]");
  ASSERT_FALSE(read);
  // Formatting the error with fmt gives the same text as text(). Column 2 is the closing bracket
  // of the empty array, where Reply's four elements were expected.
  EXPECT_EQ(fmt::format("{}", read.error()), "invalid length 0, expected struct Reply with 4 elements at line 1 column 2");
}

}  // namespace
}  // namespace velmora::json
