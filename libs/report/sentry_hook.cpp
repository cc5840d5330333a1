/*
 * Carries one log record to the tracker as a single HTTP POST. Fire builds the event and its
 * envelope on the logging thread, queues the finished text on the delivery and waits on the future
 * it gets back. The delivery is given SendEnvelope as its sender, and its status becomes the
 * outcome Fire returns. NewSentryHook joins these parts and parses the DSN once, so a malformed
 * one is refused before a hook exists.
 */
#include "libs/report/sentry_hook.h"

#include <utility>

#include "environments/settings.h"
#include "libs/net/http_transport.h"

namespace orvex {

SentryHook::SentryHook(std::string dsn_text, ReportContext context, std::vector<Level> levels,
                       std::shared_ptr<ReportDelivery> delivery)
    : dsn_text_(std::move(dsn_text)),
      context_(std::move(context)),
      levels_(std::move(levels)),
      delivery_(std::move(delivery)) {}

Status SentryHook::Fire(Record& record) {
  // One id serves both the event and the envelope header, which must agree.
  auto event_id = NewEventId();
  if (!event_id) return Fail(event_id.error());
  std::string event = BuildEvent(record, context_, *event_id);
  std::future<Status> outcome =
      delivery_->Queue(BuildEnvelope(*event_id, TheClock().Now(), dsn_text_, event));
  // Running out of time ends only the wait: the queued envelope is still sent.
  return WaitForDelivery(outcome, timeout_);
}

std::string SentryAuthHeader(const Dsn& dsn) {
  std::string value = "Sentry sentry_version=7, sentry_client=" + std::string(kReportClientName) + "/" +
                      std::string(settings::kAgentShortSha) + ", sentry_key=" + dsn.public_key;
  // A DSN without a secret gives a value that ends at sentry_key.
  if (!dsn.secret_key.empty()) value += ", sentry_secret=" + dsn.secret_key;
  return value;
}

Status SendEnvelope(const Dsn& dsn, const std::string& envelope) {
  HttpOptions options;
  options.user_agent = std::string(kReportClientName) + "/" + std::string(settings::kAgentShortSha);
  // A report tells about the machine: it never follows a redirect into the clear.
  options.https_only_redirects = true;
  HttpSession session(options);
  HttpRequest request;
  request.method = "POST";
  request.url = dsn.EnvelopeUrl();
  request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", SentryAuthHeader(dsn)}};
  request.body = envelope;
  auto response = session.Perform(request);
  if (!response) return Fail(response.error().error);
  if (response->status == 200) return {};
  std::string text = "sentry server answered " + response->StatusText();
  // The tracker asks us to back off; we send nothing more for this report either way.
  if (response->status == 429) text += " (rate limited)";
  return Fail(text);
}

Result<std::shared_ptr<SentryHook>> NewSentryHook(std::string_view dsn_text, ReportContext context,
                                                  std::vector<Level> levels) {
  auto dsn = ParseDsn(dsn_text);
  if (!dsn) return Fail(dsn.error());
  // The sender keeps its own copy of the parsed DSN, because the local one ends with this function
  // while the delivery lives on in the hook.
  auto delivery = std::make_shared<ReportDelivery>(
      [dsn = *dsn](const std::string& envelope) { return SendEnvelope(dsn, envelope); });
  return std::make_shared<SentryHook>(std::string(dsn_text), std::move(context), std::move(levels),
                                      std::move(delivery));
}

}  // namespace orvex
