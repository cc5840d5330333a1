/* Linked into the release installer only: the few glibc functions that the objects compiled on
 * this machine (glibc 2.36 headers) or g++ 12's static libstdc++ call, but that glibc 2.31
 * lacks. Each one forwards to the running glibc's own function when it has it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/random.h>
#include <unistd.h>

/* libstdc++ reads this flag (glibc 2.32) to skip atomic reference counting. Zero means
 * "maybe several threads": always the safe, atomic path. */
char __libc_single_threaded = 0;

/* glibc 2.34. The child's own descriptors are all close-on-exec already, so on an older glibc
 * the extra sweep is left out rather than failing the start of the program. */
int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions, int from) {
  typedef int (*Real)(posix_spawn_file_actions_t*, int);
  static Real real;
  static int looked_up;
  if (!__atomic_load_n(&looked_up, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&real, (Real)dlvsym(RTLD_NEXT, "posix_spawn_file_actions_addclosefrom_np", "GLIBC_2.34"),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&looked_up, 1, __ATOMIC_RELEASE);
  }
  Real function = __atomic_load_n(&real, __ATOMIC_RELAXED);
  return function != 0 ? function(actions, from) : 0;
}

/* glibc 2.36; std::random_device draws from it. The kernel's generator (getrandom, glibc
 * 2.25), or /dev/urandom where the kernel predates it. */
uint32_t arc4random(void) {
  uint32_t value;
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom((char*)&value + got, sizeof value - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno == ENOSYS) {
      int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (got < sizeof value) {
        n = read(fd, (char*)&value + got, sizeof value - got);
        if (n > 0) got += (size_t)n;
      }
      close(fd);
    }
  }
  return value;
}
