/*
 * Sets up the one logger the process shares and holds the start time and UUID that identify the
 * run. ConfigureAgentLog fills the file-level variables first and the logger second, so a failed
 * UUID or directory step returns before formatter, output and threshold are set. The accessors
 * read those variables without a lock, which is why they must be filled before other threads
 * start.
 */
#include "libs/log/process_log.h"

#include "libs/base/json_writer.h"
#include "libs/base/time_format.h"
#include "libs/base/uuid.h"
#include "libs/log/json_formatter.h"
#include "libs/log/rotating_writer.h"
#include "libs/tree/agent_paths.h"

namespace orvex {
namespace {

constexpr int64_t kMaxLogSize = 1'048'576;
constexpr int kMaxLogBackups = 3;
constexpr Duration kMaxLogAge = std::chrono::hours(5 * 24);

// Fixed at start-up, before any other thread exists; only read afterwards.
WallTime execution_start;
std::string execution_uuid;
std::string execution_start_json;
std::string execution_uuid_json;

}  // namespace

Logger& AgentLogger() {
  // Never destroyed: records may still be written while the process exits.
  static Logger* const logger = new Logger();
  return *logger;
}

WallTime ExecutionStart() { return execution_start; }
const std::string& ExecutionUUID() { return execution_uuid; }

std::string ExecutionStartJson() {
  // Until ConfigureAgentLog has run there is no cached text, so the value is encoded on each call.
  return execution_start_json.empty() ? JsonString(FormatRfc3339(execution_start, true))
                                      : execution_start_json;
}

std::string ExecutionUuidJson() {
  return execution_uuid_json.empty() ? JsonString(execution_uuid) : execution_uuid_json;
}

std::string_view ProgramPath(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return "orvexagent-setup";
  return argv[0];
}

std::string LogFileName(std::string_view program_path) {
  if (program_path.empty()) return "..log";
  while (program_path.size() > 1 && program_path.back() == '/') program_path.remove_suffix(1);
  // A lone slash, which is also what "///" shrinks to, is kept and gives "/.log"; "/opt/tool/"
  // loses its last slash, then its directory, and gives "tool.log".
  if (program_path != "/") {
    if (const size_t slash = program_path.rfind('/'); slash != std::string_view::npos) {
      program_path.remove_prefix(slash + 1);
    }
  }
  return std::string(program_path) + ".log";
}

Status ConfigureAgentLog(const AgentTree& tree, std::string_view program_path) {
  execution_start = TheClock().Now();
  auto uuid = NewRandomUUID();
  if (!uuid) return std::unexpected(uuid.error());
  execution_uuid = *uuid;
  execution_start_json = JsonString(FormatRfc3339(execution_start, /*utc=*/true));
  execution_uuid_json = JsonString(execution_uuid);

  Logger& logger = AgentLogger();
  const std::string log_dir = tree.LogDir();
  // Left to itself, the writer would make a missing directory at the first record, with mode 0744
  // less the umask.
  if (auto made = PrepareAgentDirectory(log_dir, tree); !made) return Fail(made.error());
  logger.SetFormatter(std::make_shared<UTCFormatter>(std::make_shared<JsonFormatter>()));
  // The name is appended without a separator, so LogDir has to end in a slash. Nothing is opened
  // yet: a file that can't be opened shows at the first record, not in this Status.
  logger.SetOutput(NewFileThenStdoutOutput({.path = log_dir + LogFileName(program_path),
                                            .max_size = kMaxLogSize,
                                            .max_backups = kMaxLogBackups,
                                            .max_age = kMaxLogAge,
                                            .compress = true}));
  logger.SetLevel(Level::kInfo);
  return {};
}

void LogMessage(std::string_view message) { AgentLogger().Write(Level::kTrace, message); }

void TimeTrack(WallTime start, std::string_view name) {
  AgentLogger().Write(Level::kTrace, std::string(name) + " took " + FormatDuration(TheClock().Now() - start));
}

// The clock is read before the starting record is written, so the elapsed time includes writing
// it.
TrackedOperation::TrackedOperation(std::string_view name) : name_(name), start_(TheClock().Now()) {
  LogMessage(std::string(name_) + " starting");
}

TrackedOperation::~TrackedOperation() { TimeTrack(start_, name_); }

}  // namespace orvex
