// A stand-in for the agent updater, for tests. It is a real x86-64 executable, so the installer
// accepts it, and its behaviour is chosen at run time by a script file next to it:
// "<own path>.behaviour" (or the file named by ORVEX_TEST_UPDATER_BEHAVIOUR). Each line is one
// step, run in order:
//   stdout TEXT   writes TEXT and a line feed to standard output
//   stderr TEXT   writes TEXT and a line feed to standard error
//   sleep N       waits N seconds
//   touch PATH    appends one line (the process id) to PATH, to show that it ran
//   exit N        ends at once with status N
//   process       writes "sigpipe=default dumpable=1" to standard output: how it was started
//                 (SIGPIPE's action: default, ignored or handled; whether it may dump core)
// Without a behaviour file it prints "updater ran" and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string BehaviourFile() {
  if (const char* named = std::getenv("ORVEX_TEST_UPDATER_BEHAVIOUR")) return named;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  return std::string(self, static_cast<size_t>(n)) + ".behaviour";
}

}  // namespace

int main() {
  std::ifstream script(BehaviourFile());
  if (!script) {
    std::cout << "updater ran" << std::endl;
    return 0;
  }
  std::string line;
  while (std::getline(script, line)) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "stdout") {
      std::cout << arg << std::endl;
    } else if (verb == "stderr") {
      std::cerr << arg << std::endl;
    } else if (verb == "sleep") {
      ::sleep(static_cast<unsigned>(std::atoi(arg.c_str())));
    } else if (verb == "touch") {
      std::ofstream(arg, std::ios::app) << ::getpid() << '\n';
    } else if (verb == "process") {
      struct sigaction pipe_action {};
      ::sigaction(SIGPIPE, nullptr, &pipe_action);
      const char* disposition = pipe_action.sa_handler == SIG_DFL   ? "default"
                                : pipe_action.sa_handler == SIG_IGN ? "ignored"
                                                                    : "handled";
      std::cout << "sigpipe=" << disposition << " dumpable=" << ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)
                << std::endl;
    } else if (verb == "exit") {
      return std::atoi(arg.c_str());
    } else if (!verb.empty()) {
      std::cerr << "test updater: unknown step: " << line << std::endl;
      return 100;
    }
  }
  return 0;
}
