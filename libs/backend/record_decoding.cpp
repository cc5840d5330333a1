/*
 * Moves text between bodies and a record, through the pointers in the record's fields. JSON goes
 * through the nlohmann SAX parser, whose events drive a filler that tracks the depth and the
 * current field, stores strings as they arrive and keeps errors until the parse is over. XML is
 * not parsed but searched for each field's tags. Since values are stored at once, a JSON decode
 * that ends in an error may already have changed the record.
 */
#include "libs/backend/record_decoding.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "libs/base/json_writer.h"
#include "libs/base/strings.h"

namespace orvex {
namespace {

std::string DescribeCharacter(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[b >> 4] + kHex[b & 0xF] + "'";
}

// Walks the parser's events once, so that keys are applied in the order they stand and a
// later duplicate (or a differently cased key) wins, as a field-by-field decoder does.
class RecordFiller : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordFiller(std::string_view body, const RecordRef& record) : body_(body), record_(record) {}

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool string(string_t& value) override {
    if (depth_ == 0) return TypeError("string");
    if (depth_ == 1 && field_ != nullptr) *field_->value = value;
    return true;
  }
  bool start_object(std::size_t) override { return Open("object"); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override { return Close(); }
  bool key(string_t& key) override {
    // Keys of nested objects must not move field_, which stays with the record's own member until
    // its next key.
    if (depth_ == 1) field_ = Lookup(key);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // `position` counts the bytes read, the offending one included.
    const size_t at = position == 0 ? 0 : position - 1;
    // For {"certificate":"C"} x the parser stops after reading 21 bytes, so the offending x is
    // byte 20. An index at or past the end means that the input ran out.
    if (std::string_view(error.what()).find("unexpected end of input") != std::string_view::npos ||
        at >= body_.size()) {
      syntax_error_ = "unexpected end of JSON input";
    } else {
      syntax_error_ = "invalid character " + DescribeCharacter(body_[at]) + " in JSON input at byte " +
                      std::to_string(at);
    }
    return false;
  }

  Status Result() const {
    // A syntax error outranks a type error met earlier in the same body.
    if (syntax_error_) return Fail(*syntax_error_);
    if (type_error_) return Fail(*type_error_);
    return {};
  }

 private:
  const RecordField* Lookup(std::string_view key) const {
    // Exact matches are tried over all fields first, so a field that differs only in case cannot
    // take a key from one listed later that equals it.
    for (const auto& f : record_.fields) {
      if (f.json_key == key) return &f;
    }
    for (const auto& f : record_.fields) {
      if (EqualsIgnoringAsciiCase(f.json_key, key)) return &f;
    }
    return nullptr;
  }

  bool Scalar(const char* kind) {
    if (kind == nullptr) return true;  // null leaves the field (or the record) as it is
    return TypeError(kind);
  }

  bool Open(const char* kind) {
    const bool record_itself = depth_ == 0 && std::string_view(kind) == "object";
    // Reported before depth_ grows, because TypeError picks its wording by the depth the container
    // stands at. The parse then goes on inside it, so a later syntax error is still found.
    if (!record_itself) TypeError(kind);
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  // A value of the wrong kind: remembered (the first one), decoding goes on.
  bool TypeError(const char* kind) {
    if (type_error_) return true;
    if (depth_ == 0) {
      type_error_ = std::string("json: cannot unmarshal ") + kind + " into value of type " +
                    std::string(record_.type_name);
    } else if (depth_ == 1 && field_ != nullptr) {
      type_error_ = std::string("json: cannot unmarshal ") + kind + " into field " +
                    std::string(record_.type_name) + "." + std::string(field_->json_key) + " of type string";
    }
    // True keeps the parser going. A value at depth 2 or more, or under an unknown key, gets here
    // without leaving an error.
    return true;
  }

  std::string_view body_;
  // Held by reference, and field_ points into its fields, so the record must outlive the filler.
  const RecordRef& record_;
  int depth_ = 0;
  const RecordField* field_ = nullptr;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

std::string DecodeEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // One pass that never rereads its output: "&amp;lt;" becomes "&lt;", not "<". An ampersand that
  // starts none of the five entities is copied as it is.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

Status DecodeJsonInto(std::string_view body, const RecordRef& record) {
  RecordFiller filler(body, record);
  nlohmann::json::sax_parse(body.begin(), body.end(), &filler);
  return filler.Result();
}

Status DecodeXmlInto(std::string_view body, const RecordRef& record) {
  if (body.find('<') == std::string_view::npos) return Fail("EOF");
  for (const auto& field : record.fields) {
    const std::string open = "<" + std::string(field.xml_name) + ">";
    const std::string close = "</" + std::string(field.xml_name) + ">";
    const size_t start = body.find(open);
    if (start == std::string_view::npos) continue;
    // Searched from behind the opening tag, so a closing tag that stands before it is not taken as
    // its pair. Without a pair the field keeps its value.
    const size_t end = body.find(close, start + open.size());
    if (end == std::string_view::npos) continue;
    *field.value = DecodeEntities(body.substr(start + open.size(), end - start - open.size()));
  }
  return {};
}

std::string EncodeRecord(const RecordRef& record) {
  JsonObjectWriter writer;
  for (const auto& field : record.fields) writer.String(field.json_key, *field.value);
  return writer.Finish();
}

}  // namespace orvex
