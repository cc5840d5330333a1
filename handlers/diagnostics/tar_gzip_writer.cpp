#include "handlers/diagnostics/tar_gzip_writer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace orvex {
namespace {

constexpr size_t kNameField = 100;
// The largest size ustar's 12-byte field holds (11 octal digits); larger sizes go in pax.
constexpr int64_t kUstarMaxSize = 077777777777;
constexpr int64_t kEndBlocks = 2 * kTarBlock;
constexpr char kPaxName[] = "././@PaxHeader";

int64_t Padded(int64_t size) { return (size + kTarBlock - 1) / kTarBlock * kTarBlock; }

bool FitsUstarName(std::string_view name) {
  if (name.size() > kNameField) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

// One pax record, "<length> <key>=<value>\n", where the length counts the whole record.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// The pax extended header's content an entry needs, or empty when ustar holds it alone.
std::string PaxContent(std::string_view name, int64_t size) {
  std::string content;
  if (!FitsUstarName(name)) content += PaxRecord("path", name);
  if (size > kUstarMaxSize) content += PaxRecord("size", std::to_string(size));
  return content;
}

// `value` in octal, zero-padded to fill `width - 1` digits and a NUL, as ustar writes numbers.
void PutOctal(char* field, size_t width, int64_t value) {
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i > 0 && value > 0; --i, value >>= 3)
    digits[i - 1] = static_cast<char>('0' + (value & 7));
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

std::array<char, kTarBlock> UstarHeader(std::string_view name, char type, int64_t size, unsigned mode,
                                        int64_t mtime) {
  std::array<char, kTarBlock> h{};
  std::memcpy(h.data(), name.data(), std::min(name.size(), kNameField));
  PutOctal(&h[100], 8, mode & 07777);
  PutOctal(&h[108], 8, 0);  // uid
  PutOctal(&h[116], 8, 0);  // gid
  PutOctal(&h[124], 12, size > kUstarMaxSize ? 0 : size);
  PutOctal(&h[136], 12, mtime);
  h[156] = type;
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memcpy(&h[265], "root", 4);
  std::memcpy(&h[297], "root", 4);
  // The checksum is taken with its own field read as eight spaces.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  PutOctal(&h[148], 7, sum);
  h[155] = ' ';
  return h;
}

}  // namespace

struct TarGzipWriter::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

TarGzipWriter::TarGzipWriter(int fd, int64_t limit, WallTime mtime)
    : fd_(fd),
      mtime_(std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count()),
      zs_(std::make_unique<z_stream>()),
      digest_(std::make_unique<Digest>()) {
  if (mtime_ < 0) mtime_ = 0;
  // windowBits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(zs_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return;
  if (digest_->ctx == nullptr || EVP_DigestInit_ex(digest_->ctx, EVP_sha256(), nullptr) != 1) {
    deflateEnd(zs_.get());
    return;
  }
  started_ = true;
  // deflateBound grows with its argument: the largest stream whose worst case fits the limit.
  int64_t low = 0, high = limit;
  while (low < high) {
    const int64_t mid = low + (high - low + 1) / 2;
    if (static_cast<int64_t>(deflateBound(zs_.get(), static_cast<uLong>(mid))) <= limit) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  stream_budget_ = low;
}

TarGzipWriter::~TarGzipWriter() {
  if (started_) deflateEnd(zs_.get());
}

int64_t TarGzipWriter::EntryStreamSize(std::string_view name, int64_t size) {
  const std::string pax = PaxContent(name, size);
  return (pax.empty() ? 0 : kTarBlock + Padded(static_cast<int64_t>(pax.size()))) + kTarBlock + Padded(size);
}

bool TarGzipWriter::Fits(std::string_view name, int64_t size, int64_t reserve) const {
  return size >= 0 && stream_size_ + EntryStreamSize(name, size) + reserve + kEndBlocks <= stream_budget_;
}

Status TarGzipWriter::AddDirectory(std::string_view name, unsigned mode) {
  return AddEntry(name, '5', {}, mode);
}

Status TarGzipWriter::AddFile(std::string_view name, std::string_view content, unsigned mode) {
  return AddEntry(name, '0', content, mode);
}

Status TarGzipWriter::AddEntry(std::string_view name, char type, std::string_view content, unsigned mode) {
  if (!started_ || finished_) return Fail("gzip: the archive is not open");
  const auto size = static_cast<int64_t>(content.size());
  if (!Fits(name, size)) return Fail("tar: " + std::string(name) + " does not fit in the archive's bound");
  const std::string pax = PaxContent(name, size);
  const std::string padding(kTarBlock, '\0');
  if (!pax.empty()) {
    const auto header = UstarHeader(kPaxName, 'x', static_cast<int64_t>(pax.size()), 0600, mtime_);
    if (auto s = Deflate({header.data(), header.size()}, Z_NO_FLUSH); !s) return s;
    if (auto s = Deflate(pax, Z_NO_FLUSH); !s) return s;
    const auto pad =
        static_cast<size_t>(Padded(static_cast<int64_t>(pax.size())) - static_cast<int64_t>(pax.size()));
    if (auto s = Deflate(std::string_view(padding).substr(0, pad), Z_NO_FLUSH); !s) return s;
  }
  const auto header = UstarHeader(name, type, size, mode, mtime_);
  if (auto s = Deflate({header.data(), header.size()}, Z_NO_FLUSH); !s) return s;
  if (auto s = Deflate(content, Z_NO_FLUSH); !s) return s;
  const auto pad = static_cast<size_t>(Padded(size) - size);
  return Deflate(std::string_view(padding).substr(0, pad), Z_NO_FLUSH);
}

Result<FinishedArchive> TarGzipWriter::Finish() {
  if (!started_ || finished_) return Fail("gzip: the archive is not open");
  finished_ = true;
  if (auto s = Deflate(std::string(kEndBlocks, '\0'), Z_FINISH); !s) return Fail(s.error());
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned md_size = 0;
  if (EVP_DigestFinal_ex(digest_->ctx, md.data(), &md_size) != 1) return Fail("sha256: the digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  FinishedArchive done{.size = written_, .sha256 = {}};
  for (unsigned i = 0; i < md_size; ++i) {
    done.sha256 += kHex[md[i] >> 4];
    done.sha256 += kHex[md[i] & 15];
  }
  return done;
}

Status TarGzipWriter::Deflate(std::string_view bytes, int flush) {
  stream_size_ += static_cast<int64_t>(bytes.size());
  zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs_->avail_in = static_cast<uInt>(bytes.size());
  std::array<unsigned char, 65536> out;
  for (;;) {
    zs_->next_out = out.data();
    zs_->avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(zs_.get(), flush);
    if (rc == Z_STREAM_ERROR) return Fail("gzip: the compression failed");
    if (auto s = WriteOut(out.data(), out.size() - zs_->avail_out); !s) return s;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_->avail_in == 0 && zs_->avail_out != 0)) return {};
  }
}

Status TarGzipWriter::WriteOut(const unsigned char* data, size_t size) {
  if (size == 0) return {};
  if (EVP_DigestUpdate(digest_->ctx, data, size) != 1) return Fail("sha256: the digest failed");
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write", errno));
    data += n;
    size -= static_cast<size_t>(n);
    written_ += n;
  }
  return {};
}

}  // namespace orvex
