/* Linked into the release installer only: the few glibc functions that the objects compiled on
 * this machine (glibc 2.36 headers) or g++ 12's static libstdc++ call, but that glibc 2.31
 * lacks. Each one forwards to the running glibc's own function when it has it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

/* libstdc++ reads this flag (glibc 2.32) to skip atomic reference counting. Zero means
 * "maybe several threads": always the safe, atomic path. */
char __libc_single_threaded = 0;

/* Before glibc 2.34: the child closes each descriptor from `from` on that is open now, as
 * /proc/self/fd lists them. One that another thread closes before the start is harmless (glibc
 * ignores a failed close of a descriptor in range), and one opened after it is close-on-exec,
 * as all of ours are. Without /proc the sweep is left out rather than failing the start. */
static int close_each_open_descriptor(posix_spawn_file_actions_t* actions, int from) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == 0) return 0;
  int rc = 0;
  struct dirent* entry;
  while (rc == 0 && (entry = readdir(dir)) != 0) {
    char* end;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < from || fd == dirfd(dir)) continue;
    rc = posix_spawn_file_actions_addclose(actions, (int)fd);
    if (rc == EBADF) rc = 0; /* beyond the descriptor limit: no child could use it anyway */
  }
  closedir(dir);
  return rc;
}

/* glibc 2.34, forwarded to when the running glibc has it. */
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
  return function != 0 ? function(actions, from) : close_each_open_descriptor(actions, from);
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
