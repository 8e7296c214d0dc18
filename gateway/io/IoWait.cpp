#include "gateway/io/IoWait.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

int wait_for(int fd, short events, long usec) {
  struct pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  struct timespec limit;
  limit.tv_sec = usec / 1000000;
  limit.tv_nsec = (usec % 1000000) * 1000;
  return ppoll(&p, 1, &limit, nullptr);
}

}  // namespace

int wait_readable(int fd, long usec) { return wait_for(fd, POLLIN, usec); }

int wait_writable(int fd, long usec) { return wait_for(fd, POLLOUT, usec); }

bool has_hung_up(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int write_all(int fd, const uint8_t* data, int length, bool isSocket, long stallUsec, int* written) {
  int done = 0;
  int result = 0;
  while (done < length) {
    size_t rest = static_cast<size_t>(length - done);  // > 0
    ssize_t n = isSocket ? send(fd, data + done, rest, MSG_NOSIGNAL) : write(fd, data + done, rest);
    if (n > 0) {
      done += static_cast<int>(n);  // n <= rest
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = -1;
      break;
    }
    // Nothing taken: wait for room, at most the stall time.
    int ready = wait_writable(fd, stallUsec);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      result = -1;
      break;
    }
  }
  if (written != nullptr) *written = done;
  return result;
}
