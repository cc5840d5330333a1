// Writes many info records and exits, for the log row of bench/run:
//   log_bench agent COUNT            through Log into the agent log, as the installer writes it
//                                    (/opt/orvexagent/log/orvexagent-setup.log, rotated at 1 MiB,
//                                    three gzip backups, then standard output)
//   log_bench spdlog COUNT FILE      the same JSON lines through spdlog's rotating file sink,
//                                    rotated at 1 MiB with three backups
//   log_bench spdlog-flushed COUNT FILE  the same, but each record also to standard output and
//                                    both flushed at once, as the agent log does (no gzip)
// Record i carries the message "bench record <i>" (i from 1), so that a reader of the files
// can tell whether any record in the kept window went missing. Only the agent mode writes under
// /opt: run it in the test sandbox.
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

#include "environments/settings.h"
#include "libs/base/console.h"
#include "libs/base/time_format.h"
#include "libs/state/agent_state.h"
#include "libs/tree/agent_tree.h"
#include "main/installer/agent_log.h"

namespace {

constexpr size_t kMaxFileSize = 1'048'576;
constexpr size_t kBackups = 3;

orvex::AgentState BenchState() {
  return {.machine_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
          .enabled = true,
          .name = "sandbox-host",
          .update_channel = std::string(orvex::settings::kUpdateChannel)};
}

int RunAgent(long count) {
  if (auto configured = orvex::ConfigureAgentLog(orvex::AgentTree::Real(), "orvexagent-setup"); !configured) {
    orvex::WriteStderr(configured.error().Text() + "\n");
    return 1;
  }
  const orvex::AgentState state = BenchState();
  for (long i = 1; i <= count; ++i) orvex::Log(4, "bench record " + std::to_string(i), "bench", state);
  return 0;
}

// The agent record's layout, with spdlog's own level, message and UTC time fields.
std::string SpdlogPattern() {
  return "{\"agent_module\":\"bench\",\"agent_state\":" + orvex::StateToJson(BenchState()) +
         ",\"agent_version\":\"" + std::string(orvex::settings::kAgentShortSha) +
         "\",\"execution_start\":\"" + orvex::FormatRfc3339(orvex::TheClock().Now(), /*utc=*/true) +
         "\",\"execution_uuid\":\"5f0c2a9e-8c1d-4b7e-9f3a-2d6e1b8c4a70\",\"level\":\"%l\",\"msg\":\"%v\","
         "\"time\":\"%Y-%m-%dT%H:%M:%SZ\"}";
}

int RunSpdlog(long count, const std::string& file, bool flushed) {
  auto logger = spdlog::rotating_logger_mt("bench", file, kMaxFileSize, kBackups);
  if (flushed) {
    logger->sinks().push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    logger->flush_on(spdlog::level::info);
  }
  logger->set_pattern(SpdlogPattern(), spdlog::pattern_time_type::utc);
  for (long i = 1; i <= count; ++i) logger->info("bench record {}", i);
  logger->flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const long count = argc > 2 ? std::atol(argv[2]) : 0;
  if (mode == "agent" && argc == 3 && count > 0) return RunAgent(count);
  if ((mode == "spdlog" || mode == "spdlog-flushed") && argc == 4 && count > 0) {
    return RunSpdlog(count, argv[3], mode == "spdlog-flushed");
  }
  orvex::WriteStderr("usage: log_bench agent COUNT | log_bench spdlog|spdlog-flushed COUNT FILE\n");
  return 2;
}
