// Recognising the media types whose answers are decoded into a result record. Pure: any thread.
#pragma once

#include <string_view>

namespace orvex {

/// Matches, anywhere in the value and ignoring case, "application/" or "text/" followed by
/// "json", a subtype ending in "+json" or one starting with "json-", then ";" or the end.
bool IsJsonMediaType(std::string_view content_type);

/// The same for "xml" and subtypes ending in "+xml".
bool IsXmlMediaType(std::string_view content_type);

}  // namespace orvex
