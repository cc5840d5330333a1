// The logger hook that reports records to the error tracker. Fire builds the record's event,
// queues its envelope for the background delivery and waits for the outcome no longer than
// the hook's time limit. The hook is configured before it is registered and only read
// afterwards, so Fire may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/log/logger.h"
#include "libs/report/dsn.h"
#include "libs/report/report_delivery.h"
#include "libs/report/sentry_envelope.h"

namespace orvex {

class SentryHook final : public Hook {
 public:
  /// `dsn_text` is the DSN as configured (it travels in every envelope's header).
  SentryHook(std::string dsn_text, ReportContext context, std::vector<Level> levels,
             std::shared_ptr<ReportDelivery> delivery);

  std::vector<Level> Levels() const override { return levels_; }

  /// How long Fire waits for a report's outcome (4 s unless set). Call before registering.
  void SetTimeout(Duration limit) { timeout_ = limit; }

  /// Delivered: success. Otherwise the delivery's error, or
  /// "no response from sentry server in <limit>" when no outcome came in time.
  Status Fire(Record& record) override;

 private:
  std::string dsn_text_;
  ReportContext context_;
  std::vector<Level> levels_;
  std::shared_ptr<ReportDelivery> delivery_;
  Duration timeout_ = std::chrono::seconds(4);
};

/// The X-Sentry-Auth value for `dsn`.
std::string SentryAuthHeader(const Dsn& dsn);

/// POSTs one envelope to the envelope endpoint of `dsn`. Only status 200 means delivered;
/// any other answer or a failed exchange is an error saying which.
Status SendEnvelope(const Dsn& dsn, const std::string& envelope);

/// A hook that sends to `dsn_text` through SendEnvelope on a delivery worker of its own.
Result<std::shared_ptr<SentryHook>> NewSentryHook(std::string_view dsn_text, ReportContext context,
                                                  std::vector<Level> levels);

}  // namespace orvex
