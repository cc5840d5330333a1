// The structured logger: numbered levels, named fields, a record formatter, per-level hooks
// and one output. Log() may be called from any thread: hooks run on the calling thread
// outside the logger's lock; formatting and writing happen one record at a time under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.h"
#include "libs/common/error.h"

namespace orvex {

enum class Level : uint32_t { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

/// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

/// Field name -> value as ready JSON text (JsonString("..."), StateToJson(...), "true" ...).
/// An error value is stored as its text, a JSON string.
using Fields = std::map<std::string, std::string>;

struct Record {
  Level level = Level::kInfo;
  std::string message;
  WallTime time;
  Fields fields;
};

/// Receives every record of its levels before the record is written.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  /// An error makes the logger skip the remaining hooks and report "Failed to fire hook: ...".
  virtual Status Fire(Record& record) = 0;
};

/// Turns a record into the bytes of one line.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> Format(Record& record) = 0;
};

/// A destination for formatted records; returns the number of bytes accepted.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

}  // namespace orvex
