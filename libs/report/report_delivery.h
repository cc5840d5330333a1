// The delivery queue of error reports: reports are queued by any thread and sent one at a
// time, in order, by one background worker that starts with the first report. The caller
// waits for its own report's outcome no longer than it chooses (WaitForDelivery), so a dead
// or slow tracker costs each caller at most its limit and never blocks anything else.
//
// The worker is detached and shares only heap state with the queue, so neither the process
// nor the queue's owner ever waits for it: destroying the queue fails the reports still
// queued, lets the report in flight finish in the background, and returns at once.
// Queue and WaitForDelivery are safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace orvex {

class ReportDelivery {
 public:
  /// Sends one envelope; runs on the worker only. Success means the tracker accepted it.
  using SendFunction = std::function<Status(const std::string& envelope)>;

  /// Reports beyond `capacity` waiting in the queue are refused at once.
  explicit ReportDelivery(SendFunction send, size_t capacity = 30);
  ~ReportDelivery();
  ReportDelivery(const ReportDelivery&) = delete;
  ReportDelivery& operator=(const ReportDelivery&) = delete;

  /// Queues `envelope`; the future becomes ready with the send's outcome, or at once with an
  /// error when the queue is full or the worker cannot be started.
  std::future<Status> Queue(std::string envelope);

 private:
  struct Shared;
  static void RunWorker(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

/// The outcome of `delivery` if it arrives within `limit`; otherwise the error
/// "no response from sentry server in <limit>" (4 s reads "4s").
Status WaitForDelivery(std::future<Status>& delivery, Duration limit);

}  // namespace orvex
