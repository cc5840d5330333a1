// Where the transport finds the system's trusted roots: the probe of the well-known CA bundle
// files, over a temporary root so the machine's own files play no part.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/base/test_util.h"
#include "libs/net/http_transport.h"

namespace orvex {
namespace {

using ::orvex::testing::TempDir;
using ::orvex::testing::WriteFile;

// Each table case builds its own small directory tree, probes it with CaBundlePath and compares
// the answer with the root plus the expected path. The paths are spelled out again here instead of
// being read from kCaBundlePaths, so the list is checked against an independent copy.
const std::string kDebian = "/etc/ssl/certs/ca-certificates.crt";
const std::string kRhel = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string kRhelExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string kSuse = "/etc/ssl/ca-bundle.pem";
const std::string kOtherPki = "/etc/pki/tls/cacert.pem";
const std::string kOtherSsl = "/etc/ssl/cert.pem";

enum class Kind { kFile, kLinkToFile, kDanglingLink, kDirectory };

struct Entry {
  std::string path;
  Kind kind;
};

// The entry's path starts with a slash, so it is appended to the root as text; joining it with the
// filesystem `/` operator would discard the root.
void Make(const TempDir& root, const Entry& entry) {
  const std::string path = root.Path() + entry.path;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  switch (entry.kind) {
    case Kind::kFile:
      WriteFile(path, "-----BEGIN CERTIFICATE-----\n");
      break;
    case Kind::kLinkToFile:  // RHEL's ca-bundle.crt links to the extracted bundle, relatively
      std::filesystem::create_directories(root.Path() + "/etc/pki/ca-trust/extracted/pem");
      WriteFile(root.Path() + kRhelExtracted, "-----BEGIN CERTIFICATE-----\n");
      // The target resolves from the link's own directory: from etc/pki/tls/certs, two levels up
      // is etc/pki. So this kind fits kRhel only; at a path of another depth the link would
      // dangle.
      std::filesystem::create_symlink("../../ca-trust/extracted/pem/tls-ca-bundle.pem", path);
      break;
    case Kind::kDanglingLink:
      // Creating a link does not check its target, so this succeeds and leaves a name that leads
      // to no file.
      std::filesystem::create_symlink("/nonexistent/orvex-bundle.pem", path);
      break;
    case Kind::kDirectory:
      std::filesystem::create_directories(path);
      break;
  }
}

TEST(CaBundleProbe, FirstUsableBundleInDistributionOrder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string expected;  // relative to the root; empty: none found
  };
  // Some cases create their files in reverse probe order, so creation order cannot produce the
  // expected answer. The RHEL link case expects the link's own path, not its target's.
  const std::vector<Case> cases = {
      {"no bundle anywhere: libcurl's default", {}, ""},
      {"Debian wins over every later one",
       {{kOtherSsl, Kind::kFile}, {kSuse, Kind::kFile}, {kRhel, Kind::kFile}, {kDebian, Kind::kFile}},
       kDebian},
      {"RHEL's link to the extracted bundle", {{kRhel, Kind::kLinkToFile}, {kSuse, Kind::kFile}}, kRhel},
      {"RHEL's extracted bundle alone",
       {{kRhelExtracted, Kind::kFile}, {kOtherPki, Kind::kFile}},
       kRhelExtracted},
      {"SUSE", {{kSuse, Kind::kFile}, {kOtherSsl, Kind::kFile}}, kSuse},
      {"the others, in order", {{kOtherSsl, Kind::kFile}, {kOtherPki, Kind::kFile}}, kOtherPki},
      {"the last resort", {{kOtherSsl, Kind::kFile}}, kOtherSsl},
      {"a dangling link and a directory are skipped",
       {{kDebian, Kind::kDanglingLink}, {kRhel, Kind::kDirectory}, {kOtherPki, Kind::kFile}},
       kOtherPki},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so no case sees files of an earlier one.
    TempDir root;
    for (const Entry& entry : c.entries) Make(root, entry);
    // "None found" is an empty string without the root in front, hence the separate branch.
    EXPECT_EQ(CaBundlePath(root.Path()), c.expected.empty() ? "" : root.Path() + c.expected);
  }
}

}  // namespace
}  // namespace orvex
