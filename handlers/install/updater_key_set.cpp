/*
 * Cuts a text of consecutive PEM blocks into Ed25519 public keys and checks signatures against
 * them. Read walks the text with one offset, hands OpenSSL one block at a time and returns an
 * error at the first bad one, so a partly filled set never reaches the caller. Verifies then tries
 * the stored keys in order and stops at the first match.
 */
#include "handlers/install/updater_key_set.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>

namespace orvex {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
constexpr std::string_view kWhiteSpace = " \t\r\n";
// Enough of a stray line to find it in the build settings.
constexpr size_t kShownText = 40;

void FreeBio(BIO* bio) { BIO_free(bio); }
void FreeMdCtx(EVP_MD_CTX* ctx) { EVP_MD_CTX_free(ctx); }
using BioPtr = std::unique_ptr<BIO, decltype(&FreeBio)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&FreeMdCtx)>;

std::string KeyFault(size_t number, std::string_view fault) {
  return "updater signing key set: key " + std::to_string(number) + " " + std::string(fault);
}

EvpPkeyPtr ReadEd25519Key(std::string_view block) {
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &FreeBio);
  EvpPkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM reader accepts other key types too, so the type is checked here; a wrong type and
  // unreadable PEM both come back as null.
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

}  // namespace

Result<UpdaterKeySet> UpdaterKeySet::Read(std::string_view pem_blocks) {
  UpdaterKeySet set;
  size_t at = pem_blocks.find_first_not_of(kWhiteSpace);
  while (at != std::string_view::npos) {
    const size_t number = set.keys_.size() + 1;
    const std::string_view rest = pem_blocks.substr(at);
    if (!rest.starts_with(kBegin)) {
      const std::string_view line = rest.substr(0, std::min(rest.find_first_of("\r\n"), kShownText));
      return Fail("updater signing key set: \"" + std::string(line) + "\" where key " +
                  std::to_string(number) + " should begin with " + std::string(kBegin));
    }
    // The next block's BEGIN before this block's END: this one was cut short.
    const size_t end = rest.find(kEnd);
    // The search skips this block's own BEGIN. With no later block it yields npos, which is
    // greater than any real end, so a complete last block passes.
    if (end == std::string_view::npos || rest.find(kBegin, kBegin.size()) < end) {
      return Fail(KeyFault(number, "has no " + std::string(kEnd) + " line"));
    }
    const size_t block_size = end + kEnd.size();
    EvpPkeyPtr key = ReadEd25519Key(rest.substr(0, block_size));
    if (!key) return Fail(KeyFault(number, "is not an Ed25519 public key in PEM form"));
    set.keys_.push_back(std::move(key));
    // Yields npos when only white space is left, which ends the loop.
    at = pem_blocks.find_first_not_of(kWhiteSpace, at + block_size);
  }
  if (set.keys_.empty()) return Fail("updater signing key set holds no PEM public key");
  return set;
}

bool UpdaterKeySet::Verifies(std::span<const unsigned char> signature,
                             std::span<const unsigned char> message) const {
  for (const EvpPkeyPtr& key : keys_) {
    MdCtxPtr ctx(EVP_MD_CTX_new(), &FreeMdCtx);
    // Ed25519 takes no separate digest, hence the null type and the one-shot call. Failures may be
    // 0 or negative, so only 1 counts as verified.
    if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
            1) {
      return true;
    }
  }
  return false;
}

}  // namespace orvex
