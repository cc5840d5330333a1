// Content types found by fuzzing the answer decoding: a long hostile header once overflowed
// the stack of the matcher, and the line-break rules must hold in the matcher that replaced it.
#include <gtest/gtest.h>

#include <string>

#include "libs/backend/media_type.h"

namespace orvex {
namespace {

TEST(MediaTypeRegression, LongHeadersAreMatchedWithoutExhaustingTheStack) {
  const std::string filler(1 << 20, 'a');
  std::string repeated_types;
  for (int i = 0; i < 100000; ++i) repeated_types += "text/";
  const struct {
    std::string content_type;
    bool json, xml;
  } cases[] = {
      {"application/" + filler + "+json", true, false},
      {"application/" + filler + "+jsonx", false, false},
      {"text/" + filler + "+xml; charset=utf-8", false, true},
      {"application/json-" + filler, true, false},
      {repeated_types + "json", true, false},
      {repeated_types + "x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJsonMediaType(c.content_type), c.json) << c.content_type.substr(0, 40);
    EXPECT_EQ(IsXmlMediaType(c.content_type), c.xml) << c.content_type.substr(0, 40);
  }
}

TEST(MediaTypeRegression, SubtypesNeverSpanALineBreak) {
  const struct {
    const char* content_type;
    bool json;
  } cases[] = {
      {"application/x\n+json", false},           {"application/x\r+json", false},
      {"application/x+json\n", false},           {"application/x+json;\n", true},
      {"application/json-a\nb", false},          {"application/json-a;\nb", true},
      {"application/json-\nx;", false},          {"x\ntext/a+b+json", true},
      {"application/json\r\ntext/plain", false}, {"text/plain\napplication/json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJsonMediaType(c.content_type), c.json) << c.content_type;
}

}  // namespace
}  // namespace orvex
