#include "libs/linux/shell_runner.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace orvex {
namespace {

// The one-slot result queue. Caller and worker each hold a reference, so whichever lets go
// last frees it; the worker's put never waits, since nobody else ever fills the slot.
class ResultSlot {
 public:
  void Put(ShellResult result) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
    }
    ready_.notify_one();
  }

  // The result, or nothing once `limit` has passed without one.
  std::optional<ShellResult> TakeWithin(Duration limit) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_for(lock, limit, [this] { return result_.has_value(); })) return std::nullopt;
    return std::move(result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<ShellResult> result_;
};

}  // namespace

ShellResult ExecuteShell(std::string_view command, Duration limit) {
  auto slot = std::make_shared<ResultSlot>();
  try {
    std::thread([slot, line = std::string(command)] { slot->Put(RunShellCommand(line)); }).detach();
  } catch (const std::system_error& e) {
    return {false, Fail(std::string("starting the shell worker: ") + e.what()), ""};
  }
  if (std::optional<ShellResult> result = slot->TakeWithin(limit)) return std::move(*result);
  // The worker and the command run on; the worker's late result lands in the slot and is dropped.
  return {false, Fail("Shell command command '" + std::string(command) + "' timed out"), ""};
}

}  // namespace orvex
