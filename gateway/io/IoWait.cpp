#include "gateway/io/IoWait.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "gateway/io/ClientIo.h"
#include "gateway/tls/TlsLink.h"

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

namespace {

// The one write loop: to a line (isSocket false) with write, to a client socket
// through its ClientIo.
int write_loop(const ClientIo& client, bool isSocket, const uint8_t* data, int length, long stallUsec, int* written) {
  int done = 0;
  int result = 0;
  while (done < length) {
    size_t rest = static_cast<size_t>(length - done);  // > 0
    ssize_t n = isSocket ? client.Send(data + done, rest, 0) : write(client.fd, data + done, rest);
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
    const bool input = client.link != nullptr && !client.link->WantsOutput();
    int ready = input ? wait_readable(client.fd, stallUsec) : wait_writable(client.fd, stallUsec);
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

}  // namespace

int write_all(int fd, const uint8_t* data, int length, bool isSocket, long stallUsec, int* written) {
  ClientIo plain;
  plain.fd = fd;
  return write_loop(plain, isSocket, data, length, stallUsec, written);
}

int write_all(const ClientIo& client, const uint8_t* data, int length, long stallUsec, int* written) {
  return write_loop(client, true, data, length, stallUsec, written);
}
