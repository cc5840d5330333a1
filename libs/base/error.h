// Error values. Every operation that can fail returns std::expected<T, Error> (or Status):
// the error carries the system's own wording, ready for a caller's fixed prefix, e.g.
// "open /opt/orvexagent/etc/.machine_state: permission denied". Plain values: any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvex {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  bool operator==(const Error&) const = default;

  // "<op> <path>: <reason>" where reason is strerror(errnum) with a lower-case first letter.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // "<op>: <reason>" for calls that have no path.
  static Error FromErrno(std::string_view op, int errnum);

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// strerror(errnum) with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace orvex
