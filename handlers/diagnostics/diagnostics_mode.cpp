#include "handlers/diagnostics/diagnostics_mode.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/check/check_mode.h"
#include "handlers/diagnostics/bundle_texts.h"
#include "handlers/diagnostics/tar_gzip_writer.h"
#include "handlers/diagnostics/tree_listing.h"
#include "libs/base/clock.h"
#include "libs/base/console.h"
#include "libs/base/quoted_text.h"
#include "libs/base/strings.h"
#include "libs/base/time_format.h"
#include "libs/linux/program_runner.h"
#include "libs/tree/agent_paths.h"
#include "libs/tree/tree_file.h"

namespace orvex {
namespace {

/// The most the bundle file may hold.
constexpr int64_t kBundleLimit = 64 * 1024 * 1024;
/// What the uncompressed stream keeps back for the manifest, the last entry; a manifest
/// longer than that is cut.
constexpr int64_t kManifestReserve = 128 * 1024;
constexpr size_t kManifestTextLimit = 120 * 1024;
constexpr size_t kCommandOutputLimit = 256 * 1024;
constexpr Duration kCommandTimeLimit = std::chrono::seconds(15);
constexpr size_t kListingEntryLimit = 20000;
constexpr size_t kShownLimit = 4096;

constexpr std::string_view kUnitNames[] = {"orvex-agent-updater.service", "orvex-agent-updater.timer"};
constexpr std::string_view kUnitDirs[] = {"/usr/lib/systemd/system/", "/etc/systemd/system/"};
constexpr std::string_view kSystemMonitorRoot = "/Applications/orvexagent";

std::string Shown(std::string_view text) { return ShownPeerText(text, kShownLimit); }

// "20261218T121204Z": the bundle's top folder name carries its UTC time without characters
// that file systems or shells treat specially.
std::string CompactUtcTime(WallTime t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(seconds - days);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

// The bundle being assembled: each entry is added when it fits and holds no private key, and
// every step is said on the console and kept for the manifest.
class Bundle {
 public:
  Bundle(TarGzipWriter& writer, std::string top, int fd, bool to_stdout)
      : writer_(writer), top_(std::move(top)), to_stdout_(to_stdout) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) self_ = {st.st_dev, st.st_ino};
  }

  Status Start() {
    if (auto s = writer_.AddDirectory(top_ + "/", 0700); !s) return s;
    Say("wrote " + top_ + "/");
    return {};
  }

  // Adds `content` as `name` (under the top folder).
  Status Add(std::string_view name, std::string_view content) {
    const std::string entry = top_ + "/" + std::string(name);
    if (HoldsPrivateKey(content)) {
      Say("left out " + entry + ": it holds a private key");
      return {};
    }
    const auto size = static_cast<int64_t>(content.size());
    if (!writer_.Fits(entry, size, kManifestReserve)) {
      Say("left out " + entry + ": its " + std::to_string(size) + " bytes would take the bundle past " +
          SizeInMiBOrBytes(kBundleLimit));
      return {};
    }
    if (auto s = writer_.AddFile(entry, content, 0600); !s) return s;
    Say("wrote " + entry + " (" + std::to_string(size) + " bytes)");
    return {};
  }

  // Room left for one more entry's content, with the manifest's share kept back.
  int64_t Room(std::string_view name) const {
    const std::string entry = top_ + "/" + std::string(name);
    int64_t low = 0, high = kBundleLimit;
    while (low < high) {
      const int64_t mid = low + (high - low + 1) / 2;
      if (writer_.Fits(entry, mid, kManifestReserve)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    return low;
  }

  // A file of the machine, copied under files/<its path>, read by the tree's reader.
  Status AddFile(const std::string& path, const AgentTree& tree) {
    const std::string name = "files" + path;
    const std::string entry = top_ + "/" + name;
    struct stat st;
    const bool known = ::lstat(path.c_str(), &st) == 0;
    if (!known && errno == ENOENT) {
      Say("missing " + Shown(path));
      return {};
    }
    if (known && self_ && st.st_dev == self_->first && st.st_ino == self_->second) {
      Say("left out " + entry + ": it is this bundle");
      return {};
    }
    const int64_t room = Room(name);
    if (known && S_ISREG(st.st_mode) && st.st_size > room) {
      Say("left out " + entry + ": its " + std::to_string(st.st_size) + " bytes would take the bundle past " +
          SizeInMiBOrBytes(kBundleLimit));
      return {};
    }
    Result<std::string> content = ReadTreeFile(path, tree, std::max<int64_t>(room, 0));
    if (!content) {
      Say("not read: " + Shown(content.error().Text()));
      return {};
    }
    return Add(name, *content);
  }

  // One line on the console and in the manifest. File names come from the machine: the line is
  // shown escaped (escaping an escaped text again changes nothing).
  void Say(const std::string& line) {
    const std::string shown = Shown(line) + "\n";
    if (to_stdout_) {
      WriteStderr(shown);
    } else {
      WriteStdout(shown);
    }
    manifest_ += shown;
  }

  Status AddManifest() {
    std::string text =
        "# " + top_ + ": what the bundle holds, in order, and what was left out and why\n" + manifest_;
    if (text.size() > kManifestTextLimit) {
      text.resize(kManifestTextLimit);
      text += "\n(manifest cut)\n";
    }
    const std::string entry = top_ + "/manifest.txt";
    if (auto s = writer_.AddFile(entry, text, 0600); !s) return s;
    Say("wrote " + entry + " (" + std::to_string(text.size()) + " bytes)");
    return {};
  }

 private:
  TarGzipWriter& writer_;
  const std::string top_;
  const bool to_stdout_;
  // The bundle's own file, when it lies among those copied (written into the log directory).
  std::optional<std::pair<dev_t, ino_t>> self_;
  std::string manifest_;
};

// The output of a program as the bundle keeps it: what it wrote, then how it ended.
std::string CommandRecord(const std::vector<std::string>& argv) {
  std::string text = "$";
  for (const std::string& a : argv) text += " " + a;
  text += "\n";
  Result<ChildRun> run = RunProgramBounded(argv, kCommandOutputLimit, kCommandTimeLimit);
  if (!run) return text + run.error().Text() + "\n";
  text += run->stdout_text;
  if (!run->stderr_text.empty()) text += "--- standard error\n" + run->stderr_text;
  if (run->output_cut)
    text += "\n(output cut at " + std::to_string(kCommandOutputLimit) + " bytes per stream)\n";
  if (run->timed_out) {
    text += "(stopped after " + FormatDuration(kCommandTimeLimit) + ")\n";
  } else if (Status ended = WaitStatusError(run->wait_status); !ended) {
    text += "(" + ended.error().Text() + ")\n";
  }
  return text;
}

// The log directory's files, the current logs first and then the backups, newest first (their
// names carry the time after the log's name, and '.' sorts after '-').
std::vector<std::string> LogFiles(const std::string& log_dir) {
  std::vector<std::string> names;
  const int fd = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// The bundle's text for /etc/os-release. A link there (as most distributions have) is not
// followed: the file it stands for by convention, /usr/lib/os-release, is read instead.
Status AddOsRelease(Bundle& bundle) {
  const AgentTree etc("/etc", 0);
  struct stat st;
  if (::lstat("/etc/os-release", &st) == 0 && S_ISLNK(st.st_mode)) {
    bundle.Say(
        "not read: /etc/os-release is a symbolic link, not followed; /usr/lib/os-release read in its place");
    Result<std::string> text = ReadTreeFile("/usr/lib/os-release", AgentTree("/usr/lib", 0), 1024 * 1024);
    if (!text) {
      bundle.Say("not read: " + Shown(text.error().Text()));
      return {};
    }
    return bundle.Add("system/os-release", *text);
  }
  Result<std::string> text = ReadTreeFile("/etc/os-release", etc, 1024 * 1024);
  if (!text) {
    bundle.Say("not read: " + Shown(text.error().Text()));
    return {};
  }
  return bundle.Add("system/os-release", *text);
}

Status AddEverything(Bundle& bundle, bool offline) {
  const AgentTree tree = AgentTree::Real();
  if (auto s = bundle.Start(); !s) return s;
  if (auto s = bundle.Add("check.json", CheckJsonText(offline)); !s) return s;
  if (auto s = bundle.Add("build.txt", BuildSettingsText()); !s) return s;
  if (auto s = AddOsRelease(bundle); !s) return s;
  if (auto s = bundle.Add("system/uname.txt", CommandRecord({"uname", "-a"})); !s) return s;
  if (auto s =
          bundle.Add("system/proxy.txt", ProxyVariablesText([](const char* n) { return std::getenv(n); }));
      !s)
    return s;
  for (const std::string_view unit : kUnitNames) {
    const std::vector<std::string> argv = {"systemctl", "status", "--no-pager", "--full", std::string(unit)};
    if (auto s = bundle.Add("systemctl/" + std::string(unit) + ".status", CommandRecord(argv)); !s) return s;
  }
  const std::string listing = TreeListing({tree.Root(), std::string(kSystemMonitorRoot)}, kListingEntryLimit);
  if (auto s = bundle.Add("tree.txt", listing); !s) return s;

  // The files of the tree, never the key: only these names are read, each by the tree's reader,
  // and only from directories no one but root could have changed.
  if (!TreeDirectoryIsTrusted(tree.EtcDir(), tree)) {
    bundle.Say("not read: " + tree.EtcDir() + " (missing, a symbolic link on the way, or not root's)");
  } else {
    for (const std::string& path : {tree.StateFile(), tree.CsrFile(), tree.CertFile(), tree.CaFile()}) {
      if (auto s = bundle.AddFile(path, tree); !s) return s;
    }
  }
  for (const std::string_view unit : kUnitNames) {
    bool found = false;
    for (const std::string_view dir : kUnitDirs) {
      const std::string path = std::string(dir) + std::string(unit);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      found = true;
      if (auto s = bundle.AddFile(path, AgentTree(dir, 0)); !s) return s;
    }
    if (!found) {
      bundle.Say("missing " + std::string(unit) + " (in neither " + std::string(kUnitDirs[0]) + " nor " +
                 std::string(kUnitDirs[1]) + ")");
    }
  }
  const std::string log_dir = tree.LogDir();
  if (!TreeDirectoryIsTrusted(log_dir, tree)) {
    bundle.Say("not read: " + log_dir + " (missing, a symbolic link on the way, or not root's)");
  } else {
    for (const std::string& name : LogFiles(log_dir)) {
      if (auto s = bundle.AddFile(log_dir + name, tree); !s) return s;
    }
  }
  return bundle.AddManifest();
}

// The bundle file, created new: nothing may stand at `path`, not even a link (whose target is
// then never touched); root's and 0600 whatever the umask and the directory's group.
Result<int> CreateBundleFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) {
      struct stat st;
      const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return Fail("refusing " + Shown(path) + ": " +
                  (link ? "a symbolic link stands there" : "something already stands there") +
                  " (the bundle is always a new file)");
    }
    return Fail(Error::FromErrno("open", Shown(path), err));
  }
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::FromErrno("chmod", Shown(path), err));
  }
  return fd;
}

// Removes what was written of a bundle that failed, if `path` still names the file made.
void RemovePartialBundle(const std::string& path, int fd) {
  struct stat ours, there;
  if (::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
      ours.st_ino == there.st_ino) {
    ::unlink(path.c_str());
  }
}

}  // namespace

int RunDiagnosticsMode(std::string_view path, bool offline) {
  const bool to_stdout = path == "-";
  const std::string file(path);
  if (to_stdout && ::isatty(STDOUT_FILENO) == 1) {
    WriteStderr("refusing to write the bundle to a terminal: redirect standard output to a file\n");
    return 1;
  }
  int fd = STDOUT_FILENO;
  if (!to_stdout) {
    Result<int> made = CreateBundleFile(file);
    if (!made) {
      WriteStderr(made.error().Text() + "\n");
      return 1;
    }
    fd = *made;
  }
  const WallTime now = TheClock().Now();
  TarGzipWriter writer(fd, kBundleLimit, now);
  Bundle bundle(writer, "orvexagent-diagnostics-" + CompactUtcTime(now), fd, to_stdout);
  Status added = AddEverything(bundle, offline);
  Result<FinishedArchive> done = added ? writer.Finish() : Result<FinishedArchive>(Fail(added.error()));
  if (done && !to_stdout && ::fsync(fd) != 0) done = Fail(Error::FromErrno("fsync", Shown(file), errno));
  if (!to_stdout) {
    if (!done) RemovePartialBundle(file, fd);
    if (::close(fd) != 0 && done) done = Fail(Error::FromErrno("close", Shown(file), errno));
  }
  if (!done) {
    WriteStderr("the bundle was not written: " + done.error().Text() + "\n");
    return 1;
  }
  const std::string where = to_stdout ? "standard output" : Shown(file);
  bundle.Say("bundle: " + where + " (" + std::to_string(done->size) + " bytes)");
  bundle.Say("sha256: " + done->sha256);
  return 0;
}

}  // namespace orvex
