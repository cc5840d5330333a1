// A run's throttle budget for tests: a fresh bound and a fixed random fraction, so that the
// waits after throttled answers are exact. Installed for the lifetime of the scope.
#pragma once

#include "libs/net/throttle.h"

namespace orvex {

class ScopedThrottleBudget {
 public:
  explicit ScopedThrottleBudget(double fraction = 0.5, Duration bound = kThrottleRunBound)
      : budget_(bound, [fraction] { return fraction; }) {
    SetThrottleBudgetForTesting(&budget_);
  }
  ~ScopedThrottleBudget() { SetThrottleBudgetForTesting(nullptr); }
  ScopedThrottleBudget(const ScopedThrottleBudget&) = delete;
  ScopedThrottleBudget& operator=(const ScopedThrottleBudget&) = delete;

 private:
  ThrottleBudget budget_;
};

}  // namespace orvex
