#include "zqPub/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Directory levels below the removed path held open at once (one descriptor and
// one listing buffer each).
constexpr int kMaxDepth = 64;
// Listings of one directory before it is given up: entries removed while a listing
// runs may hide others from it on some file systems, so a directory is listed again
// until a listing finds it empty.
constexpr int kPasses = 3;
// Tries at one name whose kind changes between the unlink and the open.
constexpr int kTries = 3;

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Closes the listing (and with it the descriptor it took over) at scope end.
class DirCloser {
public:
  explicit DirCloser(DIR* dir) : m_dir(dir) {}
  ~DirCloser() { closedir(m_dir); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

private:
  DIR* m_dir;  // owned
};

bool remove_at(int dirFd, const char* name, int depth);

// Removes everything in the directory open at fd, which this takes over. True when a
// listing found it empty.
bool empty_directory(int fd, int depth) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  DirCloser closer(dir);
  for (int pass = 0; pass < kPasses; ++pass) {
    bool found = false;
    for (;;) {
      errno = 0;  // readdir says the end and a failure apart only through errno
      const struct dirent* e = readdir(dir);
      if (e == nullptr) break;
      if (is_dot_or_dotdot(e->d_name)) continue;
      found = true;
      remove_at(dirfd(dir), e->d_name, depth);  // what stays shows in the next listing
    }
    if (errno != 0) return false;  // the listing itself failed
    if (!found) return true;
    rewinddir(dir);
  }
  return false;
}

// One try at removing the entry `name` of the directory open at dirFd. A directory is
// opened without following a link, emptied through its own descriptor and then
// removed; anything else, a link above all, is unlinked itself. Sets *again when the
// entry changed its kind between two steps, so the caller tries once more.
bool remove_once(int dirFd, const char* name, int depth, bool* again) {
  *again = false;
  if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return true;
  // Linux says EISDIR for a directory, POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    // A link or a file now stands where the directory was: unlinked on the next try.
    *again = errno == ELOOP || errno == ENOTDIR;
    return false;
  }
  empty_directory(fd, depth + 1);
  if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  // Swapped for a link or a file after it was emptied: that goes on the next try.
  *again = errno == ENOTDIR;
  return false;
}

bool remove_at(int dirFd, const char* name, int depth) {
  bool again = true;
  for (int i = 0; i < kTries && again; ++i) {
    if (remove_once(dirFd, name, depth, &again)) return true;
  }
  return false;
}

}  // namespace

int remove_tree(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  char folder[PATH_MAX];
  size_t length = strlen(path);
  if (length >= sizeof folder) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(folder, path, length + 1);  // length < sizeof folder
  while (length > 1 && folder[length - 1] == '/') folder[--length] = '\0';

  // Split into the folder that holds the entry and the entry's name.
  const char* name = folder;
  const char* parent = ".";
  char* slash = strrchr(folder, '/');
  if (slash == folder) {
    name = folder + 1;
    parent = "/";
  } else if (slash != nullptr) {
    *slash = '\0';
    name = slash + 1;
    parent = folder;
  }
  if (name[0] == '\0' || is_dot_or_dotdot(name)) {
    errno = EINVAL;
    return -1;
  }

  const int dirFd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno == ENOENT ? 0 : -1;  // no folder, so nothing at path
  const bool removed = remove_at(dirFd, name, 0);
  const int saved = errno;
  close(dirFd);
  errno = saved;
  return removed ? 0 : -1;
}
