// The updater's signing key set: the Ed25519 public keys any one of which may sign the updater
// (two while a new signing key takes over from the old one). Read from PEM blocks one after the
// other; a set holding anything that is not such a key is refused whole, never read in part.
// Immutable once read: safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/pki/csr_builder.h"

namespace orvex {

class UpdaterKeySet {
 public:
  /// Reads "-----BEGIN PUBLIC KEY-----" ... "-----END PUBLIC KEY-----" blocks with nothing but
  /// white space around and between them, each an Ed25519 public key. Fails, naming a key by its
  /// place in the set (from 1), with
  ///   "updater signing key set holds no PEM public key",
  ///   "updater signing key set: "<text>" where key N should begin with -----BEGIN PUBLIC KEY-----",
  ///   "updater signing key set: key N has no -----END PUBLIC KEY----- line",
  ///   "updater signing key set: key N is not an Ed25519 public key in PEM form".
  static Result<UpdaterKeySet> Read(std::string_view pem_blocks);

  size_t Size() const { return keys_.size(); }

  /// True when one of the keys verifies the Ed25519 `signature` over `message`.
  bool Verifies(std::span<const unsigned char> signature, std::span<const unsigned char> message) const;

 private:
  std::vector<EvpPkeyPtr> keys_;
};

}  // namespace orvex
