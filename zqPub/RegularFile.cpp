#include "zqPub/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// statx asked for the type alone costs about a third of an fstat here (fstat fills
// and copies the whole record); a kernel or emulator without statx gets the fstat.
bool is_regular(int fd) {
#ifdef STATX_TYPE
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0) return (sx.stx_mask & STATX_TYPE) && S_ISREG(sx.stx_mode);
  if (errno != ENOSYS) return false;
#endif
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int open_regular(const char* path, int flags, mode_t mode) {
  const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (!is_regular(fd)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

CRegularFile::~CRegularFile() {
  if (m_fd >= 0) close(m_fd);
}

bool CRegularFile::Open(const char* path) {
  if (m_fd >= 0) close(m_fd);
  m_fd = open_regular(path, O_RDONLY);
  return m_fd >= 0;
}

ssize_t CRegularFile::Read(char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(m_fd, buffer + done, size - done);  // n <= size - done
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

off_t CRegularFile::Size() const {
  struct stat st;
  return m_fd >= 0 && fstat(m_fd, &st) == 0 ? st.st_size : -1;
}
