#include "libs/linux/beacon_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "environments/updater_units.h"
#include "libs/linux/program_runner.h"
#include "libs/state/state_file.h"
#include "libs/tree/file_replace.h"

namespace orvex {
namespace {

constexpr std::string_view kSystemdLibDir = "/usr/lib/systemd/";
constexpr std::string_view kLibUnitDir = "/usr/lib/systemd/system/";
constexpr std::string_view kEtcUnitDir = "/etc/systemd/system/";
constexpr std::string_view kServiceUnitName = "orvex-agent-updater.service";
constexpr std::string_view kTimerUnitName = "orvex-agent-updater.timer";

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

}  // namespace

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

  // Unit files are world-readable like every other unit; an existing one keeps its mode.
  const FileMode unit_mode{0644, /*agent_private=*/false, std::nullopt};
  if (auto s = ReplaceFileWhole(*unit_dir + std::string(kServiceUnitName), settings::kUpdaterServiceUnit,
                                unit_mode);
      !s) {
    return s;
  }
  if (auto s =
          ReplaceFileWhole(*unit_dir + std::string(kTimerUnitName), settings::kUpdaterTimerUnit, unit_mode);
      !s) {
    return s;
  }

  for (const auto& argv : {std::vector<std::string>{"systemctl", "daemon-reload"},
                           std::vector<std::string>{"systemctl", "enable", std::string(kTimerUnitName)},
                           std::vector<std::string>{"systemctl", "start", std::string(kTimerUnitName)}}) {
    if (auto s = RunProgram(argv); !s) return s;
  }
  return {};
}

}  // namespace orvex
