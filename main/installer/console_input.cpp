#include "main/installer/console_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "libs/base/console.h"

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

// The signals that end the program while it waits at the prompt (Ctrl-C, Ctrl-\\, a closed
// terminal, kill): each must give the terminal its echo back before the program ends.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Only the thread at the prompt writes these, before the handlers are installed.
int echo_fd = -1;
termios echo_settings{};

extern "C" void RestoreEchoAndEnd(int signal) {
  ::tcsetattr(echo_fd, TCSANOW, &echo_settings);
  // The default action then ends the program with the signal, as it would have done.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
}

// While alive, an ending signal restores `saved` on `fd` first.
class EchoGuard {
 public:
  EchoGuard(int fd, const termios& saved) {
    echo_fd = fd;
    echo_settings = saved;
    struct sigaction action {};
    action.sa_handler = RestoreEchoAndEnd;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      // A signal the program ignores stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &action, nullptr);
    }
  }
  ~EchoGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  struct sigaction previous_[std::size(kEndingSignals)]{};
};

}  // namespace

Result<std::string> ReadConsoleLine(int fd, bool hide_echo) {
  termios saved{};
  if (!hide_echo || ::tcgetattr(fd, &saved) != 0) return ReadUntilLineFeed(fd);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  Result<std::string> line;
  {
    const EchoGuard guard(fd, saved);
    // TCSANOW, not TCSAFLUSH: what was typed ahead of the prompt belongs to the answer.
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return ReadUntilLineFeed(fd);
    line = ReadUntilLineFeed(fd);
    ::tcsetattr(fd, TCSANOW, &saved);
  }
  WriteStdout("\n");
  return line;
}

Result<std::string> ReadStdinLine(bool hide_echo) { return ReadConsoleLine(STDIN_FILENO, hide_echo); }

}  // namespace orvex
