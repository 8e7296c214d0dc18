#include "query/QueryOutputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace query {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string Refused(const std::string& path, mode_t mode) {
  return path + " is " + KindOf(mode) + ": the picture is written only to a regular file or a new one";
}

std::string Failed(const std::string& path, const char* what, int err) {
  return "cannot " + std::string(what) + " " + path + ": " + strerror(err);
}

// The file opened for writing, or -1 with the reason in `error`.
int OpenRegular(const std::string& path, std::string& error) {
  struct stat st;
  // O_NONBLOCK: a FIFO put at the path after the check fails the open instead of
  // waiting for a reader; O_NOFOLLOW: a link put there is not followed.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = Refused(path, st.st_mode);
      return -1;
    }
    flags |= O_TRUNC;
  } else if (errno == ENOENT) {
    flags |= O_CREAT | O_EXCL;
  } else {
    error = Failed(path, "write", errno);
    return -1;
  }
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) {
    error = Failed(path, "open", errno);
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    error = Failed(path, "open", errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = Refused(path, st.st_mode);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string CheckOutputPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? "" : Refused(path, st.st_mode);
  return errno == ENOENT ? "" : Failed(path, "write", errno);
}

std::string WriteOutputFile(const std::string& path, const std::string& text) {
  std::string error;
  int fd = OpenRegular(path, error);
  if (fd < 0) return error;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = Failed(path, "write", n < 0 ? errno : EIO);
      close(fd);
      return error;
    }
    done += static_cast<size_t>(n);  // n <= what was left to write
  }
  if (close(fd) != 0) return Failed(path, "write", errno);
  return "";
}

}  // namespace query
