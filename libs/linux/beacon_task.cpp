#include "libs/linux/beacon_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "environments/updater_units.h"
#include "libs/linux/program_runner.h"
#include "libs/log/logger.h"
#include "libs/log/process_log.h"
#include "libs/state/state_file.h"
#include "libs/tree/file_replace.h"

namespace orvex {
namespace {

constexpr std::string_view kSystemdLibDir = "/usr/lib/systemd/";
constexpr std::string_view kLibUnitDir = kUnitDirectories[0];
constexpr std::string_view kEtcUnitDir = kUnitDirectories[1];

Result<std::string> ChooseUnitDirectory() {
  if (PathExists(kSystemdLibDir)) return std::string(kLibUnitDir);
  if (PathExists(kEtcUnitDir)) return std::string(kEtcUnitDir);
  return Fail("/usr/lib/systemd/ and /etc/systemd/system/ not available");
}

// The mode is set on the file itself, never on what a link in its place names.
Status SetUpdaterMode(const AgentTree& tree) {
  const std::string updater = tree.UpdaterPath();
  const int fd = ::open(updater.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("chmod", updater, errno));
  const int failed = ::fchmod(fd, 0700) != 0 ? errno : 0;
  ::close(fd);
  if (failed != 0) return Fail(Error::FromErrno("chmod", updater, failed));
  return {};
}

// A unit file is root's: a new file gets 0644 as reduced by the umask, a root's unit closed to
// others is rewritten keeping its bits, and any other (another user's, open, a link, a second
// name) is replaced whole by a new file of root's, never kept, changed in place or written
// through; that is said in the log.
Status WriteUnitFile(const std::string& path, std::string_view text) {
  FileMode mode{0644, /*agent_private=*/true, std::nullopt};
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (const std::string why = UntrustedUnitReason(st); !why.empty()) {
      AgentLogger().Write(Level::kWarning, "Replacing the unit file " + path + " whole: " + why +
                                               " (unit files must be root's and closed to group and others)");
      // The replaced file lends nothing: the bits are a new file's.
      mode.exact = mode.new_mode & ~CurrentUmask();
    }
  }
  return ReplaceFileWhole(path, text, mode);
}

}  // namespace

// Systemd runs what a unit says as root, so a unit that anyone but root could have written, or
// could still write, is not ours to keep (its owner could add an ExecStartPre= after the
// installation).
std::string UntrustedUnitReason(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != 0) return "it is owned by uid " + std::to_string(st.st_uid);
  if (st.st_nlink > 1) return "it has " + std::to_string(st.st_nlink) + " names";
  if ((st.st_mode & 022) != 0) return "it is writable by group or others";
  return {};
}

Status RegisterBeaconTask(const AgentTree& tree) {
  // systemd runs the updater as root: only its owner may read, write or run it.
  if (auto s = SetUpdaterMode(tree); !s) return s;

  auto unit_dir = ChooseUnitDirectory();
  if (!unit_dir) return Fail(unit_dir.error());
  // Whatever the umask, a new unit directory is closed to group and others: anyone who could
  // add a unit there could have systemd run anything as root.
  if (!PathExists(*unit_dir) && ::mkdir(unit_dir->c_str(), 0755) != 0) {
    return Fail(Error::FromErrno("mkdir", *unit_dir, errno));
  }

  if (auto s = WriteUnitFile(*unit_dir + std::string(kServiceUnitName), settings::kUpdaterServiceUnit); !s) {
    return s;
  }
  if (auto s = WriteUnitFile(*unit_dir + std::string(kTimerUnitName), settings::kUpdaterTimerUnit); !s)
    return s;

  for (const auto& argv : {std::vector<std::string>{"systemctl", "daemon-reload"},
                           std::vector<std::string>{"systemctl", "enable", std::string(kTimerUnitName)},
                           std::vector<std::string>{"systemctl", "start", std::string(kTimerUnitName)}}) {
    if (auto s = RunProgram(argv); !s) return s;
  }
  return {};
}

}  // namespace orvex
