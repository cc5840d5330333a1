#include "handlers/install/updater_verification.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "environments/user_agent.h"
#include "libs/net/file_download.h"
#include "libs/net/http_transport.h"
#include "libs/net/throttle.h"

namespace orvex {
namespace {

constexpr int kAttempts = 4;
// A signature file is tiny; anything larger is not one.
constexpr size_t kMaxSignatureFile = 4096;

Result<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
  }
  if (compact.empty() || compact.size() % 4 != 0) return Fail("updater signature is not valid base64");
  std::vector<unsigned char> out(compact.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return Fail("updater signature is not valid base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t length = static_cast<size_t>(n);
  if (compact.ends_with("==")) {
    length -= 2;
  } else if (compact.ends_with("=")) {
    length -= 1;
  }
  out.resize(length);
  return out;
}

// The whole file as one read-only mapping: Ed25519 signs the message in one piece, and a
// mapping keeps the file in the page cache rather than on our heap.
class MappedFile {
 public:
  static Result<MappedFile> Map(int fd, int64_t size) {
    if (size == 0) return MappedFile(nullptr, 0);
    void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return Fail(Error::FromErrno("mmap", errno));
    return MappedFile(data, static_cast<size_t>(size));
  }
  MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  const unsigned char* Data() const {
    static constexpr unsigned char kEmpty = 0;
    return data_ != nullptr ? static_cast<const unsigned char*>(data_) : &kEmpty;
  }
  size_t Size() const { return size_; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_;
  size_t size_;
};

Result<std::string> FetchSignature(std::string_view updater_url) {
  const std::string url = std::string(updater_url) + ".sig";
  // Vouches for the code root runs: fetched over https only, like the updater itself.
  // It comes from the download site: held to that site's pins.
  HttpSession session(
      HttpOptions{.user_agent = AgentUserAgent(), .https_only = true, .pinned_keys = DownloadSitePins()});
  const HttpRequest get{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  std::optional<Error> last_error;
  int throttled = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A CDN's throttled answer is waited out like the updater's own, not counted as an attempt.
    auto answer = PerformWaitingOutThrottling(session, get, kDownloadTag, throttled);
    if (!answer) {
      if (answer.error().kind != HttpFailure::Kind::kTransport) return Fail(answer.error().error);
      last_error = answer.error().error;
      continue;
    }
    if (answer->status < 200 || answer->status > 299) {
      last_error = Error("not-2xx response during GET request to " + url + ": " + answer->StatusText());
      continue;
    }
    if (answer->body.size() > kMaxSignatureFile) return Fail("updater signature at " + url + " is too large");
    return std::move(answer->body);
  }
  return Fail(*last_error);
}

Status CheckFileStart(int fd) {
  char start[64];
  ssize_t n;
  do {
    n = ::pread(fd, start, sizeof(start), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno("read", errno));
  return CheckUpdaterExecutable(std::string_view(start, static_cast<size_t>(n)));
}

}  // namespace

Status CheckUpdaterExecutable(std::string_view b) {
  if (b.starts_with("#!")) return {};
  auto byte = [&b](size_t i) { return static_cast<unsigned char>(b[i]); };
  constexpr unsigned kElfClass64 = 2, kLittleEndian = 1, kTypeExec = 2, kTypeDyn = 3, kMachineAmd64 = 62;
  const bool elf = b.size() >= 20 &&
                   b.starts_with(
                       "\x7f"
                       "ELF") &&
                   byte(4) == kElfClass64 && byte(5) == kLittleEndian && byte(17) == 0 &&
                   (byte(16) == kTypeExec || byte(16) == kTypeDyn) && byte(18) == kMachineAmd64 &&
                   byte(19) == 0;
  if (elf) return {};
  return Fail("downloaded updater is neither a Linux x86-64 executable nor a script; not installed");
}

Status VerifyUpdaterSignature(int fd, int64_t size, std::string_view signature_base64,
                              const UpdaterKeySet& keys) {
  auto signature = DecodeBase64(signature_base64);
  if (!signature) return Fail(signature.error());
  auto file = MappedFile::Map(fd, size);
  if (!file) return Fail(file.error());
  if (!keys.Verifies(*signature, std::span(file->Data(), file->Size()))) {
    return Fail("updater signature does not verify; not installed");
  }
  return {};
}

Status DownloadVerifiedUpdater(std::string_view destination, std::string_view url,
                               std::string_view signing_keys_pem) {
  // A build whose key set cannot be read fails here, before anything is fetched.
  std::optional<UpdaterKeySet> keys;
  std::string signature;
  if (!signing_keys_pem.empty()) {
    auto read = UpdaterKeySet::Read(signing_keys_pem);
    if (!read) return Fail(read.error());
    keys = std::move(*read);
    auto fetched = FetchSignature(url);
    if (!fetched) return Fail(fetched.error());
    signature = std::move(*fetched);
  }
  DownloadOptions options;
  // systemd runs the updater as root: it is never anything but private to its owner.
  options.mode = FileMode{0700, /*agent_private=*/true, 0700u};
  options.verify = [&](int fd, int64_t size) -> Status {
    if (auto s = CheckFileStart(fd); !s) return s;
    if (!keys) return {};
    return VerifyUpdaterSignature(fd, size, signature, *keys);
  };
  return DownloadFile(destination, url, options);
}

}  // namespace orvex
