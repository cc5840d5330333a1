/*
 * Exercises ReadConsoleLine over real pipes and pseudo-terminals, because hidden input depends on
 * how the kernel's terminal behaves. The terminal tests type by writing to the master side;
 * reading that side back gives what the screen would show. Both hidden-prompt tests wait until the
 * slave side reports echo off before they act, since typing or signalling sooner would race with
 * the reader. The reader is a thread in one and a child process in the other, so that a signal can
 * end it.
 */
#include "main/installer/console_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace orvex {
namespace {

// Reads until a read gives nothing or fails. On an open terminal the descriptor must be
// non-blocking, or the last read would wait for more output instead of ending the loop.
std::string Drain(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(ConsoleInputTest, PipedInputIsReadUpToTheFirstLineFeedOnly) {
  const struct {
    std::string input;
    // The lines come from successive calls on one pipe, so "rest\n" after "abc\r\n" proves that
    // the first call consumed nothing past its line feed.
    std::vector<std::string> lines;  // "!" + text for an error
  } cases[] = {
      {"abc\r\nrest\n", {"abc\r\n", "rest\n", "!EOF"}},
      {"\n\n", {"\n", "\n", "!EOF"}},
      {"no line end", {"!EOF"}},
      {"", {"!EOF"}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The inputs are short enough for the pipe's buffer, so the write completes before anything
    // reads. Closing the write end then produces the EOF.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    for (const auto& want : c.lines) {
      // Piped input is never a terminal: the secret flag changes nothing.
      auto got = ReadConsoleLine(fds[0], /*hide_echo=*/true);
      EXPECT_EQ(got ? *got : "!" + got.error().Text(), want) << c.input;
    }
    ::close(fds[0]);
  }
}

TEST(ConsoleInputTest, ReadFailureCarriesTheSystemText) {
  auto got = ReadConsoleLine(-1, false);
  ASSERT_FALSE(got.has_value());
  // The text names /dev/stdin whatever descriptor was passed, here -1.
  EXPECT_EQ(got.error().Text(), "read /dev/stdin: bad file descriptor");
}

TEST(ConsoleInputTest, SecretOnATerminalIsNotEchoedAndSettingsAreRestored) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  // The terminal echoes at typing time, so type only once the reader has switched echo off.
  Result<std::string> line = Fail("not read");
  // The thread writes `line`, so it must not be looked at here before join().
  std::thread reader([&] { line = ReadConsoleLine(slave, /*hide_echo=*/true); });
  for (int i = 0; i < 5000; ++i) {
    termios now{};
    if (::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string typed = "s3cret\r";  // the terminal turns Enter into a line feed
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  EXPECT_EQ(*line, "s3cret\n");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // What the terminal showed: the secret must not be there.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(Drain(master).find("s3cret"), std::string::npos);

  // Without hiding, the same terminal echoes as usual.
  ASSERT_EQ(::write(master, "plain\r", 6), 6);
  ASSERT_EQ(ReadConsoleLine(slave, false).value_or(""), "plain\n");
  // Finding "plain" also shows that Drain does see echoed text, which gives the search for the
  // secret above its meaning.
  EXPECT_NE(Drain(master).find("plain"), std::string::npos);
  ::close(master);
  ::close(slave);
}

TEST(ConsoleInputTest, EndingAtTheHiddenPromptGivesTheTerminalItsEchoBack) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If the read returned, the child would exit normally with 0, which WIFSIGNALED below tells
    // apart from an end by signal.
    if (child == 0) {
      (void)ReadConsoleLine(slave, /*hide_echo=*/true);
      ::_exit(0);
    }
    bool hidden = false;
    for (int i = 0; i < 5000 && !hidden; ++i) {
      termios now{};
      // Echo goes off after the handlers are installed, so once it is seen off the signal will
      // meet them.
      hidden = ::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO);
      if (!hidden) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(hidden) << signal;
    ::kill(child, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "ends by the signal " << signal;
    termios after{};
    // The parent's slave descriptor refers to the same terminal, so it shows the settings the
    // child left behind.
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << signal;
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
}  // namespace orvex
