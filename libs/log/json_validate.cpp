/*
 * Checks text against the JSON grammar in one forward pass, building no value from it. The token
 * helpers share one cursor, pos_: each starts there, moves it past what it accepts and returns
 * false at the first mismatch, where the cursor may be left inside a token, so the scan must then
 * be given up. Valid() drives the pass and keeps the closing brackets still owed in a heap vector
 * instead of on the call stack. Nothing rewinds the cursor, so a Scanner serves a single Valid()
 * call.
 */
#include "libs/log/json_validate.h"

#include <cstdint>
#include <vector>

#include "libs/base/utf8.h"

namespace orvex {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Valid() {
    // What the enclosing containers expect next: '}' closes an object, ']' an array.
    std::vector<char> open;
    for (;;) {
      SkipSpace();
      // One value; an empty container ends at once.
      if (Peek('{') || Peek('[')) {
        const char close = text_[pos_] == '{' ? '}' : ']';
        ++pos_;
        SkipSpace();
        if (Peek(close)) {
          ++pos_;
        } else {
          open.push_back(close);
          if (close == '}' && !Key()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // After a value: a separator and the next value, or the ends of containers.
      for (;;) {
        SkipSpace();
        // The outermost value is complete, so just trailing space may be left: in "1 2" the cursor
        // stops at 2 of 3 and the text is refused.
        if (open.empty()) return pos_ == text_.size();
        if (Peek(',')) {
          ++pos_;
          // A comma commits to another member or element: {"a":1,} fails here because Key() finds
          // '}', and [1,] fails on the next turn, in Number().
          if (open.back() == '}' && !Key()) return false;
          break;
        }
        if (!Peek(open.back())) return false;
        ++pos_;
        // The closed container is itself a finished value of its parent, so the loop goes round
        // instead of breaking out to read a value.
        open.pop_back();
      }
    }
  }

 private:
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A member's name and its colon.
  bool Key() {
    SkipSpace();
    if (!String()) return false;
    SkipSpace();
    if (!Peek(':')) return false;
    ++pos_;
    return true;
  }

  bool Scalar() {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number() {
    if (Peek('-')) ++pos_;
    // A leading zero stands alone: "01" ends the number after the 0, and Valid() then refuses the
    // 1 as trailing text.
    if (Peek('0')) {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek('.')) {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int32_t Hex4() {
    if (text_.size() - pos_ < 4) return -1;
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        value |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        value |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return value;
  }

  bool Escape() {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const int32_t unit = Hex4();
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate must be followed by an escaped low one.
    if (!Word("\\u")) return false;
    const int32_t low = Hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  bool String() {
    if (!Peek('"')) return false;
    ++pos_;
    while (pos_ < text_.size()) {
      // Without the cast, a signed char would make bytes from 0x80 up negative, and the control
      // byte test below would refuse all non-ASCII text.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (!Escape()) return false;
      } else if (c < 0x80) {
        ++pos_;
      } else {
        uint32_t rune = 0;
        const size_t n = Utf8SequenceLength(text_.substr(pos_), rune);
        if (n == 0) return false;
        pos_ += n;
      }
    }
    return false;
  }

  std::string_view text_;
  // Must never exceed text_.size(): the subtraction in Hex4() would wrap and substr() would throw.
  size_t pos_ = 0;
};

}  // namespace

bool IsJsonValue(std::string_view text) { return Scanner(text).Valid(); }

}  // namespace orvex
