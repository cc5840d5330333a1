/*
 * Pins the external forms of the agent's state record: which JSON texts decode and to what, which
 * fail, and the exact text both encoders write. The two table-driven tests feed each row to
 * StateFromJson and compare either the whole record or the error text. The remaining tests cover
 * very large and deeply nested input, a round trip from StateToJson back through the decoder, and
 * the plain form. Each test builds its own input in memory, so they can run in any order.
 */
#include "libs/state/agent_state.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

const std::string kId = "3f1c9e0a7b5d4c2e8f6a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e";

struct DecodeCase {
  const char* name;
  std::string json;
  // Rows fill this by position in the record's field order, so reordering the fields of AgentState
  // changes what each row means.
  AgentState want;
};

TEST(StateFromJsonTest, DecodesAcceptedForms) {
  const DecodeCase cases[] = {
      {"exact keys",
       R"({"MachineID":")" + kId + R"(","Enabled":true,"Name":"web01","UpdateChannel":"quality"})",
       {kId, true, "web01", "quality"}},
      {"lower-case keys",
       R"({"machineid":"m","enabled":true,"name":"n","updatechannel":"q"})",
       {"m", true, "n", "q"}},
      {"mixed-case keys", R"({"MACHINEID":"m","eNaBlEd":true})", {"m", true, "", ""}},
      {"unknown keys, nested values and white space ignored",
       " {\"Other\":{\"Name\":\"x\",\"a\":[1,{}]},\"Name\" : \"n\",\"list\":[null,true]}\n\t",
       {"", false, "n", ""}},
      {"duplicate key: last value wins", R"({"Name":"a","Name":"b"})", {"", false, "b", ""}},
      {"duplicate in other case: last in document order wins",
       R"({"Name":"exact","NAME":"folded"})",
       {"", false, "folded", ""}},
      {"folded key first, exact key last", R"({"name":"folded","Name":"exact"})", {"", false, "exact", ""}},
      {"null values leave fields as they are",
       R"({"Name":"kept","Name":null,"Enabled":null,"MachineID":null})",
       {"", false, "kept", ""}},
      {"missing Enabled is false", R"({"MachineID":"m"})", {"m", false, "", ""}},
      {"top-level null is the empty record", "null", {}},
      {"top-level null with white space", " \r\n null \t", {}},
      {"empty object", "{}", {}},
      {"escapes decoded",
       R"({"Name":"a\u0026b\u003c\"\\\n\u2028\ud83d\ude00"})",
       {"", false, "a&b<\"\\\n\u2028\U0001F600", ""}},
      {"invalid UTF-8 bytes become U+FFFD each",
       "{\"Name\":\"a\xff\xe2\x82z\"}",
       {"", false, "a\uFFFD\uFFFD\uFFFDz", ""}},
      {"unpaired surrogate escapes become U+FFFD",
       R"({"Name":"\ud800x\udc00\ud800\u0041"})",
       {"", false, "\uFFFDx\uFFFD\uFFFDA", ""}},
      {"encoded surrogate bytes are invalid UTF-8",
       "{\"Name\":\"\xed\xa0\x80\"}",
       {"", false, "\uFFFD\uFFFD\uFFFD", ""}},
  };
  for (const auto& c : cases) {
    auto got = StateFromJson(c.json);
    // Must be an ASSERT: the next line dereferences the result, which holds no record on failure.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    // Compares every field, so a row also checks that fields its input leaves out keep their
    // defaults.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

struct FailCase {
  const char* name;
  std::string json;
  std::string want_error;  // empty: any text
};

TEST(StateFromJsonTest, RejectsWhatIsNotOneRecord) {
  // The expected messages use the wording of Go's encoding/json and name the field in its declared
  // spelling, even when the key came in another case. The binary row passes a length because its
  // text starts with a NUL; the 8 bytes include the literal's terminator. In the last row the
  // nesting error is reported, not the mismatch of a top-level array.
  const FailCase cases[] = {
      {"empty input", "", "unexpected end of JSON input"},
      {"only white space", "  \n", "unexpected end of JSON input"},
      {"truncated object", R"({"Name":"a")", "unexpected end of JSON input"},
      {"Enabled as a string", R"({"Enabled":"true"})",
       "json: cannot unmarshal string into Go struct field AgentState.Enabled of type bool"},
      {"Enabled as a number", R"({"Enabled":1})",
       "json: cannot unmarshal number into Go struct field AgentState.Enabled of type bool"},
      {"text field as bool", R"({"Name":false})",
       "json: cannot unmarshal bool into Go struct field AgentState.Name of type string"},
      {"text field as object", R"({"MachineID":{"a":"b"}})",
       "json: cannot unmarshal object into Go struct field AgentState.MachineID of type string"},
      {"folded key with wrong type", R"({"updatechannel":[]})",
       "json: cannot unmarshal array into Go struct field AgentState.UpdateChannel of type string"},
      {"type error even when a later duplicate is right", R"({"Enabled":"x","Enabled":true})", ""},
      {"top-level array", "[]", "json: cannot unmarshal array into Go value of type libs.AgentState"},
      {"top-level string", R"("x")", "json: cannot unmarshal string into Go value of type libs.AgentState"},
      {"top-level number", "5", ""},
      {"top-level true", "true", ""},
      {"trailing data", R"({"Name":"a"}x)", ""},
      {"second value", "{} {}", ""},
      {"null then data", "null null", ""},
      {"syntax error wins over an earlier type error", R"({"Enabled":"x",})", ""},
      {"single quotes", "{'Name':'a'}", ""},
      {"raw control character in string", "{\"Name\":\"a\nb\"}", ""},
      {"comment", "{/*c*/}", ""},
      {"invalid byte outside strings", "{\xff}", ""},
      {"binary", std::string("\x00\x01\x02\x89PNG", 8), ""},
      {"leading zero", R"({"x":01})", ""},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto got = StateFromJson(c.json);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_FALSE(got.error().Text().empty()) << c.name;
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
    }
  }
}

TEST(StateFromJsonTest, SurvivesHugeInput) {
  const std::string big(2 << 20, 'a');
  auto got = StateFromJson(R"({"Other":")" + big + R"(","Name":")" + big + R"("})");
  ASSERT_TRUE(got.has_value());
  // Comparing sizes keeps a failure message short; comparing the texts would print 2,097,152
  // characters.
  EXPECT_EQ(got->name.size(), big.size());
  // Deep but allowed nesting under an unknown key is walked without recursion.
  const std::string deep = R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + R"(,"Name":"n"})";
  // The object and its 9,999 arrays make 10,000 levels, the deepest accepted; the rejected row
  // above has 10,001.
  ASSERT_TRUE(StateFromJson(deep).has_value());
  EXPECT_FALSE(StateFromJson(std::string(1 << 20, '[')).has_value());
}

TEST(StateFromJsonTest, ReadsBackWhatTheEncoderWrites) {
  const AgentState state{kId, true, "host&<>\"\\\x01\t\u2028\u2029é", "quality"};
  const std::string json = StateToJson(state);
  // A round trip alone would still pass if encoder and decoder shared a wrong key, so the exact
  // output is pinned too.
  EXPECT_EQ(StateToJson(AgentState{kId, false, "web01", "quality"}),
            R"({"MachineID":")" + kId + R"(","Enabled":false,"Name":"web01","UpdateChannel":"quality"})");
  auto back = StateFromJson(json);
  ASSERT_TRUE(back.has_value()) << json;
  EXPECT_EQ(*back, state);
}

TEST(StateToPlainTextTest, WritesFieldsUnquotedInOrder) {
  EXPECT_EQ(StateToPlainText({kId, false, "web01", "quality"}), "{" + kId + " false web01 quality}");
  // Separators stay when texts are empty: one space before false, and two after it around the
  // empty name.
  EXPECT_EQ(StateToPlainText({}), "{ false  }");
  // Quotes and spaces inside a name are written as they are, so field boundaries cannot be
  // recovered reliably from this form.
  EXPECT_EQ(StateToPlainText({"m", true, "a \"b\"", ""}), "{m true a \"b\" }");
}

}  // namespace
}  // namespace orvex
