// The program's one clock: every wall-clock read and every deliberate wait goes through it,
// so that tests replace it and check the exact sequence of waits instantly.
// The real clock reads the system clock and sleeps; it is safe from any thread.
// SetClockForTesting must be called while no other thread uses the clock.
#pragma once

#include <chrono>

namespace orvex {

using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  /// The current wall-clock time.
  virtual WallTime Now() = 0;
  /// Blocks the calling thread for `d` (test builds may scale it down).
  virtual void Sleep(Duration d) = 0;
};

/// The process-wide clock: the real one unless a test installed another.
Clock& TheClock();

/// Installs `clock` as the process-wide clock; nullptr restores the real one.
void SetClockForTesting(Clock* clock);

/// A long wait as the program applies it: `d` divided by the test build's time divisor. Only the
/// deliberate waits use it (retry pauses, the stall limit, the updater's run limit); limits that
/// guard against a hung peer or command stay as they are in every build.
Duration ScaledLimit(Duration d);

/// A limit that races real work (an attempt, a stall, a command's run): divided like
/// ScaledLimit, but never below `floor` (nor above `d`), so that a loaded test machine does not
/// cut a slow but live exchange short.
Duration ScaledLimit(Duration d, Duration floor);

}  // namespace orvex
