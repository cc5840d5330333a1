#include "libs/linux/machine_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "libs/linux/hostname.h"
#include "libs/linux/shell_runner.h"

namespace orvex {
namespace {

// The hardware address of the interface carrying the default route, one per line. Without a
// default route the listing covers every interface; the text must stay exactly as it is,
// since its output feeds the identifier.
constexpr std::string_view kAddressPipeline =
    "nickname=$(ip r | grep default | awk '{print $5}'); ip -r link show $nickname | grep -o -E "
    "'([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}' | grep -v -E 'ff:ff:ff:ff:ff:ff'";

constexpr std::chrono::seconds kAddressPipelineLimit{45};

Result<std::string> ReadWholeFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  std::string content;
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      content.append(chunk.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      Error error = Error::FromErrno("read", path, errno);
      ::close(fd);
      return Fail(error);
    }
  }
  ::close(fd);
  return content;
}

// Decodes the UTF-8 sequence of `len` bytes at `p`; -1 when it is not one valid character.
long DecodeRune(const unsigned char* p, size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : -1;
  if (len == 2 && (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (len == 3 && (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80)
    return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return -1;
}

// Unicode white space, the set a machine-id is trimmed of.
bool IsSpaceRune(long r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character that `text` starts (or, with `from_end`, ends) with; 0 if none.
size_t SpaceLength(std::string_view text, bool from_end) {
  for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const char* start = from_end ? text.data() + text.size() - len : text.data();
    long r = DecodeRune(reinterpret_cast<const unsigned char*>(start), len);
    if (r >= 0) return IsSpaceRune(r) ? len : 0;
  }
  return 0;
}

// Line feeds first, then any white space, from both ends.
std::string TrimMachineId(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (size_t n = SpaceLength(text, false)) text.remove_prefix(n);
  while (size_t n = SpaceLength(text, true)) text.remove_suffix(n);
  return std::string(text);
}

Result<std::string> ReadMachineId() {
  Result<std::string> content = ReadWholeFile("/var/lib/dbus/machine-id");
  if (!content) content = ReadWholeFile("/etc/machine-id");
  if (!content) return Fail("machine-id: " + content.error().Text());
  return TrimMachineId(*content);
}

Result<std::string> Sha256Hex(std::string_view a, std::string_view b, std::string_view c) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
      EVP_DigestUpdate(ctx, c.data(), c.size()) == 1 && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail("sha256: digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace

Result<std::string> GetMachineEntropy() {
  Result<std::string> machine_id = ReadMachineId();
  if (!machine_id) return Fail(machine_id.error());

  // Success or not, the pipeline's output is used as it is; only a run error or time-out fails.
  ShellResult addresses = ExecuteShell(kAddressPipeline, kAddressPipelineLimit);
  if (!addresses.status) return Fail(addresses.status.error());

  Result<std::string> hostname = GetHostname();
  if (!hostname) return Fail(hostname.error());

  return Sha256Hex(*machine_id, addresses.output, *hostname);
}

}  // namespace orvex
