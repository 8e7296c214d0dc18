#ifndef GATEWAY_IOWAIT_H
#define GATEWAY_IOWAIT_H

// Waits until fd is readable or usec microseconds pass. Returns what the wait
// returned: 1 readable (or hung up), 0 timed out, -1 failed (errno kept).
// Works for any descriptor number, unlike a select() read set.
int wait_readable(int fd, long usec);

#endif
