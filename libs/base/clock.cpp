/*
 * Holds the process-wide clock behind an atomic pointer and divides long waits by the build's time
 * divisor.
 */
#include "libs/base/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "environments/settings.h"

namespace orvex {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  // Scaled here, so callers pass the full wait; scaling it beforehand would divide it twice.
  void Sleep(Duration d) override { std::this_thread::sleep_for(ScaledLimit(d)); }
};

RealClock real_clock;
std::atomic<Clock*> current{&real_clock};

}  // namespace

Clock& TheClock() { return *current.load(std::memory_order_acquire); }

void SetClockForTesting(Clock* clock) {
  current.store(clock ? clock : &real_clock, std::memory_order_release);
}

Duration ScaledLimit(Duration d) { return d / settings::kTestTimeDivisor; }

// With a divisor of 10 and a floor of 5 s, 30 s would become 5 s rather than 3 s, and 2 s would
// stay 2 s.
Duration ScaledLimit(Duration d, Duration floor) { return std::max(ScaledLimit(d), std::min(d, floor)); }

}  // namespace orvex
