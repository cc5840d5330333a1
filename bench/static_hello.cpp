// A statically linked program that prints one line: the floor of what starting a process costs,
// the reference the installer's start-up is compared with.
#include <unistd.h>

int main() {
  static const char kLine[] = "hello\n";
  return ::write(STDOUT_FILENO, kLine, sizeof(kLine) - 1) == sizeof(kLine) - 1 ? 0 : 1;
}
