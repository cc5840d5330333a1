/*
 * Examines an installation's tree, state, identity, key, certificate, updater and units, turns
 * each finding into one line, and derives a status and exit code from the lines. CheckMachine runs
 * the checks in a fixed order because later ones lean on earlier results: the state and the parts
 * found decide whether an absent file is a fault, and the key read by one check is compared with
 * the certificate by the next. Two probe threads run meanwhile and are joined before their answers
 * are read. Paths, program runner and probe come in through CheckedMachine, and the finished
 * report is rendered as JSON or aligned text.
 */
#include "handlers/check/machine_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "environments/settings.h"
#include "environments/updater_units.h"
#include "libs/base/clock.h"
#include "libs/base/json_writer.h"
#include "libs/base/strings.h"
#include "libs/linux/beacon_task.h"
#include "libs/linux/machine_identity.h"
#include "libs/linux/program_runner.h"
#include "libs/state/state_file.h"
#include "libs/tree/agent_paths.h"
#include "libs/tree/tree_file.h"

namespace orvex {
namespace {

// The updater is a program of some MiB; anything far larger is not the installer's.
constexpr int64_t kUpdaterReadLimit = int64_t{512} * 1024 * 1024;
// A unit file is a few hundred bytes.
constexpr int64_t kUnitReadLimit = 64 * 1024;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any lstat
// failure, not just a missing file, reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Appends in first-seen order and skips what the list already holds: {a, b} with {b, c} added
// becomes {a, b, c}. The search is linear, which suits the short lists used here.
void AddOnce(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const std::string& item : more) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
}

std::string Utc(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm broken_down {};
  ::gmtime_r(&seconds, &broken_down);
  // The format yields 20 characters for a four-digit year, such as 1970-01-01T00:00:00Z for time
  // zero, so 32 bytes leave room for the terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken_down);
  return text;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so
  // a regular file's 0100644 prints as 0644. The largest value, 7777, fits the buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A detail is one line, whatever a file or a peer put into the texts it quotes.
CheckLine Line(std::string name, CheckResult result, std::string detail) {
  // Each line break character becomes one space, so the text report keeps one row per check; a CR
  // LF pair leaves two spaces.
  std::replace_if(
      detail.begin(), detail.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return CheckLine{std::move(name), result, std::move(detail)};
}

// What the machine holds of the agent besides its state: the key and certificate files, the
// updater, the units. Logs alone (a run that stopped early) are not an installation.
std::vector<std::string> AgentParts(const CheckedMachine& machine) {
  const AgentTree& tree = machine.tree;
  std::vector<std::string> parts;
  for (const std::string& path : {tree.CsrFile(), tree.KeyFile(), tree.CertFile(), tree.CaFile(),
                                  tree.UpdaterPath(), tree.StagedUpdaterPath()}) {
    if (Exists(path)) parts.push_back(path);
  }
  // The directory and the unit name are joined without a separator, so each entry of
  // unit_directories has to end in a slash.
  for (const std::string& dir : machine.unit_directories) {
    for (std::string_view name : {kServiceUnitName, kTimerUnitName}) {
      if (Exists(dir + std::string(name))) parts.push_back(dir + std::string(name));
    }
  }
  return parts;
}

// The tree as a run would find it: every directory a run prepares (log/, etc/ and the
// companions' directories in it, bin/ with its staged update), judged by the repair's own rules.
CheckLine CheckTree(const CheckedMachine& machine) {
  const AgentTree& tree = machine.tree;
  if (!Exists(tree.Root())) return Line("tree", CheckResult::kSkip, "no " + tree.Root());
  std::vector<std::string> directories = {tree.LogDir(), tree.EtcDir()};
  // The companions' directories are listed only when etc/ itself passes the trust test. Otherwise
  // just log/ and etc/ go to the inspection below, and that inspection decides what is reported.
  if (TreeDirectoryIsTrusted(tree.EtcDir(), tree)) {
    std::error_code ignored;
    std::vector<std::string> inner;
    for (const auto& entry : std::filesystem::directory_iterator(tree.EtcDir(), ignored)) {
      struct stat st;
      const std::string path = entry.path().string();
      // lstat keeps symbolic links out, since a link to a directory is not S_ISDIR here.
      // Directories of another user are not descended into either.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == tree.Owner()) {
        inner.push_back(path + "/");
      }
    }
    // Directory iteration has no defined order; sorting makes the report name the same findings in
    // the same order on every run.
    std::sort(inner.begin(), inner.end());
    directories.insert(directories.end(), inner.begin(), inner.end());
  }
  DirectoryInspection all;
  const auto add = [&all](const DirectoryInspection& seen) {
    AddOnce(all.open_directories, seen.open_directories);
    AddOnce(all.open_files, seen.open_files);
    AddOnce(all.removed, seen.removed);
  };
  for (const std::string& dir : directories) {
    // The first directory that cannot be inspected ends the check with its error, and repairs
    // collected from earlier directories are not reported.
    auto seen = InspectAgentDirectory(dir, tree);
    if (!seen) return Line("tree", CheckResult::kFail, seen.error().Text());
    add(*seen);
  }
  auto bin = InspectUpdaterDirectory(tree);
  if (!bin) return Line("tree", CheckResult::kFail, bin.error().Text());
  add(*bin);

  std::vector<std::string> repairs;
  if (!all.open_directories.empty() || !all.open_files.empty()) {
    std::vector<std::string> open = all.open_directories;
    AddOnce(open, all.open_files);
    repairs.push_back("close " + JoinNames(open) + " to group and others");
  }
  if (!all.removed.empty()) repairs.push_back("remove " + JoinNames(all.removed) + " (not the owner's own)");
  if (!repairs.empty()) {
    // The phrases join into one sentence, for example "a run would close A, B to group and others,
    // remove C (not the owner's own)". Pending repairs are a warning because a run would carry
    // them out itself.
    return Line("tree", CheckResult::kWarn, "a run would " + JoinNames(repairs));
  }
  return Line("tree", CheckResult::kOk, tree.Root() + " as a run leaves it");
}

struct StateFound {
  CheckLine line;
  // Kept apart from the state value so that a refused state file still counts as a sign of
  // enrolment, which makes a missing key, updater or unit a failure instead of a skip.
  bool present = false;  // a state file (believed or not) stands there
  std::optional<AgentState> state;
};

StateFound CheckState(const CheckedMachine& machine, const std::vector<std::string>& parts) {
  const AgentTree& tree = machine.tree;
  const std::string path = tree.StateFile();
  struct stat st;
  // Only ENOENT means there is no state. Any other lstat failure goes on to the checks below,
  // whose results all mark the state as present.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (!parts.empty()) {
      return {Line("state", CheckResult::kFail,
                   "no " + path + ", but the agent's " + JoinNames(parts) + " are there"),
              false, std::nullopt};
    }
    return {Line("state", CheckResult::kSkip, "no " + path + ": this machine is not enrolled"), false,
            std::nullopt};
  }
  // The directory is judged before the file is opened: in a directory that fails this test the
  // contents are no evidence about the agent, so they are not even read.
  if (!TreeDirectoryIsTrusted(tree.EtcDir(), tree)) {
    return {Line("state", CheckResult::kFail,
                 "not read: " + tree.EtcDir() + " is not a directory of the tree's owner"),
            true, std::nullopt};
  }
  auto state = ReadState(tree);
  if (!state)
    return {Line("state", CheckResult::kFail, "not believed: " + state.error().Text()), true, std::nullopt};
  // A state without an identifier is handed on as nullopt, so the identity check says "none
  // stored" instead of comparing against an empty string.
  if (state->machine_id.empty()) {
    return {Line("state", CheckResult::kFail, "no MachineID stored (a run would enrol this machine anew)"),
            true, std::nullopt};
  }
  const std::string detail = "MachineID " + state->machine_id + ", Enabled " +
                             (state->enabled ? "true" : "false") + ", Name " + state->name +
                             ", UpdateChannel " + state->update_channel;
  return {Line("state", CheckResult::kOk, detail), true, *state};
}

// Compares the stored identifier with the one derived just now. A failed derivation is a fault
// only when a state exists to compare with; on a machine without a believed state it is merely
// skipped.
CheckLine CheckIdentity(const std::optional<AgentState>& state, const Result<std::string>& derived) {
  if (!derived) {
    return Line("identity", state ? CheckResult::kFail : CheckResult::kSkip,
                "the machine identifier cannot be derived: " + derived.error().Text());
  }
  if (!state) return Line("identity", CheckResult::kSkip, "derived " + *derived + ", none stored");
  if (state->machine_id != *derived) {
    return Line(
        "identity", CheckResult::kFail,
        "stored " + state->machine_id + ", derived now " + *derived +
            ": this is not the machine that enrolled (cloned image, new network card or renamed host)");
  }
  return Line("identity", CheckResult::kOk, *derived + ", as stored");
}

struct KeyFound {
  CheckLine line;
  // Set even when the key's line is a failure, for example because of its mode, so that the
  // certificate can still be compared with it. CheckMachine wipes the text after that comparison.
  std::optional<std::string> key_pem;  // the key, when it could be read
};

// Tests run from the file outwards: presence, readability, mode, type and size, then the match
// with the request and the certificate. The first failure becomes the line and the rest are not
// tried.
KeyFound CheckKey(const AgentTree& tree, bool enrolled) {
  const std::string path = tree.KeyFile();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return {Line("key", enrolled ? CheckResult::kFail : CheckResult::kSkip, "no " + path), std::nullopt};
  }
  auto key = ReadTreeFile(path, tree);
  if (!key) return {Line("key", CheckResult::kFail, key.error().Text()), std::nullopt};
  KeyFound found{Line("key", CheckResult::kOk, ""), std::move(*key)};
  // The comparison is exact and covers the special bits too, so 0400 and 04600 are refused as well
  // as 0644.
  if ((st.st_mode & 07777) != 0600) {
    found.line = Line("key", CheckResult::kFail, path + " has mode " + OctalMode(st.st_mode) + ", not 0600");
    return found;
  }
  auto facts = DescribePrivateKey(*found.key_pem);
  if (!facts) {
    found.line = Line("key", CheckResult::kFail, path + ": " + facts.error().Text());
    return found;
  }
  if (facts->type != "RSA" || facts->bits != 4096) {
    found.line = Line("key", CheckResult::kFail,
                      path + " is " + facts->type + " " + std::to_string(facts->bits) + ", not RSA 4096");
    return found;
  }
  std::string detail = path + ": RSA 4096, mode 0600";
  auto csr = ReadTreeFile(tree.CsrFile(), tree);
  if (!csr) {
    found.line = Line("key", CheckResult::kFail, csr.error().Text());
    return found;
  }
  auto csr_matches = RequestIsForKey(*csr, *found.key_pem);
  // Two outcomes share this branch: the comparison could not be made, where its error text is
  // appended, or it was made and the answer is no.
  if (!csr_matches || !*csr_matches) {
    found.line = Line(
        "key", CheckResult::kFail,
        tree.CsrFile() + " is not for this key" + (csr_matches ? "" : ": " + csr_matches.error().Text()));
    return found;
  }
  detail += ", matches " + tree.CsrFile();
  // A missing certificate is no fault of the key. CheckCertificate reports it, because whether it
  // should be there depends on the state.
  if (Exists(tree.CertFile())) {
    auto pem = ReadTreeFile(tree.CertFile(), tree);
    // A certificate that cannot be read is turned into a failed comparison carrying the read
    // error, so one branch below handles both cases.
    auto pem_matches = pem ? CertifiesKey(*pem, *found.key_pem) : Result<bool>(Fail(pem.error()));
    if (!pem_matches || !*pem_matches) {
      found.line = Line(
          "key", CheckResult::kFail,
          tree.CertFile() + " is not for this key" + (pem_matches ? "" : ": " + pem_matches.error().Text()));
      return found;
    }
    detail += " and " + tree.CertFile();
  }
  found.line = Line("key", CheckResult::kOk, detail);
  return found;
}

struct CertificateFound {
  CheckLine line;
  std::optional<CertificateFacts> facts;
  // Meaningful only when facts is set; the early returns leave it at 0, and CheckMachine copies it
  // to the report only together with the facts.
  int days_left = 0;
};

// An absent certificate is judged by the state: without a believed state it is skipped, with one
// that is not enabled it is a warning, and with an enabled one it is a failure. A present
// certificate is judged on its own merits, whatever the state says.
CertificateFound CheckCertificate(const AgentTree& tree, const std::optional<AgentState>& state,
                                  const std::optional<std::string>& key_pem) {
  const std::string path = tree.CertFile();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (!state) return {Line("certificate", CheckResult::kSkip, "no " + path), std::nullopt, 0};
    if (!state->enabled) {
      return {Line("certificate", CheckResult::kWarn, "no " + path + ": not yet activated by the backend"),
              std::nullopt, 0};
    }
    return {Line("certificate", CheckResult::kFail,
                 "no " + path + ", but the state says the backend activated this machine"),
            std::nullopt, 0};
  }
  auto pem = ReadTreeFile(path, tree);
  if (!pem) return {Line("certificate", CheckResult::kFail, pem.error().Text()), std::nullopt, 0};
  auto facts = DescribeFirstCertificate(*pem);
  if (!facts)
    return {Line("certificate", CheckResult::kFail, path + ": " + facts.error().Text()), std::nullopt, 0};
  // The clock is read once, so the validity tests and the count of days left refer to the same
  // instant.
  const auto now = TheClock().Now();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(facts->not_after - now).count();
  // Whole days: a certificate that ends in 30 days and some hours has 30 left, one that ended
  // yesterday -1.
  CertificateFound found{Line("certificate", CheckResult::kOk, ""), *facts, static_cast<int>(left / 86400)};
  const std::string what = "subject " + facts->subject + ", issuer " + facts->issuer + ", valid " +
                           Utc(facts->not_before) + " to " + Utc(facts->not_after);
  // Only the line is replaced. The facts and days left stay in the returned value, so the JSON
  // report still describes a certificate that failed, such as an expired one.
  const auto fail = [&](const std::string& why) {
    found.line = Line("certificate", CheckResult::kFail, why + " (" + what + ")");
    return found;
  };
  // The start of the validity period is included and its end is not: at exactly not_after the
  // certificate already counts as expired.
  if (now < facts->not_before) return fail(path + " is not yet valid");
  if (now >= facts->not_after) return fail(path + " expired at " + Utc(facts->not_after));
  // Without a readable key there is nothing to compare with, and the key line already carries that
  // failure, so the remaining certificate tests go on.
  if (key_pem) {
    auto matches = CertifiesKey(*pem, *key_pem);
    if (!matches || !*matches) return fail(path + " is not for " + tree.KeyFile());
  }
  auto chain = ReadTreeFile(tree.CaFile(), tree);
  if (!chain) return fail(path + " cannot be checked against its chain: " + chain.error().Text());
  if (auto chained = CheckChainedBy(*pem, *chain); !chained) {
    return fail(path + " is not chained by " + tree.CaFile() + ": " + chained.error().Text());
  }
  const std::string days = std::to_string(found.days_left) + " days left";
  // The limit itself still warns, so with exactly kCertificateWarningDays whole days left the line
  // is a warning and with one more it is ok. Negative counts do not get here, as expired
  // certificates returned above.
  if (found.days_left <= kCertificateWarningDays) {
    found.line = Line("certificate", CheckResult::kWarn, path + " expires soon, " + days + " (" + what + ")");
    return found;
  }
  found.line = Line("certificate", CheckResult::kOk, what + ", " + days);
  return found;
}

// Hashes the file chunk by chunk, so the updater is not held in memory as a whole. The caller has
// to look at `read` first: when it holds an error, the returned text is empty and the size covers
// at most the part that was read.
std::string Sha256Hex(const std::string& path, const AgentTree& tree, int64_t& size, Status& read) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    read = Fail("sha256: cannot start the digest");
    return {};
  }
  size = 0;
  read = ReadTreeFileChunks(path, tree, kUpdaterReadLimit, [&](std::string_view chunk) {
    // The size is summed from the hashed chunks instead of taken from lstat, so the reported byte
    // count and digest describe the same bytes.
    size += static_cast<int64_t>(chunk.size());
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
  });
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!read || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xa7 gives "a" and then "7", so a 32-byte SHA-256
    // digest becomes 64 lower-case characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

CheckLine CheckUpdater(const AgentTree& tree, bool enrolled) {
  const std::string path = tree.UpdaterPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Line("updater", enrolled ? CheckResult::kFail : CheckResult::kSkip, "no " + path);
  }
  int64_t size = 0;
  Status read;
  const std::string sha256 = Sha256Hex(path, tree, size, read);
  if (!read) return Line("updater", CheckResult::kFail, read.error().Text());
  const std::string what = std::to_string(size) + " bytes, SHA-256 " + sha256;
  // The hash is computed before the mode is judged, so that the failure line can also say which
  // updater stands there.
  if ((st.st_mode & 07777) != 0700) {
    return Line("updater", CheckResult::kFail,
                path + " has mode " + OctalMode(st.st_mode) + ", not 0700 (" + what + ")");
  }
  return Line("updater", CheckResult::kOk, path + ": " + what);
}

// Every copy of the unit `name` in the unit directories, in the installer's order of them.
std::vector<std::string> FindUnit(const CheckedMachine& machine, std::string_view name) {
  std::vector<std::string> found;
  for (const std::string& dir : machine.unit_directories) {
    if (Exists(dir + std::string(name))) found.push_back(dir + std::string(name));
  }
  return found;
}

// Returns what was printed, trimmed of its line end, and leaves the run's status in `ran`. Callers
// look at the text first, because systemctl is-enabled exits non-zero for a disabled timer while
// still printing the word.
std::string SystemctlAnswer(const CheckedMachine& machine, std::string_view verb, Status& ran) {
  std::string out;
  ran = machine.run_program({"systemctl", std::string(verb), std::string(kTimerUnitName)}, &out);
  return std::string(Trim(out, " \t\r\n"));
}

// Both units present, each copy one the installer would keep (systemd runs what it says as
// root) and, where it differs from what this installer writes, named; then systemd's view of
// the timer. A copy in each directory is judged twice: systemd prefers /etc's.
CheckLine CheckUnits(const CheckedMachine& machine, bool enrolled) {
  const std::vector<std::string> services = FindUnit(machine, kServiceUnitName);
  const std::vector<std::string> timers = FindUnit(machine, kTimerUnitName);
  // Skipped only when both units are absent and nothing else points to an enrolment. If just one
  // of them is absent, the check fails and names it.
  if (services.empty() && timers.empty() && !enrolled) return Line("units", CheckResult::kSkip, "no units");
  std::vector<std::string> missing;
  if (services.empty()) missing.push_back(std::string(kServiceUnitName));
  if (timers.empty()) missing.push_back(std::string(kTimerUnitName));
  if (!missing.empty()) {
    return Line("units", CheckResult::kFail,
                JoinNames(missing) + " in none of " + JoinNames(machine.unit_directories));
  }
  // Differences are collected rather than returned at once, because a timer that is not enabled is
  // the graver finding and has to win over this warning.
  std::vector<std::string> differ;
  std::vector<std::string> directories;
  for (const auto& [paths, text] :
       {std::pair{services, machine.service_text}, std::pair{timers, machine.timer_text}}) {
    for (const std::string& path : paths) {
      const size_t slash = path.rfind('/');
      AddOnce(directories, {path.substr(0, slash + 1)});
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) {
        // A unit that others could change ends the check before its content is compared: matching
        // text now would say nothing about what systemd reads later.
        if (const std::string why = UntrustedUnitReason(st); !why.empty()) {
          return Line("units", CheckResult::kFail,
                      path + ": " + why + " (unit files must be root's and closed to group and others)");
        }
      }
      // ReadTreeFile works in terms of a tree, so the unit's own directory is passed as the root
      // of one, without its trailing slash. For /etc/systemd/system/x.timer that root is
      // /etc/systemd/system.
      auto content = ReadTreeFile(path, AgentTree(path.substr(0, slash), 0), kUnitReadLimit);
      if (!content) return Line("units", CheckResult::kFail, content.error().Text());
      if (*content != text) differ.push_back(path);
    }
  }
  Status enabled_ran;
  const std::string enabled = SystemctlAnswer(machine, "is-enabled", enabled_ran);
  Status active_ran;
  std::string active = SystemctlAnswer(machine, "is-active", active_ran);
  // The active state is reported but never decides the result. With no output the text falls back
  // to the run's error, or to "unknown" if the run itself succeeded.
  if (active.empty()) active = active_ran ? "unknown" : active_ran.error().Text();
  // Only the exact word "enabled" passes; other answers of systemctl, such as "disabled", "masked"
  // or "enabled-runtime", fail and are quoted in the detail.
  if (enabled != "enabled") {
    std::string why = enabled.empty() ? (enabled_ran ? "no answer" : enabled_ran.error().Text()) : enabled;
    return Line("units", CheckResult::kFail,
                std::string(kTimerUnitName) + " is not enabled (systemctl is-enabled: " + why +
                    "; is-active: " + active + ")");
  }
  const std::string state = "timer enabled, " + active;
  if (!differ.empty()) {
    return Line("units", CheckResult::kWarn,
                JoinNames(differ) + " differ from what this installer writes (" + state + ")");
  }
  return Line("units", CheckResult::kOk,
              "in " + JoinNames(directories) + " as this installer writes them, " + state);
}

// An empty error means that an HTTP answer arrived, and only then is the status looked at. 200 is
// ok, 429 and 503 are warnings because the server is reachable but holding requests off, and
// everything else, redirects included, is a failure.
CheckLine JudgeProbe(const std::string& name, const std::string& url, const ProbeAnswer& answer) {
  if (answer.error.empty()) {
    const std::string status = std::to_string(answer.status);
    if (answer.status == 200) return Line(name, CheckResult::kOk, url + " answered 200");
    if (answer.status == 429 || answer.status == 503) {
      return Line(name, CheckResult::kWarn, url + " answered " + status + ": throttled");
    }
    return Line(name, CheckResult::kFail, url + " answered " + status);
  }
  // A TLS failure is named as such: its cure (the trust store, a proxy) differs from a network's.
  const std::string& error = answer.error;
  // The kind of failure is told from the error text alone. The search is case-sensitive, so the
  // words have to appear exactly as written here.
  const bool tls = error.find("SSL") != std::string::npos || error.find("TLS") != std::string::npos ||
                   error.find("certificate") != std::string::npos || error.find("x509") != std::string::npos;
  return Line(name, CheckResult::kFail, (tls ? "TLS failure: " : "") + error);
}

// Reduces the lines to one status, the worst finding winning: one failure and two warnings give
// "broken". On a machine without signs of an enrolment, a backend that cannot be reached still
// gives "not-enrolled", while a failed tree check there gives "broken".
std::pair<std::string, int> Verdict(const std::vector<CheckLine>& checks, bool enrolled_or_parts) {
  bool local_fail = false;
  bool any_fail = false;
  bool any_warn = false;
  for (const CheckLine& check : checks) {
    // The probes are recognised by the names CheckMachine gives their lines. Renaming one there
    // without changing it here would make its failure count as a local one.
    const bool probe = check.name == "backend" || check.name == "download";
    any_fail = any_fail || check.result == CheckResult::kFail;
    any_warn = any_warn || check.result == CheckResult::kWarn;
    local_fail = local_fail || (!probe && check.result == CheckResult::kFail);
  }
  // The probes say nothing about whether this machine is enrolled.
  if (!enrolled_or_parts && !local_fail) return {"not-enrolled", kCheckNotEnrolled};
  if (any_fail) return {"broken", kCheckBroken};
  if (any_warn) return {"degraded", kCheckDegraded};
  return {"healthy", kCheckHealthy};
}

}  // namespace

std::string_view CheckResultName(CheckResult result) {
  switch (result) {
    case CheckResult::kOk:
      return "ok";
    case CheckResult::kWarn:
      return "warn";
    case CheckResult::kFail:
      return "fail";
    case CheckResult::kSkip:
      return "skip";
  }
  // Reached only by a value outside the enumerators, which is then reported as a failure rather
  // than as something harmless.
  return "fail";
}

CheckedMachine CheckedMachine::Real() {
  // The order matters: the first URL is taken as the backend's and the second as the download's.
  // With fewer than two, at() throws.
  const std::vector<std::string> urls = ConnectivityUrls();
  CheckedMachine machine{
      .tree = AgentTree::Real(),
      .unit_directories = {},
      .service_text = settings::kUpdaterServiceUnit,
      .timer_text = settings::kUpdaterTimerUnit,
      .derive_machine_id = GetMachineEntropy,
      .run_program = [](const std::vector<std::string>& argv,
                        std::string* out) { return RunProgram(argv, out); },
      .backend_url = urls.at(0),
      .download_url = urls.at(1),
      .probe = [](const std::string& url) { return ProbeOnce(url, kProbeLimit); },
  };
  // The order of kUnitDirectories is kept, and with it the order in which copies of a unit are
  // found and named.
  for (std::string_view dir : kUnitDirectories) machine.unit_directories.emplace_back(dir);
  return machine;
}

CheckReport CheckMachine(const CheckedMachine& machine, bool offline) {
  // The probes wait on the network while the machine is looked at.
  ProbeAnswer backend;
  // Both answers are declared before the threads, which write to them by reference, and each
  // thread touches only its own. Nothing may read them until the joins below.
  ProbeAnswer download;
  std::thread backend_probe;
  std::thread download_probe;
  if (!offline) {
    backend_probe = std::thread([&] { backend = machine.probe(machine.backend_url); });
    download_probe = std::thread([&] { download = machine.probe(machine.download_url); });
  }

  CheckReport report;
  const std::vector<std::string> parts = AgentParts(machine);
  report.checks.push_back(CheckTree(machine));
  StateFound state = CheckState(machine, parts);
  report.checks.push_back(state.line);
  const Result<std::string> derived = machine.derive_machine_id();
  // A failed derivation leaves the report's field unset, which the JSON shows as null; the reason
  // is in the identity line.
  if (derived) report.derived_machine_id = *derived;
  if (state.state) {
    report.state = state.state;
    report.stored_machine_id = state.state->machine_id;
  }
  report.checks.push_back(CheckIdentity(state.state, derived));
  // Deliberately broad: a refused state file, or a single leftover such as a key, is enough. From
  // here on a missing key, updater or unit is a failure instead of a skip.
  const bool enrolled = state.present || !parts.empty();
  KeyFound key = CheckKey(machine.tree, enrolled);
  report.checks.push_back(key.line);
  CertificateFound certificate = CheckCertificate(machine.tree, state.state, key.key_pem);
  // The certificate check was the last user of the key, so its text is overwritten here, before
  // the remaining checks run programs and wait for the network.
  if (key.key_pem) OPENSSL_cleanse(key.key_pem->data(), key.key_pem->size());
  report.checks.push_back(certificate.line);
  if (certificate.facts) {
    report.certificate = certificate.facts;
    report.certificate_days_left = certificate.days_left;
  }
  report.checks.push_back(CheckUpdater(machine.tree, enrolled));
  report.checks.push_back(CheckUnits(machine, enrolled));

  // With -offline the threads were never started and are not joinable, and join() on such a thread
  // would throw. The joins also make the answers written by the threads visible to this one.
  if (backend_probe.joinable()) backend_probe.join();
  if (download_probe.joinable()) download_probe.join();
  if (offline) {
    report.checks.push_back(Line("backend", CheckResult::kSkip, "not probed (-offline)"));
    report.checks.push_back(Line("download", CheckResult::kSkip, "not probed (-offline)"));
  } else {
    report.checks.push_back(JudgeProbe("backend", machine.backend_url, backend));
    report.checks.push_back(JudgeProbe("download", machine.download_url, download));
  }
  std::tie(report.status, report.exit_status) = Verdict(report.checks, enrolled);
  return report;
}

std::string CheckReportJson(const CheckReport& report) {
  // The result is already JSON, either a quoted string or the bare word null, so it has to go in
  // through Raw; String would quote it a second time.
  const auto optional_string = [](const std::optional<std::string>& value) {
    return value ? JsonString(*value) : std::string("null");
  };
  std::string certificate = "null";
  if (report.certificate) {
    certificate = JsonObjectWriter()
                      .String("subject", report.certificate->subject)
                      .String("issuer", report.certificate->issuer)
                      .String("not_before", Utc(report.certificate->not_before))
                      .String("not_after", Utc(report.certificate->not_after))
                      .Raw("days_left", std::to_string(report.certificate_days_left))
                      .Finish();
  }
  std::string checks = "[";
  for (const CheckLine& check : report.checks) {
    // The text starts as "[", so a length above 1 means an element has been written and a comma is
    // due. With no checks the result is "[]".
    if (checks.size() > 1) checks += ",";
    checks += JsonObjectWriter()
                  .String("name", check.name)
                  .String("result", CheckResultName(check.result))
                  .String("detail", check.detail)
                  .Finish();
  }
  checks += "]";
  return JsonObjectWriter()
      .String("version", settings::kAgentShortSha)
      .String("status", report.status)
      .Raw("stored_machine_id", optional_string(report.stored_machine_id))
      .Raw("derived_machine_id", optional_string(report.derived_machine_id))
      .Raw("state", report.state ? StateToJson(*report.state) : "null")
      .Raw("certificate", certificate)
      .Raw("checks", checks)
      .Finish();
}

std::string CheckReportText(const CheckReport& report) {
  // The longest name sets the column. With "certificate" at 11 characters, "tree" gets 11 - 4 + 2
  // = 9 spaces, so two spaces follow even the longest name.
  size_t width = 0;
  for (const CheckLine& check : report.checks) width = std::max(width, check.name.size());
  std::string out;
  for (const CheckLine& check : report.checks) {
    std::string result(CheckResultName(check.result));
    // The result column is 6 wide: "ok" is followed by four spaces and "fail" by two. A result
    // name longer than 6 would make the unsigned subtraction wrap, so a new name has to stay
    // within that.
    out += check.name + std::string(width - check.name.size() + 2, ' ') + result +
           std::string(6 - result.size(), ' ') + check.detail + "\n";
  }
  return out + "status: " + report.status + "\n";
}

}  // namespace orvex
