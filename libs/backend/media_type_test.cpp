/*
 * Runs one table of content types through both media type checks, so each row also shows what the
 * other check answers; a failure prints the content type.
 */
#include "libs/backend/media_type.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

// The rows pin the edges: "application/json-seq" counts as JSON but "application/jsonx" and a
// trailing space do not, and "text/html; profile=application/json" does, so a match need not begin
// at the start.
TEST(MediaType, JsonAndXmlPatterns) {
  const struct {
    const char* content_type;
    bool json, xml;
  } cases[] = {
      {"application/json", true, false},
      {"application/json; charset=utf-8", true, false},
      {"APPLICATION/JSON", true, false},
      {"text/json", true, false},
      {"application/problem+json", true, false},
      {"application/json-seq", true, false},
      {"application/vnd.api+json;v=1", true, false},
      {"application/jsonx", false, false},
      {"application/json ", false, false},
      {"application/javascript", false, false},
      {"image/json", false, false},
      {"text/plain", false, false},
      {"", false, false},
      {"text/html; profile=application/json", true, false},
      {"application/xml", false, true},
      {"text/xml; charset=utf-8", false, true},
      {"application/atom+xml", false, true},
      {"application/xhtml", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJsonMediaType(c.content_type), c.json) << c.content_type;
    EXPECT_EQ(IsXmlMediaType(c.content_type), c.xml) << c.content_type;
  }
}

}  // namespace
}  // namespace orvex
