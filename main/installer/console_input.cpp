#include "main/installer/console_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "libs/common/console.h"

namespace orvex {
namespace {

Result<std::string> ReadUntilLineFeed(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", "/dev/stdin", errno));
    if (n == 0) return Fail("EOF");
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace

Result<std::string> ReadConsoleLine(int fd, bool hide_echo) {
  termios saved{};
  if (!hide_echo || ::tcgetattr(fd, &saved) != 0) return ReadUntilLineFeed(fd);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW, not TCSAFLUSH: what was typed ahead of the prompt belongs to the answer.
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return ReadUntilLineFeed(fd);
  auto line = ReadUntilLineFeed(fd);
  ::tcsetattr(fd, TCSANOW, &saved);
  WriteStdout("\n");
  return line;
}

Result<std::string> ReadStdinLine(bool hide_echo) { return ReadConsoleLine(STDIN_FILENO, hide_echo); }

}  // namespace orvex
