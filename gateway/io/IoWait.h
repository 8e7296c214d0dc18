#ifndef GATEWAY_IO_IOWAIT_H
#define GATEWAY_IO_IOWAIT_H

#include <stdint.h>

struct ClientIo;

// Waits until fd is readable or usec microseconds pass. Returns what the wait
// returned: 1 readable (or hung up), 0 timed out, -1 failed (errno kept).
// Works for any descriptor number, unlike a select() read set.
int wait_readable(int fd, long usec);

// The same for writable.
int wait_writable(int fd, long usec);

// True when the descriptor reports a hang-up or an error: a serial device that was
// unplugged, a pseudo-terminal whose other side closed. Does not wait.
bool has_hung_up(int fd);

// A wait that must notice the channel's stop flag wakes at least this often.
constexpr long kStopCheckUsec = 100000;

// How long a peer may take nothing before a write gives up on it.
constexpr long kWriteStallUsec = 5000000;

// Writes all `length` bytes to a non-blocking descriptor (a socket without SIGPIPE),
// waiting while it takes nothing. Gives up on an error, or when it has taken nothing
// for stallUsec (errno ETIMEDOUT). Returns 0 when all was written, else -1 with
// errno set; *written (when given) tells how many bytes went out either way.
int write_all(int fd, const uint8_t* data, int length, bool isSocket, long stallUsec, int* written);
// The same to a channel's client, through its TLS link when it has one (a link
// that must read before it can write waits for input instead of room).
int write_all(const ClientIo& client, const uint8_t* data, int length, long stallUsec, int* written);

#endif
