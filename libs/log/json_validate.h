// Whether a text is exactly one JSON value (RFC 8259: strict numbers, strings of valid UTF-8
// with paired surrogate escapes, whitespace only around tokens). Used where ready JSON text is
// embedded into a record, so a caller's mistake cannot corrupt the line. No recursion, so any
// nesting depth is safe. Pure function.
#pragma once

#include <string_view>

namespace orvex {

bool IsJsonValue(std::string_view text);

}  // namespace orvex
