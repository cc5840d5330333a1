#include "libs/base/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "libs/base/clock.h"
#include "libs/base/quoted_text.h"
#include "libs/base/time_format.h"

namespace orvex {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void WriteClientLine(std::string_view tag, std::string_view text) {
  std::string line = FormatLocalMicroseconds(TheClock().Now());
  // The text quotes peers (a redirect's URL, libcurl's cause): nothing in it may act on the terminal.
  line.append(" ERROR ").append(tag).append(" ").append(ShownPeerText(text, std::string::npos)).append("\n");
  WriteStderr(line);
}

}  // namespace orvex
