// Reading the updater's signing key set: every block is read or the whole set is refused, and
// each refusal names the key by its place.
#include "handlers/install/updater_key_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvex {
namespace {

// The public keys of the first two Ed25519 test vectors of RFC 8032, and a P-256 key.
const std::string kOldKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
const std::string kNewKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n"
    "-----END PUBLIC KEY-----\n";
const std::string kEcKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMf+sz32X9hm60j+iegTyW/56WWl3\n"
    "JcS5y3G4YsDulsO78u0qB1ir7ZpWZo3S1d8NyykfHMbWi0MjskyLhtTz0A==\n"
    "-----END PUBLIC KEY-----\n";

// Keeps the line feed before the END line, so a block appended to the result still starts on a
// line of its own.
std::string WithoutEnd(const std::string& pem) { return pem.substr(0, pem.find("-----END")); }

// `text` is the stray line as Read quotes it: up to the first CR or LF and at most 40 characters,
// a length no case here reaches.
std::string StrayText(const std::string& text, int key) {
  return "updater signing key set: \"" + text + "\" where key " + std::to_string(key) +
         " should begin with -----BEGIN PUBLIC KEY-----";
}

// Both branches build a std::string because the conditional needs one common type.
std::string WithCrLf(const std::string& pem) {
  std::string out;
  for (char c : pem) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(UpdaterKeySet, ReadsWholeBlocksOrRefusesTheSet) {
  // Shared by two cases that reach it differently: with the last block cut there is no END left to
  // find, while with the middle block cut an END is found, but only after the third block's BEGIN.
  const std::string no_end = "updater signing key set: key 2 has no -----END PUBLIC KEY----- line";
  struct ReadCase {
    const char* name;
    std::string text;
    size_t keys;  // read when error is nullopt
    std::optional<std::string> error;
  };
  // Key numbers in the errors are the count of keys already read plus one, so an "x" after one
  // whole key is reported at key 2. Repeated keys are not merged: the same key twice counts as 2.
  // The damaged key has both marker lines, so it passes the search for them and is refused only
  // when OpenSSL parses it.
  const ReadCase cases[] = {
      {"one key", kOldKey, 1, std::nullopt},
      {"two keys as cat writes them", kOldKey + kNewKey, 2, std::nullopt},
      {"white space around and between, CRLF lines", "\n  " + WithCrLf(kOldKey) + "\n\t\n" + kNewKey + "  \n",
       2, std::nullopt},
      {"no line feed after the last block", kOldKey + kNewKey.substr(0, kNewKey.size() - 1), 2, std::nullopt},
      {"the same key twice", kOldKey + kOldKey, 2, std::nullopt},
      {"nothing but white space", " \n\t\n", 0, "updater signing key set holds no PEM public key"},
      {"a comment before the first key", "# updater keys\r\n" + kOldKey, 0, StrayText("# updater keys", 1)},
      {"text between the keys", kOldKey + "new:\n" + kNewKey, 0, StrayText("new:", 2)},
      {"text after the last key", kOldKey + "x", 0, StrayText("x", 2)},
      {"a certificate instead of a key", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0,
       StrayText("-----BEGIN CERTIFICATE-----", 1)},
      {"the last block cut short", kOldKey + WithoutEnd(kNewKey), 0, no_end},
      {"a block cut short before the next one", WithoutEnd(kOldKey) + kNewKey, 0,
       "updater signing key set: key 1 has no -----END PUBLIC KEY----- line"},
      {"a cut block between two whole ones", kOldKey + WithoutEnd(kNewKey) + kOldKey, 0, no_end},
      {"a P-256 key after an Ed25519 key", kOldKey + kEcKey, 0,
       "updater signing key set: key 2 is not an Ed25519 public key in PEM form"},
      {"a damaged key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKx\n-----END PUBLIC KEY-----\n", 0,
       "updater signing key set: key 1 is not an Ed25519 public key in PEM form"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UpdaterKeySet> set = UpdaterKeySet::Read(c.text);
    if (c.error) {
      // An ASSERT leaves the whole test, so a wrong outcome here also skips the remaining cases;
      // it keeps error() from being called on a set that was read.
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().Text(), *c.error);
    } else {
      ASSERT_TRUE(set) << set.error().Text();
      EXPECT_EQ(set->Size(), c.keys);
    }
  }
}

}  // namespace
}  // namespace orvex
