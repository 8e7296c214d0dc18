#ifndef GATEWAY_IO_CLIENTIO_H
#define GATEWAY_IO_CLIENTIO_H

#include <stddef.h>
#include <sys/types.h>

class CTlsLink;

// A channel's client as every read and write of it goes: its non-blocking socket,
// and the TLS link over it when the channel serves TLS (null: plain TCP, where
// each call is the one system call it names and nothing else). Owns neither: the
// channel or its slots hold both, and close the link before the socket. Used by
// the thread that serves the client.
struct ClientIo {
  int fd = -1;
  CTlsLink* link = nullptr;

  // As recv(fd, buffer, size, flags): the bytes given, 0 when the client ended the
  // connection, -1 with errno set (EAGAIN: nothing now). Through the link, the
  // bytes it decrypted (flags are then not used).
  ssize_t Receive(void* buffer, size_t size, int flags) const;
  // As send(fd, data, size, flags | MSG_NOSIGNAL): the bytes taken, maybe fewer,
  // or -1 with errno set. Through the link, the next Send after EAGAIN begins with
  // the same bytes.
  ssize_t Send(const void* data, size_t size, int flags) const;
  // Bytes the link has decrypted and not handed out yet: no readiness of the
  // socket announces them, so no wait for input may begin while this is true.
  bool Buffered() const;
  // Waits up to usec for input: 1 at once while Buffered(), and while the link's
  // last call waits for room to write, for that; otherwise wait_readable.
  int WaitReadable(long usec) const;
};

#endif
