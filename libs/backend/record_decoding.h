// Decoding an answer body into a record and encoding a record as a request body.
// Pure functions over the caller's record: one thread per record.
#pragma once

#include <string>
#include <string_view>

#include "libs/backend/record.h"
#include "libs/base/error.h"

namespace orvex {

/// Fills the record from a JSON object. Each key goes to the field whose key it equals,
/// else to one whose key equals it ignoring case; a later duplicate replaces an earlier
/// value; unknown keys and null values are skipped. Errors: not JSON ("unexpected end of
/// JSON input", "invalid character ..."), or a value that is not text ("json: cannot
/// unmarshal number into field AgentCertificate.certificate of type string").
Status DecodeJsonInto(std::string_view body, const RecordRef& record);

/// Fills the record from the first elements named like its fields (text content, the
/// five predefined entities decoded). Never fails on odd input; an empty body is "EOF".
Status DecodeXmlInto(std::string_view body, const RecordRef& record);

/// The record as one compact JSON object, fields in order, through the program's encoder.
std::string EncodeRecord(const RecordRef& record);

}  // namespace orvex
