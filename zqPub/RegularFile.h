#ifndef ZQPUB_REGULARFILE_H
#define ZQPUB_REGULARFILE_H

#include <sys/types.h>

// The unit's files (the trace log, zqSvr.ini, the databases) are read or written
// only when a regular file stands at their path. Anything else there, a FIFO, a
// device such as /dev/zero, a folder or a socket, is treated as no file: opening a
// FIFO waits for a writer for ever, and a device can give bytes without end.

// Opens path with flags (O_NONBLOCK, O_NOCTTY and O_CLOEXEC added), so that the
// open itself never waits, and keeps the descriptor only when it is a regular file.
// The descriptor, or -1 with errno: the open's own, or EINVAL when something else
// stands at the path. O_NONBLOCK stays set: it changes nothing on a regular file.
int open_regular(const char* path, int flags, mode_t mode = 0);

// Whether the open descriptor is a regular file.
bool is_regular(int fd);

// A regular file opened for reading through open_regular, closed with the object.
// One thread's; it cannot be copied.
class CRegularFile {
public:
  CRegularFile() = default;
  ~CRegularFile();
  CRegularFile(const CRegularFile&) = delete;
  CRegularFile& operator=(const CRegularFile&) = delete;

  // False with errno as open_regular gives it.
  bool Open(const char* path);
  // Fills buffer from the file, up to size bytes or the file's end: the length read
  // (size when more may follow, 0 at the end), or -1 with the read's errno.
  ssize_t Read(char* buffer, size_t size);
  // The file's size as its folder gives it now (0 for a file of the kernel's own,
  // such as those under /proc, whatever they hold), or -1.
  off_t Size() const;

private:
  int m_fd = -1;  // owned
};

#endif
