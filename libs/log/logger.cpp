/*
 * Carries a log call from level check to output. Write() drops records above the threshold, stamps
 * the rest with the clock's time, runs the level's hooks without the lock, then formats and writes
 * under mu_, so the setters can swap the formatter or output only between records. Failures along
 * the way are printed to standard error and do not reach the caller. Fatal() adds the exit action
 * after the write. A formatter or writer must not log to the same Logger, because mu_ is not
 * recursive and is held while they run.
 */
#include "libs/log/logger.h"

#include <unistd.h>

#include "libs/base/console.h"
#include "libs/base/json_writer.h"
#include "libs/base/quoted_text.h"
#include "libs/base/time_format.h"

namespace orvex {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

Result<std::string> TextFormatter::Format(Record& record) {
  std::string out = "time=" + JsonString(FormatRfc3339(record.time, record.utc));
  out += " level=";
  out += LevelName(record.level);
  out += " msg=" + JsonString(record.message);
  // Values go in unquoted because Fields already holds them as JSON text; the map yields them in
  // key order.
  for (const auto& [key, value] : record.fields) out += " " + key + "=" + value;
  out += '\n';
  return out;
}

Result<size_t> StdoutWriter::Write(std::string_view bytes) {
  WriteStdout(bytes);
  return bytes.size();
}

Result<size_t> StderrWriter::Write(std::string_view bytes) {
  WriteStderr(bytes);
  return bytes.size();
}

Result<size_t> TeeWriter::Write(std::string_view bytes) {
  Result<size_t> first_failure = bytes.size();
  for (const auto& writer : writers_) {
    auto n = writer->Write(bytes);
    if (!first_failure) continue;
    if (!n) {
      first_failure = std::move(n);
    } else if (*n != bytes.size()) {
      first_failure = Fail("short write");
    }
  }
  return first_failure;
}

Logger::Logger()
    : threshold_(static_cast<uint32_t>(Level::kInfo)),
      formatter_(std::make_shared<TextFormatter>()),
      output_(std::make_shared<StderrWriter>()),
      // Ends at once: no atexit handlers, no static destructors, like the original exit.
      exit_action_([](int status) { ::_exit(status); }) {}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  // Levels() is asked just this once, and a level it lists twice would make the hook fire twice
  // per record.
  for (Level level : hook->Levels()) hooks_[level].push_back(hook);
}

void Logger::SetExitAction(ExitAction exit_action) {
  std::lock_guard lock(mu_);
  exit_action_ = std::move(exit_action);
}

void Logger::Write(Level level, std::string_view message, Fields fields) {
  if (!IsLevelEnabled(level)) return;
  Record record{level, std::string(message), TheClock().Now(), std::move(fields)};

  // Hooks may block (the error report waits for its delivery): they run outside the lock.
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    // Copying the list keeps its hooks alive and the loop below valid while another thread, or a
    // hook itself, calls AddHook().
    if (auto it = hooks_.find(level); it != hooks_.end()) hooks = it->second;
  }
  // The hooks share one record by reference, so a change made by one is seen by the next and by
  // the formatter.
  for (const auto& hook : hooks) {
    if (auto fired = hook->Fire(record); !fired) {
      // The tracker's own words may be in the error: nothing of them may act on the terminal.
      WriteStderr("Failed to fire hook: " + ShownPeerText(fired.error().Text(), std::string::npos) + "\n");
      break;
    }
  }

  std::lock_guard lock(mu_);
  auto bytes = formatter_->Format(record);
  if (!bytes) {
    WriteStderr("Failed to obtain reader, " + bytes.error().Text() + "\n");
    return;
  }
  if (auto written = output_->Write(*bytes); !written) {
    WriteStderr("Failed to write to log, " + written.error().Text() + "\n");
  }
}

void Logger::Fatal(std::string_view message) {
  Write(Level::kFatal, message);
  ExitAction exit_action;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the action runs unlocked and may itself log or replace the exit action.
    exit_action = exit_action_;
  }
  exit_action(1);
}

}  // namespace orvex
