/*
 * Tells from a Content-Type value, ignoring case, whether a body is JSON or XML.
 */
#include "helpers/media_type.h"

#include <regex>
#include <string>

namespace orvex {

bool IsJsonMediaType(std::string_view content_type) {
  // Parameters must follow the type directly: "application/problem+json; charset=utf-8" matches,
  // "application/json ;" does not.
  static const std::regex pattern(R"((application|text)/(json|.*\+json|json-.*)(;|$))", std::regex::icase);
  return std::regex_search(std::string(content_type), pattern);
}

bool IsXmlMediaType(std::string_view content_type) {
  static const std::regex pattern(R"((application|text)/(xml|.*\+xml)(;|$))", std::regex::icase);
  return std::regex_search(std::string(content_type), pattern);
}

}  // namespace orvex
