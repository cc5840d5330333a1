// PEM blocks (the text form of DER data): writing one, and finding the first one in a text
// the way the agent's other tools do, so that files they accept are accepted here too.
// Pure functions on values: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

/// "-----BEGIN <type>-----", the base64 of `der` in lines of 64 characters, then
/// "-----END <type>-----" and a newline. No header lines.
std::string EncodePem(std::string_view type, std::string_view der);

struct PemBlock {
  std::string type;
  std::string bytes;  // the decoded body
};

/// The first well-formed PEM block of `text`: text before it is skipped, and a BEGIN line
/// whose block is malformed (no matching END line, a body that is not base64) is passed over
/// and the search goes on after it. Header lines ("Key: value") are skipped. nullopt when
/// there is none.
std::optional<PemBlock> FindFirstPemBlock(std::string_view text);

/// Every PEM block of `text`, in order; text outside the blocks is skipped. Unlike
/// FindFirstPemBlock this passes nothing over: nullopt when a BEGIN line starts no
/// well-formed block.
std::optional<std::vector<PemBlock>> ParsePemBlocks(std::string_view text);

/// For tests: how many bytes of text the searches above have looked at on the calling thread
/// so far. A search looks at each byte of its text a few times at most, whatever it holds.
size_t PemBytesExaminedForTesting();

}  // namespace orvex
