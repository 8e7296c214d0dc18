/*
 * Waits on one descriptor with ppoll, splitting the microseconds into whole seconds and
 * nanoseconds.
 */
#include "gateway/IoWait.h"

#include <poll.h>
#include <time.h>

int wait_readable(int fd, long usec) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  struct timespec limit;
  limit.tv_sec = usec / 1000000;
  limit.tv_nsec = (usec % 1000000) * 1000;
  return ppoll(&p, 1, &limit, nullptr);
}
