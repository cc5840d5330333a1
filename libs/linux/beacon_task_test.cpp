// RegisterBeaconTask inside the test sandbox (its root is a throwaway overlay, so the unit
// directories can be shaped at will), with a recording systemctl first on PATH.
#include "libs/linux/beacon_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "environments/updater_units.h"
#include "libs/log/logger.h"
#include "libs/log/process_log.h"
#include "libs/tree/agent_tree.h"
#include "tests/support/in_sandbox.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace orvex::testing;
using ::testing::ElementsAre;

constexpr char kUpdater[] = "/opt/orvexagent/bin/orvexagent-updater.bin";
const std::vector<std::string> kAllCalls{"daemon-reload", "enable orvex-agent-updater.timer",
                                         "start orvex-agent-updater.timer"};

std::optional<unsigned> ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The recording systemctl: logs its arguments and where its standard streams lead, prints
// something (which must go nowhere), and fails with status 4 on the arguments in
// /tmp/systemctl.fail.
void InstallRecordingSystemctl() {
  fs::create_directories("/tmp/bin");
  WriteWhole("/tmp/bin/systemctl",
             "#!/bin/sh\n"
             "echo \"$*\" >> /tmp/systemctl.log\n"
             "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
             "echo \"$streams\" >> /tmp/systemctl.stdio\n"
             "echo 'systemctl talking on stdout'\n"
             "[ \"$*\" = \"$(cat /tmp/systemctl.fail 2>/dev/null)\" ] && exit 4\n"
             "exit 0\n");
  ::chmod("/tmp/bin/systemctl", 0755);
}

struct LayoutCase {
  const char* name;
  const char* layout;  // shell commands shaping the machine after the unit directories are gone
  const char* path;    // PATH for the run
  const char* failing_call;
  std::optional<std::string> error;
  const char* unit_dir;  // where the units must be ("" for nowhere)
  std::vector<std::string> calls;
};

TEST(RegisterBeaconTask, UnitDirectoriesAndSystemctl) {
  if (RerunInSandbox()) return;
  InstallRecordingSystemctl();
  const LayoutCase cases[] = {
      {"/usr/lib/systemd without system/", "mkdir /usr/lib/systemd", "/tmp/bin:/usr/bin:/bin", "",
       std::nullopt, "/usr/lib/systemd/system/", kAllCalls},
      {"/usr/lib/systemd/system/ present", "mkdir -p /usr/lib/systemd/system /etc/systemd/system",
       "/tmp/bin:/usr/bin:/bin", "", std::nullopt, "/usr/lib/systemd/system/", kAllCalls},
      {"only /etc/systemd/system/", "mkdir -p /etc/systemd/system", "/tmp/bin:/usr/bin:/bin", "",
       std::nullopt, "/etc/systemd/system/", kAllCalls},
      {"no unit directory",
       "mkdir -p /etc/systemd",
       "/tmp/bin:/usr/bin:/bin",
       "",
       "/usr/lib/systemd/ and /etc/systemd/system/ not available",
       "",
       {}},
      {"unit directory is a file",
       "mkdir /usr/lib/systemd && touch /usr/lib/systemd/system",
       "/tmp/bin:/usr/bin:/bin",
       "",
       "mkdir /usr/lib/systemd/system/: file exists",
       "",
       {}},
      {"systemctl not on PATH",
       "mkdir -p /usr/lib/systemd/system",
       "/tmp/nothing-here",
       "",
       "exec: \"systemctl\": executable file not found in $PATH",
       "/usr/lib/systemd/system/",
       {}},
      {"enable fails",
       "mkdir -p /usr/lib/systemd/system",
       "/tmp/bin:/usr/bin:/bin",
       "enable orvex-agent-updater.timer",
       "exit status 4",
       "/usr/lib/systemd/system/",
       {"daemon-reload", "enable orvex-agent-updater.timer"}},
      {"daemon-reload fails",
       "mkdir -p /usr/lib/systemd/system",
       "/tmp/bin:/usr/bin:/bin",
       "daemon-reload",
       "exit status 4",
       "/usr/lib/systemd/system/",
       {"daemon-reload"}},
  };
  const mode_t old_mask = ::umask(027);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Shell(std::string("rm -rf /usr/lib/systemd /etc/systemd /opt/orvexagent /tmp/systemctl.* && "
                                "mkdir -p /opt/orvexagent/bin && echo updater > ") +
                    kUpdater + " && chmod 0666 " + kUpdater + " && " + c.layout),
              0);
    WriteWhole("/tmp/systemctl.fail", c.failing_call);
    ::setenv("PATH", c.path, 1);

    Status result = RegisterBeaconTask(AgentTree::Real());

    ::setenv("PATH", "/usr/bin:/bin", 1);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().Text();
    }
    EXPECT_EQ(ModeOf(kUpdater), 0700u);
    EXPECT_EQ(ReadWhole(kUpdater), "updater\n");
    EXPECT_EQ(Lines(ReadWhole("/tmp/systemctl.log")), c.calls);
    for (const std::string& streams : Lines(ReadWhole("/tmp/systemctl.stdio"))) {
      EXPECT_EQ(streams, "/dev/null /dev/null /dev/null");
    }
    for (const char* dir : {"/usr/lib/systemd/system/", "/etc/systemd/system/"}) {
      const std::string service = std::string(dir) + "orvex-agent-updater.service";
      const std::string timer = std::string(dir) + "orvex-agent-updater.timer";
      if (std::string(dir) == c.unit_dir) {
        EXPECT_EQ(ReadWhole(service), settings::kUpdaterServiceUnit);
        EXPECT_EQ(ReadWhole(timer), settings::kUpdaterTimerUnit);
        EXPECT_EQ(ModeOf(service), 0640u);
        EXPECT_EQ(ModeOf(timer), 0640u);
        EXPECT_TRUE(fs::is_directory(dir));
      } else {
        EXPECT_FALSE(fs::exists(service)) << service;
        EXPECT_FALSE(fs::exists(timer)) << timer;
      }
    }
  }
  ::umask(old_mask);
}

// A unit directory the installer creates follows the umask but is never open to group or
// others: anyone who could add a unit there could have systemd run anything as root.
TEST(RegisterBeaconTask, CreatesTheUnitDirectoryClosedToOthersWhateverTheUmask) {
  if (RerunInSandbox()) return;
  InstallRecordingSystemctl();
  ::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
  const struct {
    mode_t umask;
    unsigned want;
  } cases[] = {{002, 0755}, {000, 0755}, {027, 0750}};
  for (const auto& c : cases) {
    ASSERT_EQ(Shell(std::string("rm -rf /usr/lib/systemd && mkdir /usr/lib/systemd && "
                                "mkdir -p /opt/orvexagent/bin && touch ") +
                    kUpdater),
              0);
    const mode_t old_mask = ::umask(c.umask);
    ASSERT_TRUE(RegisterBeaconTask(AgentTree::Real()));
    ::umask(old_mask);
    EXPECT_EQ(ModeOf("/usr/lib/systemd/system"), c.want) << "umask " << c.umask;
    EXPECT_EQ(ModeOf("/usr/lib/systemd/system/orvex-agent-updater.service"), 0644u & ~c.umask);
    EXPECT_EQ(ModeOf("/usr/lib/systemd/system/orvex-agent-updater.timer"), 0644u & ~c.umask);
  }
}

// What the log receives while a test runs.
class CapturingWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    text += bytes;
    return bytes.size();
  }
  std::string text;
};

// systemd runs what a unit says as root. A unit file that another user owns, that group or
// others may write, that is a link or a second name of a file elsewhere is replaced whole by a
// new file of root's (what it named untouched), and the log says which and why; root's own
// closed unit is rewritten keeping its bits.
TEST(RegisterBeaconTask, UnitsOthersCouldWriteAreReplacedWholeByRoots) {
  if (RerunInSandbox()) return;
  InstallRecordingSystemctl();
  ::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
  const std::string dir = "/usr/lib/systemd/system/";
  const std::string service = dir + "orvex-agent-updater.service";
  const std::string timer = dir + "orvex-agent-updater.timer";
  // Another user's file on the units' file system, so that a second name of it can be made.
  const std::string victim = "/usr/lib/systemd/victim";
  const struct {
    const char* name;
    const char* plant;  // shell commands shaping the service unit ($u), $v the victim
    unsigned mode;      // of the service unit afterwards
    const char* why;    // in the log record; nullptr: none
  } cases[] = {
      {"another user's, open to all", "echo old > $u && chown 1234:1234 $u && chmod 0666 $u", 0644,
       "it is owned by uid 1234"},
      {"another user's, closed", "echo old > $u && chown 1234:1234 $u && chmod 0600 $u", 0644,
       "it is owned by uid 1234"},
      {"root's, open to its group", "echo old > $u && chown 0:1234 $u && chmod 0660 $u", 0644,
       "it is writable by group or others"},
      {"root's, open to others", "echo old > $u && chmod 0602 $u", 0644, "it is writable by group or others"},
      {"a link to a file elsewhere", "ln -s $v $u", 0644, "it is a symbolic link"},
      {"a second name of a file of root's elsewhere", "chown 0 $v && ln $v $u", 0644, "it has 2 names"},
      {"root's, closed", "echo old > $u && chown 0:1234 $u && chmod 0600 $u", 0600, nullptr},
  };
  auto log = std::make_shared<CapturingWriter>();
  AgentLogger().SetOutput(log);
  AgentLogger().SetFormatter(std::make_shared<TextFormatter>());
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->text.clear();
    ASSERT_EQ(
        Shell("rm -rf /usr/lib/systemd && mkdir -p /opt/orvexagent/bin " + dir + " && touch " + kUpdater +
              " && v=" + victim + " && echo victim > $v && chown 1234 $v && chmod 0666 $v && u=" + service +
              " && " + c.plant),
        0);
    ASSERT_TRUE(RegisterBeaconTask(AgentTree::Real()));
    struct stat st {};
    ASSERT_EQ(::lstat(service.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadWhole(service), settings::kUpdaterServiceUnit);
    EXPECT_EQ(ReadWhole(victim), "victim\n") << "what the unit named is untouched";
    EXPECT_EQ(ModeOf(victim), 0666u);
    if (c.why != nullptr) {
      EXPECT_THAT(log->text, ::testing::HasSubstr("level=warning msg=\"Replacing the unit file " + service +
                                                  " whole: " + c.why + " (unit files must be root's"));
    } else {
      EXPECT_EQ(log->text, "");
    }
    EXPECT_EQ(ModeOf(timer), 0644u);
  }
  ::umask(old_mask);
}

// Rewriting keeps the modes of root's unit files closed to others, and repeats safely.
TEST(RegisterBeaconTask, RewritesExistingUnitsKeepingTheirModes) {
  if (RerunInSandbox()) return;
  InstallRecordingSystemctl();
  ::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
  const std::string dir = "/usr/lib/systemd/system/";
  ASSERT_EQ(Shell("rm -rf " + dir + " && mkdir -p /opt/orvexagent/bin " + dir + " && touch " + kUpdater +
                  " && echo old > " + dir + "orvex-agent-updater.service && chmod 0600 " + dir +
                  "orvex-agent-updater.service && echo old > " + dir +
                  "orvex-agent-updater.timer && chmod 0640 " + dir + "orvex-agent-updater.timer"),
            0);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(RegisterBeaconTask(AgentTree::Real()));
    EXPECT_EQ(ReadWhole(dir + "orvex-agent-updater.service"), settings::kUpdaterServiceUnit);
    EXPECT_EQ(ReadWhole(dir + "orvex-agent-updater.timer"), settings::kUpdaterTimerUnit);
    EXPECT_EQ(ModeOf(dir + "orvex-agent-updater.service"), 0600u);
    EXPECT_EQ(ModeOf(dir + "orvex-agent-updater.timer"), 0640u);
  }
  EXPECT_EQ(Lines(ReadWhole("/tmp/systemctl.log")).size(), 6u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("orvex-agent-updater.service", "orvex-agent-updater.timer"));
}

TEST(RegisterBeaconTask, MissingUpdaterStopsBeforeAnyUnit) {
  if (RerunInSandbox()) return;
  InstallRecordingSystemctl();
  ::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
  Status result = RegisterBeaconTask(AgentTree::Real());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "chmod /opt/orvexagent/bin/orvexagent-updater.bin: no such file or directory");
  EXPECT_FALSE(fs::exists("/usr/lib/systemd/system/orvex-agent-updater.service"));
  EXPECT_FALSE(fs::exists("/tmp/systemctl.log"));

  // A link in the updater's place is not followed: what it names keeps its mode.
  ASSERT_EQ(Shell(std::string("mkdir -p /opt/orvexagent/bin && touch /opt/other && chmod 0644 /opt/other && "
                              "ln -s /opt/other ") +
                  kUpdater),
            0);
  result = RegisterBeaconTask(AgentTree::Real());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "chmod /opt/orvexagent/bin/orvexagent-updater.bin: too many levels of symbolic links");
  EXPECT_EQ(ModeOf("/opt/other"), 0644u);
  EXPECT_FALSE(fs::exists("/tmp/systemctl.log"));
}

// The unit texts: a five-line comment header ending in a bare "#", an empty line, then the
// sections with their keys in order; the service text ends with a line feed, the timer's not.
TEST(UpdaterUnits, TextsHaveTheirLayoutAndContent) {
  struct UnitCase {
    std::string_view text;
    const char* file;
    std::vector<std::string> body;
    bool final_line_feed;
  };
  const UnitCase units[] = {
      {settings::kUpdaterServiceUnit,
       "orvex-agent-updater.service",
       {"[Unit]", "Description=Orvex Agent Updater", "Wants=network-online.target", "", "[Service]",
        "Type=oneshot",
        "ExecStartPre=-/bin/bash -c 'test -f /opt/orvexagent/bin/orvexagent-updater.bin.new && chmod +x "
        "/opt/orvexagent/bin/orvexagent-updater.bin.new && mv --force "
        "/opt/orvexagent/bin/orvexagent-updater.bin.new "
        "/opt/orvexagent/bin/orvexagent-updater.bin'",
        "ExecStart=/opt/orvexagent/bin/orvexagent-updater.bin"},
       true},
      {settings::kUpdaterTimerUnit,
       "orvex-agent-updater.timer",
       {"[Unit]", "Description=Orvex Agent Updater", "Requires=orvex-agent-updater.service", "", "[Timer]",
        "Unit=orvex-agent-updater.service", "OnBootSec=1min", "OnUnitActiveSec=30min",
        "RandomizedDelaySec=300", "", "[Install]", "WantedBy=timers.target"},
       false},
  };
  for (const UnitCase& u : units) {
    SCOPED_TRACE(u.file);
    EXPECT_EQ(u.text, ReadWhole(std::string(ORVEX_SOURCE_DIR) + "/environments/" + u.file));
    EXPECT_EQ(u.text.ends_with('\n'), u.final_line_feed);
    const std::vector<std::string> lines = Lines(std::string(u.text));
    ASSERT_GE(lines.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].starts_with("# ")) << lines[i];
    EXPECT_EQ(lines[4], "#");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()), u.body);
    EXPECT_EQ(u.text.find('\r'), std::string_view::npos);
  }
}

// systemd itself accepts the written units (syntax, and the programs they name exist).
TEST(UpdaterUnits, SystemdAcceptsThem) {
  if (RerunInSandbox()) return;
  InstallRecordingSystemctl();
  ::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
  ASSERT_EQ(Shell(std::string("mkdir -p /opt/orvexagent/bin && cp /bin/true ") + kUpdater), 0);
  ASSERT_TRUE(RegisterBeaconTask(AgentTree::Real()));
  ASSERT_EQ(Shell("mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd"), 0);
  const int status = Shell(
      "cd /usr/lib/systemd/system && /usr/bin/systemd-analyze verify --man=no orvex-agent-updater.service "
      "orvex-agent-updater.timer >/tmp/verify.out 2>&1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadWhole("/tmp/verify.out"), "");
}

}  // namespace
}  // namespace orvex
