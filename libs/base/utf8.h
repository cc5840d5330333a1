// Strict UTF-8 decoding shared by the JSON encoder, the state-file reader and the certificate
// request: overlong forms, surrogates and values above U+10FFFF are invalid. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvex {

/// Length of the valid UTF-8 sequence at the start of `s` (storing its code point in `rune`),
/// or 0 when the leading bytes are not valid UTF-8. `s` must not be empty.
size_t Utf8SequenceLength(std::string_view s, uint32_t& rune);

/// True when all of `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace orvex
