#include "libs/linux/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "libs/base/owned_fd.h"

extern char** environ;

namespace orvex {
namespace {

// A close-on-exec pipe whose ends are above the standard descriptors, so that the child's
// redirections never overwrite one of them even when our own stdio was closed.
Status MakePipe(OwnedFd& read_end, OwnedFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe2", errno));
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fds[i]);
    if (moved < 0) {
      ::close(fds[1 - i]);
      return Fail(Error::FromErrno("fcntl", saved));
    }
    fds[i] = moved;
  }
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return {};
}

// posix_spawn's attribute and file-action objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int PrepareSpawn(SpawnSetup& s, const OwnedFd& out_w, const OwnedFd& err_w, bool own_group) {
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = out_w.Get() >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, out_w.Get(), 1)
                          : posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = err_w.Get() >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, err_w.Get(), 2)
                          : posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Close-on-exec covers our own descriptors; this also covers any a library opened without it.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc != 0) return rc;

  // The child starts with no blocked signal and the default action for SIGPIPE, whatever
  // this process (or a test harness) set for itself.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &pipe_only);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group of its own lets a time limit end what the child started too.
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  return rc;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Milliseconds left before `deadline` for poll(2): -1 without one, 0 once it has passed.
int MillisecondsLeft(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Reads every open stream until end-of-file, whichever writes first, keeping at most
// `output_limit` bytes of each (0: all); stops early (run.timed_out) once `deadline` passed.
Status Drain(OwnedFd& out_r, OwnedFd& err_r, size_t output_limit, const Deadline& deadline, ChildRun& run) {
  std::array<char, 65536> chunk;
  while (out_r.Get() >= 0 || err_r.Get() >= 0) {
    const int wait_ms = MillisecondsLeft(deadline);
    if (wait_ms == 0) {
      run.timed_out = true;
      return {};
    }
    std::array<pollfd, 2> fds{pollfd{out_r.Get(), POLLIN, 0}, pollfd{err_r.Get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      OwnedFd& fd = i == 0 ? out_r : err_r;
      std::string& buffer = i == 0 ? run.stdout_text : run.stderr_text;
      ssize_t n = ::read(fd.Get(), chunk.data(), chunk.size());
      if (n > 0) {
        size_t keep = static_cast<size_t>(n);
        if (output_limit > 0 && buffer.size() + keep > output_limit) {
          keep = output_limit - buffer.size();
          run.output_cut = true;
        }
        buffer.append(chunk.data(), keep);
      } else if (n == 0) {
        fd.Close();
      } else if (errno != EINTR && errno != EAGAIN) {
        return Fail(Error::FromErrno("read", errno));
      }
    }
  }
  return {};
}

// Waits for the child to end; with a deadline, kills its process group once the deadline has
// passed (or at once when the streams already ran out of time) and then reaps it.
Result<int> Reap(pid_t pid, const Deadline& deadline, ChildRun& run) {
  int status = 0;
  if (deadline) {
    // The streams' end-of-file normally comes with the exit, so this rarely loops.
    while (!run.timed_out) {
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) return status;
      if (ended < 0 && errno != EINTR) return Fail(Error::FromErrno("wait", errno));
      const int wait_ms = MillisecondsLeft(deadline);
      if (wait_ms == 0) {
        run.timed_out = true;
      } else {
        ::poll(nullptr, 0, std::min(wait_ms, 10));
      }
    }
    ::kill(-pid, SIGKILL);
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait", errno));
  }
  return status;
}

}  // namespace

Result<ChildRun> RunChild(const std::string& path, const std::vector<std::string>& argv,
                          ChildOptions options) {
  OwnedFd out_r, out_w, err_r, err_w;
  if (options.capture_stdout) {
    if (auto made = MakePipe(out_r, out_w); !made) return Fail(made.error());
  }
  if (options.capture_stderr) {
    if (auto made = MakePipe(err_r, err_w); !made) return Fail(made.error());
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Deadline deadline;
  if (options.time_limit > Duration::zero()) deadline = std::chrono::steady_clock::now() + options.time_limit;
  pid_t pid = -1;
  {
    SpawnSetup setup;
    int rc = PrepareSpawn(setup, out_w, err_w, deadline.has_value());
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) return Fail(Error::FromErrno("fork/exec", path, rc));
  }
  // Only the child may hold the write ends, or we would never see end-of-file.
  out_w.Close();
  err_w.Close();

  ChildRun run;
  Status drained = Drain(out_r, err_r, options.output_limit, deadline, run);
  // After a time-out no one reads the streams any more: whatever of the group still holds
  // them is killed by Reap.
  out_r.Close();
  err_r.Close();
  Result<int> status = Reap(pid, deadline, run);
  if (!drained) return Fail(drained.error());
  if (!status) return Fail(status.error());
  run.wait_status = *status;
  return run;
}

std::string SignalName(int signal_number) {
  // The names Go's runtime prints for Linux signals, which our error texts follow.
  static constexpr std::array<const char*, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal_number > 0 && signal_number < static_cast<int>(kNames.size())) return kNames[signal_number];
  return "signal " + std::to_string(signal_number);
}

Status WaitStatusError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(wait_status)));
  }
  if (WIFSIGNALED(wait_status)) return Fail("signal: " + SignalName(WTERMSIG(wait_status)));
  return Fail("exit status " + std::to_string(wait_status));
}

}  // namespace orvex
