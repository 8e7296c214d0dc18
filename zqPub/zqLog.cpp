#include "zqPub/zqLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <ctime>
#include <mutex>

#include "zqPub/RegularFile.h"

namespace {

constexpr uint32_t kEntriesPerFile = 20000;
constexpr size_t kBufferSize = 20482;
// The formatted message is cut to 20479 characters and its terminating zero.
constexpr size_t kMessageBound = 20480;
constexpr size_t kPathMax = 4096;

std::atomic<TraceLevel> s_level{TraceLevel::kAll};

// All of the following is shared by every thread that logs and guarded by s_lock.
// They are trivially destructible on purpose: a worker thread may still log while
// the process runs its exit handlers.
std::mutex s_lock;
uint32_t icount = 0;       // entries written to the current file
char buffer[kBufferSize];  // the complete entry; all zero between calls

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

// Bytes that snprintf-style formatting of `wanted` characters left in a room of
// `room` bytes (room >= 1): the text it kept and its terminating zero.
size_t touched(int wanted, size_t room) {
  if (wanted < 0) return room;  // a failed format: count the whole room as used
  return (static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room - 1) + 1;
}

// Composes the entry in `buffer` in one pass: the prefix "<n>=[<tag>][<stamp>] ",
// then the message formatted straight behind it. The message is cut to its first
// 20479 characters and at its first zero byte, and the whole entry to the
// buffer's 20481 characters, so the tail of a long message (or of a long tag) is
// what is lost. Returns the entry's length; `*used` is how far the buffer was
// written, so the caller can clear just that much.
size_t compose_entry(const char* tag, const char* format, va_list ap, size_t* used) {
  time_t now = time(nullptr);
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&now, &lt);
  const int wanted = snprintf(buffer, sizeof buffer, "%ld=[%s][%d-%02d-%02d %02d:%02d:%02d] ",
                              static_cast<long>(icount), tag, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                              lt.tm_hour, lt.tm_min, lt.tm_sec);
  // The prefix kept, at most 20481 characters: the message starts behind it.
  const size_t start = touched(wanted, sizeof buffer) - 1;
  // start <= 20481, so the room is at least the one byte of the terminating zero.
  const size_t left = sizeof buffer - start;
  const size_t room = left < kMessageBound ? left : kMessageBound;
  char* message = buffer + start;
  const int length = vsnprintf(message, room, format, ap);
  const size_t written = touched(length, room);
  *used = start + written;
  // The last byte is the terminator vsnprintf wrote; set it also after a failed
  // format. The message ends at its first zero byte: this one when it holds none.
  message[written - 1] = '\0';
  const void* end = memchr(message, '\0', written);
  return start + static_cast<size_t>(static_cast<const char*>(end) - message);
}

// For the log itself and for what an own link at its path names, through
// open_regular: it never blocks on a FIFO put at the path (the lock is held), never
// takes a terminal as controlling one, and keeps only a regular file.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT;

// Opens what the link at path names, if the link belongs to this process's own user
// (the rule of the kernel's protected_symlinks in sticky folders): a link another
// user put into the log's folder leads nowhere. The link is opened itself and read
// through that descriptor, so the one whose owner was checked is the one followed,
// even if it is swapped meanwhile. A relative target counts from the link's folder.
int open_through_own_link(const char* path) {
  const int link = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return -1;
  char target[kPathMax];
  ssize_t n = -1;
  struct stat st;
  if (fstat(link, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == geteuid())
    n = readlinkat(link, "", target, sizeof target);
  close(link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return -1;  // a cut target is no target
  target[n] = '\0';
  const char* slash = strrchr(path, '/');
  if (target[0] == '/' || slash == nullptr) return open_regular(target, kAppendFlags, 0666);
  char full[2 * kPathMax + 2];
  // slash - path < strlen(path), so the length fits an int for any real path.
  const int length = snprintf(full, sizeof full, "%.*s/%s", static_cast<int>(slash - path), path, target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof full) return -1;
  return open_regular(full, kAppendFlags, 0666);
}

// Opens the log for appending, or gives -1 when the entry is to be dropped: folder
// missing, flash full or read-only, a link at the path that is not the process's
// own, or anything there that is not a regular file (a device, a FIFO, a folder).
// For a plain file, the usual case, this is one open and one look at the type.
int open_log(const char* path) {
  const int fd = open_regular(path, kAppendFlags | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ELOOP) return open_through_own_link(path);
  return fd;
}

// Opened for every entry and closed at once, so the file can be moved, removed or
// read at any time. Plain system calls: a stdio stream would add a buffer for the
// same effect.
void append_entry(const char* path, size_t length) {
  int fd = open_log(path);
  if (fd < 0) return;  // dropped; the numbering stays
  ++icount;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // flash full: the rest of the entry is lost
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// One entry of a kind the level takes.
int write_entry(const char* tag, const char* format, va_list ap) {
  std::lock_guard<std::mutex> guard(s_lock);
  const char* path = filename;
  if (path == nullptr || format == nullptr) return 1;

  rotate_if_full(path);

  size_t used = 0;
  const size_t length = compose_entry(tag, format, ap, &used);
  append_entry(path, length);
  memset(buffer, 0, used);  // all zero again for the next entry
  return 1;
}

}  // namespace

void trace_set_level(TraceLevel level) { s_level.store(level, std::memory_order_relaxed); }

TraceLevel trace_level() { return s_level.load(std::memory_order_relaxed); }

bool trace_wanted(TraceKind kind) {
  switch (trace_level()) {
    case TraceLevel::kAll: return true;
    case TraceLevel::kEvents: return kind != TraceKind::kDetail;
    case TraceLevel::kErrors: return kind == TraceKind::kError || kind == TraceKind::kStatus;
  }
  return true;
}

int trace_log(const char* tag, const char* format, ...) {
  if (tag == nullptr) return -1;
  if (!trace_wanted(TraceKind::kDetail)) return 1;
  va_list ap;
  va_start(ap, format);
  const int result = write_entry(tag, format, ap);
  va_end(ap);
  return result;
}

int trace_log_as(TraceKind kind, const char* tag, const char* format, ...) {
  if (tag == nullptr) return -1;
  if (!trace_wanted(kind)) return 1;
  va_list ap;
  va_start(ap, format);
  const int result = write_entry(tag, format, ap);
  va_end(ap);
  return result;
}
