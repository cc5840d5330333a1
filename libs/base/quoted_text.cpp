#include "libs/base/quoted_text.h"

#include "libs/base/secret_redaction.h"

namespace orvex {

std::string QuotedBody(std::string text) {
  if (text.size() <= kMaxQuotedBody) return text;
  const size_t whole = text.size();
  size_t cut = kMaxQuotedBody;
  // Back to the first byte of the character the cut falls in (continuation bytes are 10xxxxxx).
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  text.resize(cut);
  return text + " [cut after " + std::to_string(cut) + " of " + std::to_string(whole) + " bytes]";
}

std::string QuotedPeerText(std::string_view text, std::string_view secret) {
  return QuotedBody(RedactSecret(text, secret));
}

}  // namespace orvex
