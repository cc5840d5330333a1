// A clock for tests: Now() starts at a fixed instant and advances by Sleep(), which records each
// wait and returns at once, or by Advance(), which stands for time spent working (a peer's slow
// answer). Safe from several threads.
#pragma once

#include <mutex>
#include <vector>

#include "libs/base/clock.h"

namespace orvex {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1714979289))) : now_(start) {}

  WallTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  WallTime now_;
  std::vector<Duration> sleeps_;
};

// Installs a FakeClock for the lifetime of the scope.
class ScopedFakeClock {
 public:
  ScopedFakeClock() { SetClockForTesting(&clock_); }
  ~ScopedFakeClock() { SetClockForTesting(nullptr); }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace orvex
