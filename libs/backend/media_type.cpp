#include "libs/backend/media_type.h"

#include <string>

#include "libs/base/strings.h"

namespace orvex {
namespace {

bool HasFoldedAt(std::string_view text, size_t at, std::string_view word) {
  return at <= text.size() && StartsWithIgnoringAsciiCase(text.substr(at), word);
}

// Somewhere in `value`, ignoring case: "application/" or "text/", then `subtype`, or any text
// followed by "+<subtype>", or (with `dash_form`) "<subtype>-" and any text; then ";" or the
// end of the value. "Any text" never spans a line break. The header comes from the server:
// one pass per line keeps the work linear and the stack flat however long it is.
bool HasMediaType(std::string_view value, std::string_view subtype, bool dash_form) {
  const auto ends_type = [&](size_t at) { return at == value.size() || value[at] == ';'; };
  const std::string plus = "+" + std::string(subtype);
  const std::string dash = std::string(subtype) + "-";
  for (size_t line = 0; line <= value.size();) {
    size_t line_end = value.find_first_of("\r\n", line);
    if (line_end == std::string_view::npos) line_end = value.size();
    // The last "+<subtype>" ending a type and the last ";" of this line.
    size_t last_plus = std::string_view::npos;
    size_t last_semicolon = std::string_view::npos;
    for (size_t i = line; i < line_end; ++i) {
      if (value[i] == ';') last_semicolon = i;
      if (HasFoldedAt(value, i, plus) && ends_type(i + plus.size())) last_plus = i;
    }
    for (size_t i = line; i < line_end; ++i) {
      size_t sub;
      if (HasFoldedAt(value, i, "application/")) {
        sub = i + 12;
      } else if (HasFoldedAt(value, i, "text/")) {
        sub = i + 5;
      } else {
        continue;
      }
      if (HasFoldedAt(value, sub, subtype) && ends_type(sub + subtype.size())) return true;
      if (last_plus != std::string_view::npos && last_plus >= sub) return true;
      if (dash_form && HasFoldedAt(value, sub, dash) &&
          (line_end == value.size() ||
           (last_semicolon != std::string_view::npos && last_semicolon >= sub + dash.size()))) {
        return true;
      }
    }
    line = line_end + 1;
  }
  return false;
}

}  // namespace

bool IsJsonMediaType(std::string_view content_type) { return HasMediaType(content_type, "json", true); }

bool IsXmlMediaType(std::string_view content_type) { return HasMediaType(content_type, "xml", false); }

}  // namespace orvex
