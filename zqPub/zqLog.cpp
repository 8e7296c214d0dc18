#include "zqPub/zqLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr uint32_t kEntriesPerFile = 20000;
constexpr size_t kBufferSize = 20482;
// The formatted message is cut to 20479 characters and its terminating zero.
constexpr size_t kMessageBound = 20480;
constexpr size_t kPathMax = 4096;

// All of the following is shared by every thread that logs and guarded by s_lock.
// They are trivially destructible on purpose: a worker thread may still log while
// the process runs its exit handlers.
std::mutex s_lock;
uint32_t icount = 0;               // entries written to the current file
char buffer[kBufferSize];          // the complete entry
char s_message[kMessageBound];     // copy of the formatted message

void rotate_if_full(const char* path) {
  if (icount < kEntriesPerFile) return;
  char backup[kPathMax + 8];
  int n = snprintf(backup, sizeof backup, "%s.bak", path);
  // Only a log file is moved aside: a log pointed at a device (/dev/null, a
  // console) stays where it is.
  struct stat st;
  const bool isFile = stat(path, &st) == 0 && S_ISREG(st.st_mode);
  if (isFile && n > 0 && static_cast<size_t>(n) < sizeof backup) {
    remove(backup);
    rename(path, backup);
  }
  icount = 0;  // numbering restarts whatever the file system said
}

void compose_entry(const char* tag) {
  time_t now = time(nullptr);
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&now, &lt);
  // snprintf stops at the buffer's end: a message near its bound loses its tail
  // rather than spill past the buffer.
  int wanted = snprintf(buffer, sizeof buffer, "%ld=[%s][%d-%02d-%02d %02d:%02d:%02d] %s",
                        static_cast<long>(icount), tag, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                        lt.tm_hour, lt.tm_min, lt.tm_sec, s_message);
  (void)wanted;  // longer entries are cut at the buffer's end, on purpose
}

// Opened for every entry and closed at once, so the file can be moved, removed or
// read at any time. Plain system calls: a stdio stream would add a buffer and a
// status query per entry for the same effect.
void append_entry(const char* path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // directory missing, flash full or read-only: entry dropped
  ++icount;
  const size_t length = strlen(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // flash full: the rest of the entry is lost
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

int trace_log(const char* tag, const char* format, ...) {
  if (tag == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s_lock);
  const char* path = filename;
  if (path == nullptr || format == nullptr) return 1;

  rotate_if_full(path);

  memset(buffer, 0, sizeof buffer);
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, kMessageBound, format, ap);
  va_end(ap);
  memcpy(s_message, buffer, kMessageBound);
  s_message[kMessageBound - 1] = '\0';

  compose_entry(tag);
  append_entry(path);
  return 1;
}
