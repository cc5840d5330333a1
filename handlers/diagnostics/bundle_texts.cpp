#include "handlers/diagnostics/bundle_texts.h"

#include "environments/settings.h"
#include "environments/updater_keys.h"
#include "libs/base/quoted_text.h"

namespace orvex {
namespace {

constexpr size_t kShownValueLimit = 4096;

// Splits a URL at its credentials: the part before them (the scheme and "://", or nothing),
// the credentials, and the rest after their '@'. No '@': no credentials.
struct UrlParts {
  std::string_view head, credentials, rest;
  bool has_credentials = false;
};

UrlParts SplitCredentials(std::string_view url) {
  UrlParts parts;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos) {
    parts.rest = url;
    return parts;
  }
  const size_t scheme = url.find("://");
  const size_t start = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
  parts.head = url.substr(0, start);
  parts.credentials = url.substr(start, at - start);
  parts.rest = url.substr(at + 1);
  parts.has_credentials = true;
  return parts;
}

std::string MaskItem(std::string_view item) {
  const UrlParts parts = SplitCredentials(item);
  if (!parts.has_credentials) return std::string(item);
  const bool with_password = parts.credentials.find(':') != std::string_view::npos;
  return std::string(parts.head) + (with_password ? "***:***" : "***") + "@" + std::string(parts.rest);
}

}  // namespace

std::string MaskUrlCredentials(std::string_view value) {
  std::string masked;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    masked += MaskItem(
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return masked;
    masked += ',';
    start = comma + 1;
  }
}

std::string DsnWithoutKey(std::string_view dsn) {
  const UrlParts parts = SplitCredentials(dsn);
  return std::string(parts.head) + std::string(parts.rest);
}

std::string ProxyVariablesText(const std::function<const char*(const char*)>& lookup) {
  std::string text;
  for (const std::string_view name : kProxyVariables) {
    const std::string key(name);
    const char* value = lookup(key.c_str());
    if (value == nullptr) {
      text += key + " is not set\n";
    } else {
      text += key + "=" + ShownPeerText(MaskUrlCredentials(value), kShownValueLimit) + "\n";
    }
  }
  return text;
}

std::string BuildSettingsText() {
  namespace s = settings;
  size_t signing_keys = 0;
  for (size_t at = s::kUpdaterSigningKeys.find("-----BEGIN"); at != std::string_view::npos;
       at = s::kUpdaterSigningKeys.find("-----BEGIN", at + 1)) {
    ++signing_keys;
  }
  const auto& subject = s::kCsrSubject;
  std::string text;
  text += "version: " + std::string(s::kAgentShortSha) + "\n";
  text += "environment: " + std::string(s::kEnvironment) + "\n";
  text += "update channel: " + std::string(s::kUpdateChannel) + "\n";
  text += "api base url: " + std::string(s::kApiBaseUrl) + "\n";
  text += "download base url: " + std::string(s::kDownloadBaseUrl) + "\n";
  text += "error report dsn (key left out): " + DsnWithoutKey(s::kErrorReportDsn) + "\n";
  text += "csr subject: C=" + std::string(subject.country) + ", ST=" + std::string(subject.province) +
          ", L=" + std::string(subject.locality) + ", O=" + std::string(subject.organisation) +
          ", OU=" + std::string(subject.organisational_unit) +
          ", emailAddress=" + std::string(subject.email) + "\n";
  text += "updater signing keys: " + std::to_string(signing_keys) + "\n";
  text += "toolchain: " + std::string(s::kToolchainTag) + "\n";
  text += "test time divisor: " + std::to_string(s::kTestTimeDivisor) + "\n";
  return text;
}

bool HoldsPrivateKey(std::string_view content) {
  // Both ends of the armour name the key's kind: either one is enough, so that a key whose
  // first line was cut off still counts.
  return content.find("PRIVATE KEY-----") != std::string_view::npos;
}

}  // namespace orvex
