/*
 * Builds URLs from templates: each value is percent-encoded first and then put in place of its
 * placeholder, so it cannot add a slash, a query or a brace of its own.
 */
#include "libs/backend/path_escape.h"

#include <cstring>

namespace orvex {

std::string EscapePathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // strchr also finds the terminating zero of its list, so without the b != 0 test a NUL byte
    // would be kept.
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      (b != 0 && std::strchr("-_.~$&+:=@", b) != nullptr);
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string ExpandPathParameters(std::string_view url_template,
                                 const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::string url(url_template);
  for (const auto& [name, value] : parameters) {
    const std::string placeholder = "{" + name + "}";
    const std::string escaped = EscapePathSegment(value);
    // The search goes on behind the inserted text. An escaped value holds no braces, so a later
    // parameter finds no placeholder inside it.
    for (size_t at = url.find(placeholder); at != std::string::npos;
         at = url.find(placeholder, at + escaped.size())) {
      url.replace(at, placeholder.size(), escaped);
    }
  }
  return url;
}

}  // namespace orvex
