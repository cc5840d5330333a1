#include "libs/report/error_report.h"

#include <openssl/crypto.h>

#include <chrono>

#include "environments/settings.h"
#include "libs/base/quoted_text.h"
#include "libs/log/logger.h"
#include "libs/log/process_log.h"
#include "libs/pki/certificate_reader.h"
#include "libs/report/dsn.h"
#include "libs/report/sentry_hook.h"
#include "libs/state/state_file.h"
#include "libs/tree/agent_paths.h"

namespace orvex {

void InitSentry() { InitErrorReporting(settings::kErrorReportDsn, AgentLogger(), AgentTree::Real()); }

void InitErrorReporting(std::string_view dsn_text, Logger& logger, const AgentTree& tree) {
  // Nothing waits for a report still in flight at exit, so its TLS exchange may still run
  // while the process ends: OpenSSL must not tear its global state down under it. This is
  // decided by OpenSSL's first initialisation, which start-up has not made before this point.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The client's own check of its options: a DSN we cannot use ends the start-up.
  if (auto dsn = ParseDsn(dsn_text); !dsn) {
    logger.Fatal("sentry.Init: " + dsn.error().Text());
    return;
  }

  ReportContext context{std::string(settings::kEnvironment), std::string(settings::kAgentShortSha), {}};
  context.tags["environment"] = std::string(settings::kEnvironment);
  context.tags["agent_version"] = std::string(settings::kAgentShortSha);
  context.tags["execution_uuid"] = ExecutionUUID();
  context.tags["os"] = "linux";
  // Read before the tree is prepared: only from an etc/ that is the owner's real directory,
  // never through a link a local user put there (start-up refuses such a tree right after).
  if (TreeDirectoryIsTrusted(tree.EtcDir(), tree)) {
    if (auto vantiro_id = GetVantiroIDFromCert(tree)) {
      // The backend chose the certificate's name: the tracker shows it as it may show a peer's text.
      context.tags["vantiro_id"] = ShownPeerText(*vantiro_id, kMaxShortPeerText);
    }
    if (auto state = LoadState(tree)) context.tags["machine_id"] = state->machine_id;
  }

  auto hook = NewSentryHook(dsn_text, std::move(context), {Level::kPanic, Level::kFatal, Level::kError});
  if (!hook) return;  // no error reporting for this run; start-up goes on quietly
  (*hook)->SetTimeout(std::chrono::seconds(4));
  logger.AddHook(*hook);
}

}  // namespace orvex
