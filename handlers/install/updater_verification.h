// Checks that a downloaded updater may be installed: it must be a Linux x86-64 executable or
// a script, and, when the build names signing keys, carry a valid Ed25519 signature by one.
// Stateless functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "handlers/install/updater_key_set.h"
#include "libs/base/error.h"

namespace orvex {

/// Accepts a 64-bit little-endian x86-64 ELF executable (plain or position-independent) or
/// a file starting with "#!". `first_bytes` is the start of the file (64 bytes suffice).
Status CheckUpdaterExecutable(std::string_view first_bytes);

/// Verifies `signature_base64` (a detached Ed25519 signature, base64, surrounding white space
/// ignored) over the `size` bytes of the file open at `fd`: valid when any key of `keys`
/// verifies it.
Status VerifyUpdaterSignature(int fd, int64_t size, std::string_view signature_base64,
                              const UpdaterKeySet& keys);

/// Downloads the updater from `url` into `destination` and installs it there with mode 0700
/// only when it passes the checks above; `signing_keys_pem` is the key set (UpdaterKeySet::Read),
/// read before anything is fetched; empty: no signature is fetched. After any failure the
/// destination is as it was before.
Status DownloadVerifiedUpdater(std::string_view destination, std::string_view url,
                               std::string_view signing_keys_pem);

}  // namespace orvex
