// Records exchanged with the backend: named text fields, each with its JSON key and its
// XML element name, pointing at the caller's storage. Plain values: one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct RecordField {
  std::string_view json_key;
  std::string_view xml_name;
  std::string* value;
};

struct RecordRef {
  std::string_view type_name;  // named in decoding errors
  std::vector<RecordField> fields;
};

}  // namespace orvex
