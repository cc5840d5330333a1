// Percent-encoding of a value placed into a URL as one path segment. Pure: any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

/// Letters, digits, "-", "_", ".", "~" and "$&+:=@" stay; every other byte (the slash
/// included) becomes "%" and two upper-case hex digits: "x/y z" -> "x%2Fy%20z".
std::string EscapePathSegment(std::string_view value);

/// Replaces every "{name}" in `url_template` by the escaped value of that parameter.
std::string ExpandPathParameters(std::string_view url_template,
                                 const std::vector<std::pair<std::string, std::string>>& parameters);

}  // namespace orvex
