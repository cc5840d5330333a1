/*
 * Reads files of the agent's tree only after checking what was actually opened. A path is opened
 * without following a final link, the open descriptor is judged against the tree's owner, and the
 * content then goes out in pieces under a size limit. The whole-string reader is a thin layer over
 * the chunked one, so both refuse the same files.
 */
#include "libs/tree/tree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libs/base/strings.h"

namespace orvex {
namespace {

std::string OwnerName(uid_t uid) { return uid == 0 ? "root" : "uid " + std::to_string(uid); }

}  // namespace

// Returns an empty string when the file is acceptable, otherwise the first reason found. Mode 0664
// is refused because 0664 & 022 is 020; 0644 passes.
std::string UntrustedFileReason(const struct stat& st, const AgentTree& tree) {
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != tree.Owner()) {
    return "it is owned by " + OwnerName(st.st_uid) + ", not " + OwnerName(tree.Owner());
  }
  // A second hard link would let the content be changed through another path. A count of zero, for
  // a file unlinked after it was opened, is refused too.
  if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " names";
  if ((st.st_mode & 022) != 0) return "it is writable by group or others";
  return {};
}

Status ReadTreeFileChunks(std::string_view path, const AgentTree& tree, int64_t limit,
                          const std::function<void(std::string_view)>& chunk) {
  const std::string name(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // ELOOP can also come from a loop of links among the parent directories, so lstat confirms
    // that the last component is the link.
    if (err == ELOOP && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Fail("refusing " + name + ": it is a symbolic link");
    return Fail(Error::FromErrno("open", name, err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("stat", name, err));
  }
  // Judging the descriptor rather than the path means a file swapped in after the open is not the
  // one read.
  if (std::string reason = UntrustedFileReason(st, tree); !reason.empty()) {
    ::close(fd);
    return Fail("refusing " + name + ": " + reason);
  }
  if (st.st_size > limit) {
    ::close(fd);
    return Fail("refusing " + name + ": it is larger than " + SizeInMiBOrBytes(limit));
  }
  // The size may still grow while it is read: the bound holds for what is read, not the stat.
  int64_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read", name, err));
    }
    if (n == 0) break;
    // With a limit of 100000, reads of 65536 and 40000 bytes fail here at 105536, but the first
    // piece has already been delivered: callers must discard what they got on error.
    if (total + n > limit) {
      ::close(fd);
      return Fail("refusing " + name + ": it is larger than " + SizeInMiBOrBytes(limit));
    }
    total += n;
    // The view points into the reused buffer, so the callback must copy what it keeps.
    chunk(std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(fd);
  return {};
}

Result<std::string> ReadTreeFile(std::string_view path, const AgentTree& tree, int64_t limit) {
  std::string content;
  auto read = ReadTreeFileChunks(path, tree, limit, [&content](std::string_view chunk) { content.append(chunk); });
  // Any partial content is dropped here.
  if (!read) return Fail(read.error());
  return content;
}

}  // namespace orvex
