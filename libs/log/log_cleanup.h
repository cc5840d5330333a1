// Clean-up of a rotating log file's backups: too many or too old backups are deleted and
// the rest are gzip-compressed. Backups are named <name>-<UTC time>.<ext>, optionally with
// ".gz" appended, next to the log file. One pass runs on one background worker per log
// file; callers only trigger it. Trigger() and WaitIdle() are safe from any thread.
// Whatever holds a backup's name without being one of this writer's (a file of another user,
// a second name of a file elsewhere, a link, a time later than now) is removed, never kept.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace orvex {

struct BackupPolicy {
  std::string directory;  // where the log file and its backups live
  std::string prefix;     // the log file's name without extension, and "-"
  std::string extension;  // ".log" (may be empty)
  int max_backups = 0;    // 0: no count limit
  Duration max_age{0};    // 0: no age limit
  bool compress = false;
};

/// One pass, as of `now`; all errors are ignored (a failed step is retried next pass).
/// `newest_rotation`, when given, is asked once the backups are listed for the time of the
/// newest rotation so far: a rotation after the pass was asked for names its backup after a
/// later time than `now`, and that backup is still one of ours.
void CleanUpBackups(const BackupPolicy& policy, WallTime now,
                    const std::function<WallTime()>& newest_rotation = nullptr);

/// gzip (default level) of `src` into `dst`, created or cut to length zero with the mode,
/// owner and group of `src`; `src` is deleted once `dst` is complete. On failure the
/// partial `dst` is deleted and `src` stays.
Status CompressFile(const std::string& src, const std::string& dst);

/// The background worker. At most one trigger waits: a trigger that arrives while one is
/// already waiting is dropped.
class LogCleanup {
 public:
  explicit LogCleanup(BackupPolicy policy);
  /// Lets the running and the waiting pass finish, then stops the worker.
  ~LogCleanup();
  LogCleanup(const LogCleanup&) = delete;
  LogCleanup& operator=(const LogCleanup&) = delete;

  /// Asks for a pass as of `now`; starts the worker at the first call.
  void Trigger(WallTime now);
  /// Tells the time a backup is about to be named after; called before the rename that makes
  /// it, so that a pass already running never takes it for one from the future.
  void NoteRotation(WallTime at);
  /// Blocks until no pass is waiting or running.
  void WaitIdle();

 private:
  void Run();

  const BackupPolicy policy_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool pending_ = false;
  bool running_ = false;
  bool stop_ = false;
  WallTime pending_now_;
  WallTime newest_rotation_{};
  std::thread worker_;
};

}  // namespace orvex
