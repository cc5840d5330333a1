// The structured logger: numbered levels, named fields, a record formatter, per-level hooks
// and one output. Log() may be called from any thread: hooks run on the calling thread
// outside the logger's lock; formatting and writing happen one record at a time under it.
// The Set*/AddHook calls may also come from any thread (they take the lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace orvex {

enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

/// "panic", "fatal", "error", "warning", "info", "debug", "trace" ("unknown" otherwise).
std::string_view LevelName(Level level);

/// Field name -> value as ready JSON text (JsonString("..."), StateToJson(...), "true" ...).
/// An error value is stored as its text, a JSON string.
using Fields = std::map<std::string, std::string>;

struct Record {
  Level level = Level::kInfo;
  std::string message;
  WallTime time;
  Fields fields;
  /// Whether `time` is shown in UTC rather than in the local zone (set by UTCFormatter).
  bool utc = false;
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

/// Plain "time=... level=... msg=..." lines: the formatter of a logger not yet configured.
class TextFormatter final : public Formatter {
 public:
  Result<std::string> Format(Record& record) override;
};

/// Standard output / standard error through the console (console.h).
class StdoutWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override;
};
class StderrWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override;
};

/// Writes each record to every one of its writers in turn, also after one of them failed or
/// took fewer bytes than given ("short write"): a record the log file refuses must still reach
/// the console. The first failure is returned once every writer had its turn.
class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  Result<size_t> Write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

class Logger {
 public:
  using ExitAction = std::function<void(int status)>;

  /// Output standard error, TextFormatter, threshold info, no hooks, exit action _exit.
  Logger();

  void SetLevel(Level threshold) { threshold_.store(static_cast<uint32_t>(threshold)); }
  Level GetLevel() const { return static_cast<Level>(threshold_.load()); }
  bool IsLevelEnabled(Level level) const { return static_cast<uint32_t>(level) <= threshold_.load(); }

  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> output);
  /// Registers `hook` for each of its Levels(), after the hooks already there.
  void AddHook(std::shared_ptr<Hook> hook);
  /// Replaces what ends the process after a fatal write (tests record the status instead).
  void SetExitAction(ExitAction exit_action);

  /// Writes one record at `level` with `fields`, unless the level is above the threshold.
  /// Failures go to standard error and the record is lost; the caller is not told.
  void Write(Level level, std::string_view message, Fields fields = {});

  /// Writes `message` at the fatal level, then runs the exit action with status 1.
  void Fatal(std::string_view message);

 private:
  std::atomic<uint32_t> threshold_;
  std::mutex mu_;
  std::shared_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> output_;
  std::map<Level, std::vector<std::shared_ptr<Hook>>> hooks_;
  ExitAction exit_action_;
};

}  // namespace orvex
